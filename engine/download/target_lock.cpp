#include "download/target_lock.h"

#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "download/target_file.h"

namespace {
// A run that just ended may remove the file between another run's open and
// its flock; that run opens again. More than a few such turns in a row
// would take runs on this target starting and ending without pause.
constexpr int kOpenTurns = 8;

constexpr char kMark[] = "fetchora download lock\n";
constexpr size_t kMarkSize = sizeof(kMark) - 1;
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
    // Marked before it is locked: whoever locks it first knows it for ours.
    if (created && ::pwrite(fd, kMark, kMarkSize, 0) != static_cast<ssize_t>(kMarkSize)) {
      ::unlink(path.c_str());
      ::close(fd);
      return Result::Unusable;
    }
    if (kindOf(fd) == Kind::Other) {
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
      const Kind kind = kindOf(fd);
      if (kind == Kind::Other) {
        ::close(fd);
        return Result::Unusable;
      }
      fd_ = fd;
      ours_ = kind == Kind::Ours;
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
  // gone once it gets the lock; whatever else came to lie at the name stays,
  // and so does a file that was someone else's.
  if (ours_ && download::isAtPath(fd_, path_)) ::unlink(path_.c_str());
  ::close(fd_);
  fd_ = -1;
  ours_ = false;
  path_.clear();
}

TargetLock::Kind TargetLock::kindOf(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Kind::Other;
  if (st.st_size == 0) return Kind::Foreign;
  if (st.st_size != static_cast<off_t>(kMarkSize)) return Kind::Other;
  char text[kMarkSize];
  if (::pread(fd, text, kMarkSize, 0) != static_cast<ssize_t>(kMarkSize)) return Kind::Other;
  return std::memcmp(text, kMark, kMarkSize) == 0 ? Kind::Ours : Kind::Other;
}
