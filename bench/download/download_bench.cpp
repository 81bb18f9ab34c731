// Downloads one link through libfetchengine.so the way the application
// does (downloadFile with the video flag, one link) and prints the wall
// time and the average rate. Exit 0 when the download is done, 3 when the
// engine reported a failure.
//   download_bench <url> <target> <high|normal>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>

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
}  // namespace

int main(int argc, char** argv) {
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
