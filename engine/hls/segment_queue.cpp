#include "hls/segment_queue.h"

using common::helper::xscoped_lock;

void SegmentQueue::push(const std::shared_ptr<mediakit::TsSegment>& entry) {
  xscoped_lock lock(mutex);
  entries.push_back(entry);
  changed.notify_one();
}

bool SegmentQueue::take(std::shared_ptr<mediakit::TsSegment>& entry) {
  xscoped_lock lock(mutex);
  while (entries.empty() && !closed) changed.wait(mutex);
  if (entries.empty()) return false;
  entry = entries.front();
  entries.pop_front();
  return true;
}

void SegmentQueue::close() {
  xscoped_lock lock(mutex);
  closed = true;
  changed.notify_all();
}

void SegmentQueue::reset() {
  xscoped_lock lock(mutex);
  closed = false;
  entries.clear();
}
