#pragma once
// The claim one run of a download holds on its target's working files (the
// piece folder, the resume lists, the working output): an exclusive flock
// on a small file beside the target. A second run on the same target, in
// this process or another, is refused instead of fetching into and
// deleting the first one's files. The kernel drops the lock with the
// process, so a killed run leaves only the file, which the next run takes
// over.
//
// The file the engine makes holds one line that says what it is, so that
// only such a file is ever removed: an empty file that was at that name
// before is someone else's, and serves as the lock as it is, untouched.
// The engine's file appears at its name already marked and synced, in one
// step: a process killed or a machine that went down while the lock was
// being made leaves either nothing or the marked file there, never an empty
// one that every later run would take for someone else's.
#include <string>

class TargetLock {
 public:
  enum class Result { Held, InUse, Unusable };

  TargetLock() = default;
  ~TargetLock();
  TargetLock(const TargetLock&) = delete;
  TargetLock& operator=(const TargetLock&) = delete;

  // Takes the lock of `target` unless this object holds one already.
  // Unusable: the lock file cannot be made or is no lock at all (a link, a
  // folder, a file with something else in it).
  Result acquire(const std::string& target);
  // acquire for a download run: 0 once held, else the code the run is
  // refused with (kTargetInUse while another run holds the target,
  // kTargetFileNotOpened when no lock can be had there). `run` names the
  // run in the log.
  int acquireForRun(const std::string& target, const std::string& run);
  // Removes the target's working folder when nothing is left in it (the
  // lock may have made it) and the lock file when the engine made it, and
  // drops the lock; nothing when none is held.
  void release();
  bool held() const { return fd_ >= 0; }

 private:
  enum class Kind { Ours, Foreign, Other };
  // What the file open at fd is: one the engine made, an empty one of
  // someone else's, or anything else.
  static Kind kindOf(int fd);

  int fd_ = -1;
  bool ours_ = false;
  std::string path_;
  std::string target_;
};
