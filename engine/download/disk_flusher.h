#pragma once
// Makes a file's written data durable while the file is still being
// written: a thread of its own syncs the file each time another unit has
// been written, so that the sync that closes a download finds little left
// to wait for. On a disk with a large write cache that closing sync would
// otherwise hold the end of the download for as long as the whole file
// takes to reach the disk.
//
// What a sync covered is known only when it succeeded: the owner takes a
// snapshot of what is written just before each sync and hears after it
// whether the disk took it. A failed sync is remembered: the disk may have
// dropped those bytes, and a later sync that succeeds does not bring them
// back.
#include <cstdint>
#include <functional>
#include <memory>

namespace download {

class DiskFlusher {
 public:
  // Runs on the flusher's thread just before a sync; returns what to run
  // once that sync has succeeded (nothing when it fails).
  using BeforeSync = std::function<std::function<void()>()>;
  // Runs on the flusher's thread after a sync failed.
  using SyncFailed = std::function<void()>;

  explicit DiskFlusher(int64_t unit);
  DiskFlusher(const DiskFlusher&) = delete;
  DiskFlusher& operator=(const DiskFlusher&) = delete;
  // Joins the thread; on the thread itself (a hook let go of the last
  // owner) the thread ends on its own once the hook returns.
  ~DiskFlusher();

  // Set before the first unit is written. The hooks run without any lock
  // of the flusher held, so they may call follow().
  void setHooks(BeforeSync before, SyncFailed failed);
  // The descriptor to sync from now on (-1: none). Waits for a sync under
  // way on the one before, so that once this returns that one can be
  // closed, and failed() tells how that sync went.
  void follow(int fd);
  // Counts bytes written to the followed file; another full unit wakes the
  // thread (started on the first unit, so a small file never has one).
  void written(int64_t bytes);
  // Syncs finished so far.
  int syncsDone() const;
  // A sync failed since this flusher was made.
  bool failed() const;

 private:
  struct State;
  static void run(const std::shared_ptr<State>& state);

  // Shared with the thread, which may outlive this object (see above).
  std::shared_ptr<State> state;
};

}  // namespace download
