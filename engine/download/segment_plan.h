#pragma once
// The segments of one segmented download and which of them are still to
// fetch. A known size from a server that serves ranges is cut into segments
// of about SEGMENT_UNIT bytes (3 to 320); neighbours share their boundary
// byte (a segment's stop is the next one's start) and the last one ends at
// size - 1. Anything else is one whole-file segment.
//
// Two 320-bit masks, five 64-bit words each (bit i: word i / 64, bit
// i % 64), keep the segments still pending and those that gave up. Every
// connection thread reads and changes them, so each operation takes the
// plan's own lock.
#include <atomic>
#include <cstdint>
#include <vector>

#include "helper/xthread.h"

class SegmentPlan {
 public:
  static constexpr int64_t SEGMENT_UNIT = 7248080;
  static constexpr int kMinSegments = 3;
  static constexpr int kMaxSegments = 320;
  static constexpr int kWords = 5;

  // The initial mask goes into word 0, sign-extended: it is an int, and
  // its sign reaches the upper bits of the word.
  explicit SegmentPlan(int initialMask);

  // Segments for a size: SEGMENT_UNIT each, 3 to 320, when ranged; else 1.
  static int countFor(int64_t size, bool ranged);
  // First and last byte (inclusive) of segment i of count in a file of size.
  static int64_t startOf(int i, int count, int64_t size);
  static int64_t stopOf(int i, int count, int64_t size);
  // The order in which the segments are started: the first connections
  // begin at the beginnings of the three thirds of the file, so that a
  // player or a look at the file sees every part grow. Fewer than 4
  // segments keep their order.
  template <class T>
  static std::vector<T> queueOrder(const std::vector<T>& segments);

  // count segments, all pending; the failed ones stay as they are.
  void plan(int count);
  // One whole-file segment pending and nothing failed.
  void planWhole();
  int count() const { return segments.load(); }
  // Only segment 0 is pending: a single-mode or whole-file plan.
  bool onlyFirstPending();

  bool pending(int i);
  void setPending(int i, bool on);
  bool failed(int i);
  void setFailed(int i, bool on);
  void clearFailed();
  // Clears the pending bit of i; true when nothing is pending any more.
  bool finish(int i);
  bool pendingEmpty();
  bool anyFailed();
  // Something is pending, and every pending segment has failed.
  bool onlyFailedLeft();
  uint64_t pendingWord(int word);

 private:
  static bool testBit(const uint64_t (&mask)[kWords], int i);
  static void setBit(uint64_t (&mask)[kWords], int i, bool on);
  static bool maskEmpty(const uint64_t (&mask)[kWords]);

  std::atomic<int> segments{1};
  uint64_t pendingSegments[kWords] = {0, 0, 0, 0, 0};
  uint64_t failedSegments[kWords] = {0, 0, 0, 0, 0};
  common::helper::xrecursive_mutex maskMutex;
};

template <class T>
std::vector<T> SegmentPlan::queueOrder(const std::vector<T>& segments) {
  const size_t n = segments.size();
  if (n < 4) return segments;
  const size_t f = (n + 2) / 3;
  std::vector<T> ordered;
  ordered.reserve(n);
  for (size_t j = 0; j < f; ++j) {
    for (size_t k = j; k < n; k += f) ordered.push_back(segments[k]);
  }
  return ordered;
}
