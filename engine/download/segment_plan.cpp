/*
 * Cuts a file into byte ranges and tracks in two bit masks which segments are pending and which
 * have failed. A plan fills the pending mask, finishing a segment clears its bit, and comparing
 * the masks shows when only failed segments remain. The static bit helpers take no lock
 * themselves; their callers hold maskMutex.
 */
#include "download/segment_plan.h"

#include <algorithm>

namespace {
using common::helper::xscoped_lock;
}  // namespace

SegmentPlan::SegmentPlan(int initialMask) {
  // An initial mask of 1 leaves just segment 0 pending, while -1 sets all 64 bits of the word.
  pendingSegments[0] = static_cast<uint64_t>(static_cast<int64_t>(initialMask));
}

int SegmentPlan::countFor(int64_t size, bool ranged) {
  if (!ranged) return 1;
  // The division rounds down before the clamp: 100,000,000 bytes give 13 segments, while
  // 10,000,000 give 1, which is raised to 3.
  return static_cast<int>(std::clamp<int64_t>(size / SEGMENT_UNIT, kMinSegments, kMaxSegments));
}

int64_t SegmentPlan::startOf(int i, int count, int64_t size) {
  return count > 0 ? static_cast<int64_t>(i) * (size / count) : 0;
}

int64_t SegmentPlan::stopOf(int i, int count, int64_t size) {
  // The last segment takes the remainder of the division: 1000 bytes in 3 segments start at 0, 333
  // and 666 and stop at 333, 666 and 999.
  return i == count - 1 ? size - 1 : startOf(i + 1, count, size);
}

void SegmentPlan::plan(int count) {
  xscoped_lock lock(maskMutex);
  for (auto& word : pendingSegments) word = 0;
  for (int i = 0; i < count; ++i) setBit(pendingSegments, i, true);
  segments.store(count);
}

void SegmentPlan::planWhole() {
  xscoped_lock lock(maskMutex);
  for (auto& word : pendingSegments) word = 0;
  for (auto& word : failedSegments) word = 0;
  pendingSegments[0] = 1;
  segments.store(1);
}

bool SegmentPlan::onlyFirstPending() {
  xscoped_lock lock(maskMutex);
  return pendingSegments[0] == 1 && pendingSegments[1] == 0 && pendingSegments[2] == 0 &&
         pendingSegments[3] == 0 && pendingSegments[4] == 0;
}

bool SegmentPlan::testBit(const uint64_t (&mask)[kWords], int i) {
  if (i < 0 || i >= kMaxSegments) return false;
  return (mask[i / 64] >> (i % 64)) & 1u;
}

void SegmentPlan::setBit(uint64_t (&mask)[kWords], int i, bool on) {
  // An index outside the masks is ignored, so no memory past the five words is touched.
  if (i < 0 || i >= kMaxSegments) return;
  // The one must be 64 bits wide, as shifting an int by 32 or more is undefined. Segment 70 is bit
  // 6 of word 1.
  const uint64_t bit = uint64_t{1} << (i % 64);
  if (on) {
    mask[i / 64] |= bit;
  } else {
    mask[i / 64] &= ~bit;
  }
}

bool SegmentPlan::maskEmpty(const uint64_t (&mask)[kWords]) {
  for (uint64_t word : mask) {
    if (word != 0) return false;
  }
  return true;
}

bool SegmentPlan::pending(int i) {
  xscoped_lock lock(maskMutex);
  return testBit(pendingSegments, i);
}

void SegmentPlan::setPending(int i, bool on) {
  xscoped_lock lock(maskMutex);
  setBit(pendingSegments, i, on);
}

bool SegmentPlan::failed(int i) {
  xscoped_lock lock(maskMutex);
  return testBit(failedSegments, i);
}

void SegmentPlan::setFailed(int i, bool on) {
  xscoped_lock lock(maskMutex);
  setBit(failedSegments, i, on);
}

void SegmentPlan::clearFailed() {
  xscoped_lock lock(maskMutex);
  for (auto& word : failedSegments) word = 0;
}

bool SegmentPlan::finish(int i) {
  xscoped_lock lock(maskMutex);
  // Clearing and testing under one lock means that when two connections finish the last two
  // segments, just one of them sees the mask become empty.
  setBit(pendingSegments, i, false);
  return maskEmpty(pendingSegments);
}

bool SegmentPlan::pendingEmpty() {
  xscoped_lock lock(maskMutex);
  return maskEmpty(pendingSegments);
}

bool SegmentPlan::anyFailed() {
  xscoped_lock lock(maskMutex);
  return !maskEmpty(failedSegments);
}

bool SegmentPlan::onlyFailedLeft() {
  xscoped_lock lock(maskMutex);
  // With nothing pending the loop below would find no counterexample and return true, so this case
  // is answered first.
  if (maskEmpty(pendingSegments)) return false;
  for (int w = 0; w < kWords; ++w) {
    // Pending bits 0110 with failed bits 0010 leave 0100, a segment that has not failed yet.
    if ((pendingSegments[w] & ~failedSegments[w]) != 0) return false;
  }
  return true;
}

uint64_t SegmentPlan::pendingWord(int word) {
  xscoped_lock lock(maskMutex);
  return word >= 0 && word < kWords ? pendingSegments[word] : 0;
}
