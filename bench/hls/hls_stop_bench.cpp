// How soon an HLS download's last stage ends once it is told to: the
// download runs (downloadFile's links, flags and quality) until its join or
// MP3 conversion reports its first progress; then the driver cancels it
// ("cancel") or shuts the engine down ("shutdown") and measures how long the
// work went on: for a cancel, until the lock beside the target is gone (the
// cancel's clean-up, which waits for the job, has ended); for a shut-down,
// until terminationAll returned. It prints
//   seconds=<s> reports=<reports of the download after the cancel returned>
// and exits 0, or 3 when the download ended before its last stage began.
//   hls_stop_bench <links> <target> <flags> <quality> cancel|shutdown
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include "core/fetchengine.h"

namespace {
std::mutex gMutex;
std::condition_variable gChanged;
bool gStageBegan = false;
bool gEnded = false;
// Reports of the download counted once the cancel has returned.
std::atomic<bool> gCounting{false};
std::atomic<int> gReportsAfter{0};

void countAfter() {
  if (gCounting.load()) ++gReportsAfter;
}

void onConvertProgress(int, int, int) {
  countAfter();
  std::lock_guard<std::mutex> lock(gMutex);
  gStageBegan = true;
  gChanged.notify_all();
}

void onEnd() {
  countAfter();
  std::lock_guard<std::mutex> lock(gMutex);
  gEnded = true;
  gChanged.notify_all();
}

void onBegin(int, int code, int64_t) {
  if (code == 0 || code == 200 || code == 206 || code == 10200) {
    countAfter();
    return;
  }
  onEnd();
}

void onDone(int, int threadIdx) {
  if (threadIdx == -1) onEnd();
}

void onProgress(int, int, int64_t, int64_t, int64_t, int) { countAfter(); }

double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}
}  // namespace

int main(int argc, char** argv) {
  const std::string how = argc == 6 ? argv[5] : "";
  if (how != "cancel" && how != "shutdown") {
    std::fprintf(stderr, "usage: %s <links> <target> <flags> <quality> cancel|shutdown\n", argv[0]);
    return 2;
  }
  const std::string target = argv[2];
  setConvertProgressCallback(&onConvertProgress);
  setDownloadBeginCallback(&onBegin);
  setDownloadDoneCallback(&onDone);
  setDownloadingCallback(&onProgress);
  const int id = downloadFile(argv[1], argv[2], 1, std::atoi(argv[3]), std::atoi(argv[4]), "");
  {
    std::unique_lock<std::mutex> lock(gMutex);
    gChanged.wait(lock, [] { return gStageBegan || gEnded; });
    if (!gStageBegan) {
      std::fprintf(stderr, "the download ended before its last stage\n");
      return 3;
    }
  }
  const auto start = std::chrono::steady_clock::now();
  double seconds = 0;
  if (how == "shutdown") {
    terminationAll();
    seconds = secondsSince(start);
  } else {
    cancelDownoad(id);
    gCounting.store(true);
    const std::string lock = target + ".lock";
    while (::access(lock.c_str(), F_OK) == 0 && secondsSince(start) < 600) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    seconds = secondsSince(start);
    terminationAll();
  }
  std::printf("seconds=%.3f reports=%d\n", seconds, gReportsAfter.load());
  return 0;
}
