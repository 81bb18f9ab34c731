// Parses one link through the exports n times, one after another, and prints
//   first_ms  wall time from start-up (interpreter, scripts) to the first answer
//   warm_ms   mean wall time of one parse from the second on
//   hwm10_kib / hwm100_kib  peak resident size after 10 and after n parses
// Usage: scripts_bench <WorkPathSpec> <link> <n>
//
// With "update" first, it starts the engine once and prints
//   update_ms  wall time from checkUpdateYoutbueDl (the updater, then the
//              scripts' site lists) to the site-list callback
// Usage: scripts_bench update <WorkPathSpec>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>

#include "core/fetchengine.h"

namespace {

std::mutex mutex;
std::condition_variable answered;
int lastId = 0;
int lastCode = 0;

void onParse(int id, int code, const char*) {
  std::lock_guard<std::mutex> lock(mutex);
  lastId = id;
  lastCode = code;
  answered.notify_all();
}

bool siteListed = false;

void onSiteList(const char*) {
  std::lock_guard<std::mutex> lock(mutex);
  siteListed = true;
  answered.notify_all();
}

int timeUpdate(const char* spec) {
  using Clock = std::chrono::steady_clock;
  setSitesLoginUrlInfoCallback(onSiteList);
  const auto start = Clock::now();
  checkUpdateYoutbueDl(spec);
  {
    std::unique_lock<std::mutex> lock(mutex);
    if (!answered.wait_for(lock, std::chrono::seconds(60), [] { return siteListed; })) {
      std::fprintf(stderr, "no site list\n");
      return 1;
    }
  }
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  std::printf("update_ms %.1f\n", ms);
  terminationAll();
  return 0;
}

long peakKib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return 0;
}

bool parseOnce(const std::string& link) {
  const int id = parseUtubedlUrl(link.c_str(), "");
  std::unique_lock<std::mutex> lock(mutex);
  if (!answered.wait_for(lock, std::chrono::seconds(60), [&] { return lastId == id; })) return false;
  return lastCode == 200;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "update") return timeUpdate(argv[2]);
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s <WorkPathSpec> <link> <n>\n", argv[0]);
    return 2;
  }
  const std::string link = argv[2];
  const int n = std::atoi(argv[3]);
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  setParseUtubedlUrlCallback(onParse);
  checkUpdateYoutbueDl(argv[1]);
  if (!parseOnce(link)) {
    std::fprintf(stderr, "first parse failed\n");
    return 1;
  }
  const double firstMs = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  long hwm10 = 0;
  const auto warmStart = Clock::now();
  for (int i = 2; i <= n; ++i) {
    if (!parseOnce(link)) {
      std::fprintf(stderr, "parse %d failed\n", i);
      return 1;
    }
    if (i == 10) hwm10 = peakKib();
  }
  const double warmMs =
      std::chrono::duration<double, std::milli>(Clock::now() - warmStart).count() / (n - 1);
  std::printf("first_ms %.1f\nwarm_ms %.2f\nhwm10_kib %ld\nhwm100_kib %ld\n", firstMs, warmMs,
              hwm10, peakKib());
  terminationAll();
  return 0;
}
