// DASH download benchmark driver; run.sh compares its figures with curl.
// Not a test.
//   chunk <url>               reads the whole link through a segment's chunk
//                             download (SyncedBlockStream); prints bytes= secs=
//   pieces <manifest> <path>  downloadFile with the DASH flag, waits for the
//                             end; prints code= secs=
#include <curl/curl.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/fetchengine.h"
#include "dash/mpd/segment.h"

namespace {

// Times two download paths of the engine. The chunk mode pulls one link in a blocking loop through
// a segment object, while pieces starts a download and sleeps until a callback reports its end.
// The callbacks pass the outcome to pieces through endCode and ended, which endMutex guards and
// endSignal announces. They are registered before the download starts so that an early end is not
// missed.
double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

int chunk(const std::string& url) {
  curl_global_init(CURL_GLOBAL_ALL);
  const auto start = std::chrono::steady_clock::now();
  std::unique_ptr<dash::mpd::ISegment> segment(dash::mpd::makeSegment({}, url, "", 4));
  if (!segment || !segment->beginDownload()) return 1;
  std::vector<std::uint8_t> buffer(1 << 20);
  std::uint64_t total = 0;
  for (;;) {
    // Zero or a negative count ends the loop, and the exit status then depends on whether any
    // bytes arrived.
    const int n = segment->read(buffer.data(), static_cast<std::uint32_t>(buffer.size()));
    if (n <= 0) break;
    total += static_cast<std::uint64_t>(n);
  }
  std::printf("bytes=%llu secs=%.3f\n", static_cast<unsigned long long>(total),
              secondsSince(start));
  return total > 0 ? 0 : 1;
}

std::mutex endMutex;
std::condition_variable endSignal;
int endCode = 0;
bool ended = false;

// The three listed codes leave the run waiting; any other code ends it and becomes the result.
void onBegin(int, int code, int64_t) {
  if (code == 200 || code == 206 || code == 10200) return;
  std::lock_guard<std::mutex> lock(endMutex);
  endCode = code;
  ended = true;
  endSignal.notify_all();
}

void onDone(int, int thread) {
  // Only a report with thread -1 ends the run; other values are ignored.
  if (thread != -1) return;
  std::lock_guard<std::mutex> lock(endMutex);
  endCode = 0;
  ended = true;
  endSignal.notify_all();
}

int pieces(const std::string& manifest, const std::string& path) {
  setDownloadBeginCallback(&onBegin);
  setDownloadDoneCallback(&onDone);
  const auto start = std::chrono::steady_clock::now();
  downloadFile(manifest.c_str(), path.c_str(), 1, 2 | 8, 120, "");
  std::unique_lock<std::mutex> lock(endMutex);
  // The predicate covers an end reported before this wait began as well as spurious wake-ups. The
  // lock is still held when endCode is read below.
  endSignal.wait(lock, [] { return ended; });
  std::printf("code=%d secs=%.3f\n", endCode, secondsSince(start));
  return endCode;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "chunk" && argc == 3) return chunk(argv[2]);
  if (mode == "pieces" && argc == 4) return pieces(argv[2], argv[3]);
  std::fprintf(stderr, "usage: %s chunk <url> | pieces <manifest-url> <path>\n", argv[0]);
  return 2;
}
