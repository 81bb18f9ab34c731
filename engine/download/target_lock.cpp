#include "download/target_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "download/target_file.h"
#include "download/working_folder.h"
#include "helper/disk_sync.h"
#include "helper/engine_log.h"
#include "helper/path_parts.h"
#include "helper/plain_file_removal.h"
#include "helper/temporary_name.h"
#include "media/engine_codes.h"

namespace {
// A run that just ended may remove the file between another run's open and
// its flock; that run opens again. More than a few such turns in a row
// would take runs on this target starting and ending without pause.
constexpr int kOpenTurns = 8;

constexpr char kMark[] = "fetchora download lock\n";
constexpr size_t kMarkSize = sizeof(kMark) - 1;

// How making the marked file at the lock's name ended.
enum class Making {
  Made,         // the marked file is at the name
  Taken,        // something else came to be at the name first
  Unsupported,  // the file system cannot do it this way: try the next one
  Failed,
};

int openRetrying(const char* path, int flags) {
  int fd;
  do fd = ::open(path, flags | O_CLOEXEC, 0644);
  while (fd < 0 && errno == EINTR);
  return fd;
}

// Closes fd, then removes path if it named the file fd had open. Some file
// systems cannot remove a file that is open: libfuse keeps it under a
// hidden name until it is closed, NFS renames it aside, and on a full disk
// that rename fails. A closed one is removed outright.
void closeAndRemove(int fd, const std::string& path) {
  const bool named = download::isAtPath(fd, path);
  ::close(fd);
  if (named) ::unlink(path.c_str());
}

// The mark reaches the disk before the name does, so that a machine that
// goes down leaves the marked file or nothing. A disk that refuses the sync
// loses what the run writes as well, and the run fails at its own sync with
// the write failure that says so: the lock is made all the same.
bool writeMark(int fd) {
  if (!common::helper::writeAll(fd, kMark, kMarkSize)) return false;
  common::helper::syncData(fd);
  return true;
}

// A file with no name in the lock's folder, marked and synced, then linked
// to the lock's name: nothing of it is left anywhere until it is whole.
Making linkUnnamedFile(const std::string& path) {
  const int fd = openRetrying(common::helper::folderOf(path).c_str(), O_RDWR | O_TMPFILE);
  if (fd < 0) return Making::Unsupported;
  Making made = Making::Unsupported;
  if (writeMark(fd)) {
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) == 0) {
      made = Making::Made;
    } else if (errno == EEXIST) {
      made = Making::Taken;
    }
  }
  ::close(fd);
  return made;
}

// The working name a lock is made under where files cannot be made
// without a name: "lock." and six letters or digits, in the target's
// working folder. Only the engine's names live there, so that whatever has
// that form there is a lock's; beside the target any name may be a user's.
constexpr char kWorkingPrefix[] = "lock.";
constexpr char kWorkingPattern[] = "lock.XXXXXX";

// Where there are no files without a name (a FUSE or network file
// system): the marked file is made under a working name of its own in the
// target's working folder and linked to the lock's name. A process killed
// in the moment between the two leaves that working name, never an empty
// file at the lock's name; the next run that holds the lock removes it
// (removeLeftWorkingFiles). While its maker lives the working file is
// locked, so that no run takes it for a leftover.
Making linkWorkingFile(const std::string& target, const std::string& path) {
  download::WorkingFolder folder(target);
  // The folder the run makes next: anything of someone else's at its name
  // refuses the lock as it would refuse the run.
  if (!folder.make()) return Making::Failed;
  std::string working = folder.file(kWorkingPattern);
  // mkostemp makes the name and the file in one step, never through a link.
  const int fd = ::mkostemp(working.data(), O_CLOEXEC);
  // A run that held the lock removed the folder, empty, in the moment
  // between: the next turn makes it again.
  if (fd < 0) return errno == ENOENT ? Making::Taken : Making::Failed;
  ::flock(fd, LOCK_EX | LOCK_NB);
  Making made = Making::Failed;
  if (writeMark(fd)) {
    if (::link(working.c_str(), path.c_str()) == 0) {
      made = Making::Made;
    } else if (errno == EEXIST) {
      made = Making::Taken;
    } else if (errno == ENOENT) {
      // A run that took the file for a leftover in the moment before it
      // was locked: the next turn makes another.
      made = Making::Taken;
    } else if (errno == EPERM || errno == EOPNOTSUPP || errno == ENOSYS) {
      made = Making::Unsupported;
    }
  }
  closeAndRemove(fd, working);
  return made;
}

// Removes the working files of the lock of target that runs killed while
// making it left (linkWorkingFile) in the target's working folder: only
// names of that exact form, plain files, none through a link, and only
// those no living run still holds. `held` is the lock this run holds: a
// run killed after its link left its working name on that very file.
void removeLeftWorkingFiles(const std::string& target, int held) {
  struct stat lock {};
  const bool lockKnown = ::fstat(held, &lock) == 0;
  common::helper::removePlainFilesIf(
      download::WorkingFolder::pathFor(target), common::helper::FolderLink::Refuse,
      [](const std::string& name) {
        return common::helper::isTemporaryName(name, kWorkingPrefix, std::string());
      },
      [&lock, lockKnown](int fd) {
        struct stat file {};
        if (::fstat(fd, &file) != 0) return false;
        if (lockKnown && file.st_dev == lock.st_dev && file.st_ino == lock.st_ino) return true;
        // Its maker is gone when its lock can be had.
        return ::flock(fd, LOCK_EX | LOCK_NB) == 0;
      });
}

// Where there are no hard links either (FAT): made at its name and marked
// there, as the only way left.
Making markInPlace(const std::string& path) {
  const int fd = openRetrying(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW);
  if (fd < 0) return errno == EEXIST ? Making::Taken : Making::Failed;
  if (!writeMark(fd)) {
    closeAndRemove(fd, path);
    return Making::Failed;
  }
  ::close(fd);
  return Making::Made;
}

// Makes the marked lock file at path, the best way the file system offers.
Making makeMarkedLock(const std::string& target, const std::string& path) {
  Making made = linkUnnamedFile(path);
  if (made == Making::Unsupported) made = linkWorkingFile(target, path);
  if (made == Making::Unsupported) made = markInPlace(path);
  return made;
}

bool nothingAt(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) != 0 && errno == ENOENT;
}
}  // namespace

TargetLock::~TargetLock() { release(); }

TargetLock::Result TargetLock::acquire(const std::string& target) {
  if (held()) return Result::Held;
  if (target.empty()) return Result::Unusable;
  const std::string path = download::besideTarget(target, ".lock");
  for (int turn = 0; turn < kOpenTurns; ++turn) {
    const int fd = download::openExistingTargetFile(path);
    if (fd < 0) {
      // A link, a folder or anything else at the name is no lock.
      if (!nothingAt(path)) return Result::Unusable;
      if (makeMarkedLock(target, path) == Making::Failed) return Result::Unusable;
      // Ours or another run's, it is opened and locked like any other.
      continue;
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
      target_ = target;
      removeLeftWorkingFiles(target, fd_);
      return Result::Held;
    }
    ::close(fd);
  }
  return Result::InUse;
}

int TargetLock::acquireForRun(const std::string& target, const std::string& run) {
  switch (acquire(target)) {
    case Result::Held:
      return 0;
    case Result::InUse:
      common::helper::engineLog(run, ": another run downloads to \"", target, "\"");
      return kTargetInUse;
    case Result::Unusable:
      break;
  }
  common::helper::engineLog(run, ": cannot lock \"", target, "\"");
  return kTargetFileNotOpened;
}

void TargetLock::release() {
  if (!held()) return;
  // The working folder, when the lock's making was all that was in it: it
  // goes while no other run can hold the lock.
  download::WorkingFolder(target_).removeIfEmpty();
  // Removed while still held, so that a run waiting on this file finds it
  // gone once it gets the lock; whatever else came to lie at the name stays,
  // and so does a file that was someone else's.
  if (ours_ && download::isAtPath(fd_, path_) && ::unlink(path_.c_str()) != 0) {
    // Where an open file cannot be removed (see closeAndRemove), it goes
    // as soon as it is let go.
    closeAndRemove(fd_, path_);
  } else {
    ::close(fd_);
  }
  fd_ = -1;
  ours_ = false;
  path_.clear();
  target_.clear();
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
