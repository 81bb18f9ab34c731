#pragma once
// The claim one run of a download holds on its target's working files (the
// piece folder, the resume lists, the working output): an exclusive flock
// on an empty file beside the target. A second run on the same target, in
// this process or another, is refused instead of fetching into and
// deleting the first one's files. The kernel drops the lock with the
// process, so a killed run leaves only the empty file, which the next run
// takes over.
#include <string>

class TargetLock {
 public:
  enum class Result { Held, InUse, Unusable };

  TargetLock() = default;
  ~TargetLock();
  TargetLock(const TargetLock&) = delete;
  TargetLock& operator=(const TargetLock&) = delete;

  // Takes the lock of `target` unless this object holds one already.
  // Unusable: the lock file cannot be made or is not one of ours (a link,
  // a folder, a file with something in it).
  Result acquire(const std::string& target);
  // Removes the lock file and drops the lock; nothing when none is held.
  void release();
  bool held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
  std::string path_;
};
