// Downloads one link through libfetchengine.so the way the application
// does (downloadFile with the video flag, one link) and prints the wall
// time and the average rate. Exit 0 when the download is done, 3 when the
// engine reported a failure.
//   download_bench <url> <target> <high|normal>
// The queue mode hands <count> downloads (<base>/q0.bin ...) to the engine
// at once, as many as the application queues, and waits for all of them
// (3 run slots, the engine's and the application's number).
//   download_bench queue <base> <count> <folder>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <string>

#include "core/fetchengine.h"

namespace {
std::mutex gMutex;
std::condition_variable gChanged;
int gResult = -1;  // -1 running, 0 done, else the failure code
int64_t gTotal = 0;

void onBegin(int, int code, int64_t total) {
  std::lock_guard<std::mutex> lock(gMutex);
  if (code == 200) {
    gTotal = total;
    return;
  }
  gResult = code;
  gChanged.notify_all();
}

void onDone(int, int threadIdx) {
  if (threadIdx != -1) return;
  std::lock_guard<std::mutex> lock(gMutex);
  gResult = 0;
  gChanged.notify_all();
}

std::set<int> gEnded;
int gFailures = 0;

int queue(const std::string& base, int count, const std::string& folder) {
  setDownloadBeginCallback([](int id, int code, int64_t) {
    if (code == 200 || code == 206) return;
    std::lock_guard<std::mutex> lock(gMutex);
    if (gEnded.insert(id).second) ++gFailures;
    gChanged.notify_all();
  });
  setDownloadDoneCallback([](int id, int threadIdx) {
    if (threadIdx != -1) return;
    std::lock_guard<std::mutex> lock(gMutex);
    gEnded.insert(id);
    gChanged.notify_all();
  });
  setDownloadTask(3);
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < count; ++i) {
    const std::string url = base + "/q" + std::to_string(i) + ".bin";
    const std::string target = folder + "/q" + std::to_string(i) + ".bin";
    downloadFile(url.c_str(), target.c_str(), 1, 2, 0, "");
  }
  int failures = 0;
  {
    std::unique_lock<std::mutex> lock(gMutex);
    gChanged.wait(lock, [count] { return static_cast<int>(gEnded.size()) >= count; });
    failures = gFailures;
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  terminationAll();
  if (failures != 0) {
    std::fprintf(stderr, "%d downloads failed\n", failures);
    return 3;
  }
  std::printf("seconds %.3f downloads %d\n", seconds, count);
  return 0;
}
}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::strcmp(argv[1], "queue") == 0) {
    return queue(argv[2], std::atoi(argv[3]), argv[4]);
  }
  if (argc != 4 || (std::strcmp(argv[3], "high") != 0 && std::strcmp(argv[3], "normal") != 0)) {
    std::fprintf(stderr, "usage: %s <url> <target> <high|normal>\n", argv[0]);
    return 2;
  }
  const bool high = std::strcmp(argv[3], "high") == 0;
  setDownloadBeginCallback(&onBegin);
  setDownloadDoneCallback(&onDone);
  const auto start = std::chrono::steady_clock::now();
  downloadFile(argv[1], argv[2], high ? 1 : 0, 2, 0, "");
  int result = 0;
  int64_t total = 0;
  {
    std::unique_lock<std::mutex> lock(gMutex);
    gChanged.wait(lock, [] { return gResult != -1; });
    result = gResult;
    total = gTotal;
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  terminationAll();
  if (result != 0) {
    std::fprintf(stderr, "download failed: %d\n", result);
    return 3;
  }
  std::printf("seconds %.3f bytes %lld rate %.0f\n", seconds, static_cast<long long>(total),
              seconds > 0 ? static_cast<double>(total) / seconds : 0.0);
  return 0;
}
