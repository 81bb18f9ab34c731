#pragma once
// Makes a file's written data durable while the file is still being
// written: a thread of its own syncs the file each time another unit has
// been written, so that the sync that closes a download finds little left
// to wait for. On a disk with a large write cache that closing sync would
// otherwise hold the end of the download for as long as the whole file
// takes to reach the disk.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

namespace download {

class DiskFlusher {
 public:
  explicit DiskFlusher(int64_t unit);
  DiskFlusher(const DiskFlusher&) = delete;
  DiskFlusher& operator=(const DiskFlusher&) = delete;
  ~DiskFlusher();

  // The descriptor to sync from now on (-1: none). Waits for a sync under
  // way on the one before, so that once this returns that one can be
  // closed.
  void follow(int fd);
  // Counts bytes written to the followed file; another full unit wakes the
  // thread (started on the first unit, so a small file never has one).
  void written(int64_t bytes);
  // Syncs finished so far.
  int syncsDone() const { return syncs.load(); }

 private:
  void run();

  const int64_t unit;
  std::atomic<int64_t> pending{0};
  std::atomic<int> syncs{0};
  std::mutex mutex;
  std::condition_variable wake;
  std::condition_variable idle;
  int fd = -1;
  bool syncing = false;
  bool stopping = false;
  std::thread worker;
};

}  // namespace download
