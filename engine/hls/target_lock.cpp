#include "hls/target_lock.h"

#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "download/target_file.h"

namespace {
// A run that just ended may remove the file between another run's open and
// its flock; that run opens again. More than a few such turns in a row
// would take runs on this target starting and ending without pause.
constexpr int kOpenTurns = 8;
}  // namespace

TargetLock::~TargetLock() { release(); }

TargetLock::Result TargetLock::acquire(const std::string& target) {
  if (held()) return Result::Held;
  if (target.empty()) return Result::Unusable;
  const std::string path = download::besideTarget(target, ".lock");
  for (int turn = 0; turn < kOpenTurns; ++turn) {
    bool created = false;
    const int fd = download::openTargetFile(path, created);
    if (fd < 0) return Result::Unusable;
    struct stat st {};
    // Ours are always empty: a file with content at that name is someone
    // else's, and it is never removed here.
    if (::fstat(fd, &st) != 0 || st.st_size != 0) {
      ::close(fd);
      return Result::Unusable;
    }
    int rc;
    do rc = ::flock(fd, LOCK_EX | LOCK_NB);
    while (rc != 0 && errno == EINTR);
    if (rc != 0) {
      const bool busy = errno == EWOULDBLOCK;
      ::close(fd);
      return busy ? Result::InUse : Result::Unusable;
    }
    // The holder before us removes the file before it lets go: a lock on a
    // file no longer at the name guards nothing.
    if (download::isAtPath(fd, path)) {
      fd_ = fd;
      path_ = path;
      return Result::Held;
    }
    ::close(fd);
  }
  return Result::InUse;
}

void TargetLock::release() {
  if (!held()) return;
  // Removed while still held, so that a run waiting on this file finds it
  // gone once it gets the lock; whatever else came to lie at the name stays.
  if (download::isAtPath(fd_, path_)) ::unlink(path_.c_str());
  ::close(fd_);
  fd_ = -1;
  path_.clear();
}
