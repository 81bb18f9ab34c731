#pragma once
// The proxy that every new transfer takes. The engine object sets it from
// the setProxyServer export; each transfer reads one consistent pair when it
// starts, so a change applies to the next run, never mid-transfer.
#include <string>

struct ProxySettings {
  std::string proxy;         // empty: direct connection
  std::string proxyUserPwd;  // "user:password", used only when not empty
};

class ProxyStore {
 public:
  static void set(const std::string& proxy, const std::string& proxyUserPwd);
  static ProxySettings get();
};
