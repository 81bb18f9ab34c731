#include "support/small_tmpfs.h"

#include <sys/mount.h>

#include <cerrno>
#include <cstring>

namespace testkit {

SmallTmpfs::SmallTmpfs(std::uint64_t bytes) {
  const std::string options = "size=" + std::to_string(bytes) + ",mode=0755";
  if (::mount("tmpfs", folder_.path().c_str(), "tmpfs", 0, options.c_str()) != 0) {
    problem_ = std::string("cannot mount a tmpfs (") + std::strerror(errno) + "); the test needs root";
  }
}

SmallTmpfs::~SmallTmpfs() {
  // Lazily: a file a stopped engine thread still holds open must not keep
  // the mount (and the test's folder) for ever.
  if (mounted()) ::umount2(folder_.path().c_str(), MNT_DETACH);
}

}  // namespace testkit
