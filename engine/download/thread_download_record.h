#pragma once
// One byte-range segment of a segmented download. The connection that serves
// the segment advances `writed` while other threads read the record for
// progress, so every field is atomic.
#include <atomic>
#include <cstdint>

struct ThreadDownloadRecord {
  std::atomic<int32_t> idx{0};
  std::atomic<int64_t> start{0};
  // Last byte of the segment, inclusive.
  std::atomic<int64_t> stop{0};
  std::atomic<int64_t> writed{0};
  // The segment is the whole file asked for without a range (a server that
  // serves no ranges, or a size it does not announce): every attempt starts
  // at byte 0. Not part of the record file.
  std::atomic<bool> whole{false};

  // Every byte of the inclusive range is on disk.
  bool isFinished() const {
    const int64_t s = start.load();
    const int64_t e = stop.load();
    return e > s && s + writed.load() > e;
  }
};
