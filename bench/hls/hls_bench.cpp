// Downloads one HLS playlist through libfetchengine.so the way the
// application does (downloadFile with the video and HLS flags) and prints
// the wall time. Exit 0 when the download is done, 3 when the engine
// reported a failure.
//   hls_bench <playlist url> <target> [quality]
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "core/fetchengine.h"

namespace {
std::mutex gMutex;
std::condition_variable gChanged;
int gResult = -1;  // -1 running, 0 done, else the failure code
int64_t gTotal = 0;

bool isStart(int code) { return code == 0 || code == 200 || code == 206 || code == 10200; }

void onBegin(int, int code, int64_t total) {
  std::lock_guard<std::mutex> lock(gMutex);
  if (isStart(code)) {
    if (total > 0) gTotal = total;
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
  if (argc < 3 || argc > 4) {
    std::fprintf(stderr, "usage: %s <playlist url> <target> [quality]\n", argv[0]);
    return 2;
  }
  const int quality = argc == 4 ? std::atoi(argv[3]) : 720;
  setDownloadBeginCallback(&onBegin);
  setDownloadDoneCallback(&onDone);
  const auto start = std::chrono::steady_clock::now();
  downloadFile(argv[1], argv[2], 1, 2 | 4, quality, "");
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
  std::printf("seconds %.3f bytes %lld\n", seconds, static_cast<long long>(total));
  return 0;
}
