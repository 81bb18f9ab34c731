// The playlist task's piece queue: a close says nothing more comes, but
// what was queued is still handed out, and a waiting taker wakes.
#include "hls/segment_queue.h"

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <string>

namespace {

std::shared_ptr<mediakit::TsSegment> piece(const std::string& url) {
  auto entry = std::make_shared<mediakit::TsSegment>();
  entry->url = url;
  return entry;
}

TEST(SegmentQueue, HandsOutWhatWasQueuedAfterItClosed) {
  SegmentQueue queue;
  queue.push(piece("a"));
  queue.push(piece("b"));
  queue.close();
  std::shared_ptr<mediakit::TsSegment> entry;
  ASSERT_TRUE(queue.take(entry));
  EXPECT_EQ(entry->url, "a");
  ASSERT_TRUE(queue.take(entry));
  EXPECT_EQ(entry->url, "b");
  // Closed and drained: take returns false at once, where an open empty queue would keep it
  // waiting.
  EXPECT_FALSE(queue.take(entry));
}

TEST(SegmentQueue, ResetEmptiesAndReopens) {
  SegmentQueue queue;
  queue.push(piece("old"));
  queue.close();
  // Drops the queued piece as well as the closed state: the next take must give new, not old.
  queue.reset();
  queue.push(piece("new"));
  std::shared_ptr<mediakit::TsSegment> entry;
  ASSERT_TRUE(queue.take(entry));
  EXPECT_EQ(entry->url, "new");
  queue.close();
  EXPECT_FALSE(queue.take(entry));
}

TEST(SegmentQueue, CloseWakesAWaitingTaker) {
  SegmentQueue queue;
  // std::launch::async starts a real thread; a deferred call would run take only inside get, after
  // the close. The taker may reach take before or after the close, and both orders must give
  // false.
  auto taken = std::async(std::launch::async, [&queue] {
    std::shared_ptr<mediakit::TsSegment> entry;
    return queue.take(entry);
  });
  queue.close();
  EXPECT_FALSE(taken.get());
}

TEST(SegmentQueue, PushWakesAWaitingTaker) {
  SegmentQueue queue;
  auto taken = std::async(std::launch::async, [&queue] {
    std::shared_ptr<mediakit::TsSegment> entry;
    // An empty string stands for a take that failed, so it cannot pass for late.
    return queue.take(entry) ? entry->url : std::string();
  });
  queue.push(piece("late"));
  EXPECT_EQ(taken.get(), "late");
}

}  // namespace
