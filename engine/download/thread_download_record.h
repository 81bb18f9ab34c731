#pragma once
// One byte-range segment of a segmented download, or a piece of one. The
// connection that serves it advances `writed` while other threads read the
// record for progress, so every field is atomic.
//
// A connection asks for its range in windows (one request each, on the
// same connection), so that a share can cut the range at the end of the
// window under way: the server never sends a byte past a cut, and nothing
// it sent is fetched twice.
#include <algorithm>
#include <atomic>
#include <cstdint>

#include "helper/xthread.h"

struct ThreadDownloadRecord {
  std::atomic<int32_t> idx{0};
  std::atomic<int64_t> start{0};
  // Last byte of the segment, inclusive, as the record file keeps it: every
  // segment but the last stops at the next one's start.
  std::atomic<int64_t> stop{0};
  // Bytes of the segment's own range on disk, from start.
  std::atomic<int64_t> writed{0};
  // The stop byte is also the next segment's start. It is that segment's
  // to fetch: fetched and counted once, not by both.
  std::atomic<bool> sharesStop{false};
  // The segment is the whole file asked for without a range (a server that
  // serves no ranges, or a size it does not announce): every attempt starts
  // at byte 0. Not part of the record file.
  std::atomic<bool> whole{false};
  // Near the end of a download a running range is shared with a connection
  // that has nothing left to do: its own connection stops after byte `cut`
  // (-1: no cut, it runs to stop) and a piece record serves the bytes after
  // it. The cut is not part of the record file: a resume puts it back
  // before the segment's first recorded piece.
  std::atomic<int64_t> cut{-1};
  // For a piece: the index of the segment it belongs to; -1 for a segment.
  std::atomic<int32_t> partOf{-1};
  // Last byte that the request under way asked for (-1: none yet).
  std::atomic<int64_t> askedEnd{-1};

  // Last byte of the segment's own range.
  int64_t ownStop() const { return stop.load() - (sharesStop.load() ? 1 : 0); }
  // Bytes of the segment's own range (0 for a size that is not known).
  int64_t ownLength() const { return std::max<int64_t>(0, ownStop() - start.load() + 1); }
  // Every byte of the segment's own range is on disk.
  bool isFinished() const {
    const int64_t s = start.load();
    return stop.load() > s && s + writed.load() > ownStop();
  }
  // Last byte that this record's own connection fetches.
  int64_t lastByte() const {
    const int64_t c = cut.load();
    return c >= 0 ? c : ownStop();
  }
  // Every byte up to lastByte is on disk.
  bool rangeDone() const {
    if (cut.load() < 0 && partOf.load() < 0) return isFinished();
    return start.load() + writed.load() > lastByte();
  }

  // The next request of the record's connection, from byte `from` for at
  // most `window` bytes and never past lastByte: returns its last byte.
  int64_t askNext(int64_t from, int64_t window) {
    common::helper::xscoped_lock lock(windowMutex);
    const int64_t end = std::min(lastByte(), from + window - 1);
    askedEnd.store(end);
    return end;
  }
  // Cuts the range after byte `wanted`, or after the end of the request
  // under way when that asked for more. Returns the cut, or -1 (nothing
  // cut) when no byte would be left after it.
  int64_t cutAfter(int64_t wanted) {
    common::helper::xscoped_lock lock(windowMutex);
    const int64_t at = std::max(wanted, askedEnd.load());
    if (at >= lastByte()) return -1;
    cut.store(at);
    return at;
  }

 private:
  common::helper::xrecursive_mutex windowMutex;
};
