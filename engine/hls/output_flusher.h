#pragma once
// Puts the joined output on the disk while it is still being joined: the
// output is synced on a thread of its own each time another unit has been
// joined into it, so that the sync before the done report finds little
// left to write. Without it that last sync waits for the whole output,
// which may still sit in the page cache, to reach the disk.
//
// A sync that failed is remembered until stop(): the disk may have
// dropped those bytes, and the error is reported to the syncing descriptor
// only, not to a later sync of the file.
#include <cstdint>
#include <memory>
#include <string>

namespace download {
class DiskFlusher;
}

class OutputFlusher {
 public:
  OutputFlusher();
  ~OutputFlusher();
  OutputFlusher(const OutputFlusher&) = delete;
  OutputFlusher& operator=(const OutputFlusher&) = delete;

  // Follows the file at path from now on (opened once per path; never
  // through a link). Nothing when it cannot be opened: the last sync then
  // does all the work.
  void follow(const std::string& path);
  // Counts bytes joined into the followed file.
  void written(int64_t bytes);
  // Stops following and closes the file; false when a sync of what it
  // followed since the last stop failed.
  bool stop();

 private:
  // Synced in units of this size as the output grows.
  static constexpr int64_t kUnit = 8 * 1024 * 1024;

  std::unique_ptr<download::DiskFlusher> flusher;
  int fd = -1;
  std::string followed;
};
