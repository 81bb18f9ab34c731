// An HLS download of a video and a separate audio playlist that stops in
// its join for good, for the test that kills it there: the first progress
// report of the join (or of the audio conversion that opens it) creates the
// mark file and never returns, so the process is killed while the join's
// working files are there.
//   hls_join_driver <video playlist url> <audio playlist url> <target> <held mark>
#include <fcntl.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>

#include "core/fetchengine.h"
#include "support/sanitizer_thread_start.h"

#if defined(__SANITIZE_ADDRESS__)
extern "C" const char* __lsan_default_suppressions() {
  return FETCHORA_LSAN_THREAD_START_SUPPRESSION;
}
#endif

namespace {
std::mutex gMutex;
std::condition_variable gNever;
std::string gHeldMark;

void holdForGood() {
  std::unique_lock<std::mutex> lock(gMutex);
  gNever.wait(lock, [] { return false; });
}

void onConvertProgress(int, int, int) {
  const int fd = ::open(gHeldMark.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd >= 0) ::close(fd);
  holdForGood();
}
}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr,
                 "usage: %s <video playlist url> <audio playlist url> <target> <held mark>\n",
                 argv[0]);
    return 2;
  }
  gHeldMark = argv[4];
  setConvertProgressCallback(&onConvertProgress);
  const std::string links = std::string(argv[1]) + ";" + argv[2];
  downloadFile(links.c_str(), argv[3], 1, 2 | 4, 720, "");
  holdForGood();
  return 0;
}
