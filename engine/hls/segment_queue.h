#pragma once
// The pieces a playlist task has yet to fetch, oldest first. The playlist
// reads (the first one and, while live, the refresh thread) put pieces in;
// the piece loop takes them out, waiting while the queue is empty and open.
// Unlike the engine's blocking queue, a closed queue still hands out what
// it holds: closing only says that nothing more will come, so the loop
// finishes the pieces already listed.
#include <deque>
#include <memory>

#include "helper/xthread.h"
#include "hls/hls_parser.h"

class SegmentQueue {
 public:
  // Appends the piece and wakes one waiting taker.
  void push(const std::shared_ptr<mediakit::TsSegment>& entry);
  // The oldest piece; waits while the queue is empty and open. False once
  // the queue is empty and closed.
  bool take(std::shared_ptr<mediakit::TsSegment>& entry);
  // Nothing more will come; wakes every taker.
  void close();
  // Empty and open again, for a new run.
  void reset();

 private:
  common::helper::xrecursive_mutex mutex;
  common::helper::condition_variable_recursive_mutex changed;
  bool closed = false;
  std::deque<std::shared_ptr<mediakit::TsSegment>> entries;
};
