#include "disk_sync_calls.h"

#include <dlfcn.h>
#include <unistd.h>

namespace {

thread_local int syncs = 0;

// The definition these wrappers stand in front of (the C library's, or a
// sanitizer's wrapper of it).
template <typename Fn>
Fn nextDefinition(const char* name) {
  return reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" int fsync(int fd) {
  static const auto real = nextDefinition<int (*)(int)>("fsync");
  ++syncs;
  return real(fd);
}

extern "C" int fdatasync(int fd) {
  static const auto real = nextDefinition<int (*)(int)>("fdatasync");
  ++syncs;
  return real(fd);
}

int apptest::diskSyncsOnThisThread() { return syncs; }
