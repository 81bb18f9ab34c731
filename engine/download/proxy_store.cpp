/*
 * Guards one process-wide pair of proxy and credentials with a mutex; get() copies it under the
 * lock, so a reader cannot mix the values of two set() calls.
 */
#include "download/proxy_store.h"

#include <mutex>

namespace {
std::mutex& storeMutex() {
  static std::mutex m;
  return m;
}
ProxySettings& current() {
  static ProxySettings s;
  return s;
}
}  // namespace

void ProxyStore::set(const std::string& proxy, const std::string& proxyUserPwd) {
  std::lock_guard<std::mutex> lock(storeMutex());
  current() = ProxySettings{proxy, proxyUserPwd};
}

ProxySettings ProxyStore::get() {
  std::lock_guard<std::mutex> lock(storeMutex());
  return current();
}
