// A download that stops in its last stage for good, for the tests that kill
// it there: the first progress report of the join or of the conversion
// creates the mark file and never returns, so the process is killed while
// the working files of that stage are there.
//   last_stage_driver <links> <target> <flags> <quality> <held mark>
// The arguments are downloadFile's (one task, no cookies).
#include <fcntl.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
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
  if (argc != 6) {
    std::fprintf(stderr, "usage: %s <links> <target> <flags> <quality> <held mark>\n", argv[0]);
    return 2;
  }
  gHeldMark = argv[5];
  setConvertProgressCallback(&onConvertProgress);
  downloadFile(argv[1], argv[2], 1, std::atoi(argv[3]), std::atoi(argv[4]), "");
  holdForGood();
  return 0;
}
