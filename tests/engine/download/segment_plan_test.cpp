// The plan of a segmented download on its own: how many segments a size
// gets, where each begins and ends, the order they start in, and the two
// 320-bit masks across their word boundaries.
#include "download/segment_plan.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "record_bytes.h"

namespace {

constexpr int64_t kUnit = SegmentPlan::SEGMENT_UNIT;

TEST(SegmentPlanTest, SizesGetThreeToThreeHundredTwentySegments) {
  struct Case {
    const char* name;
    int64_t size;
    bool ranged;
    int count;
  };
  const std::vector<Case> cases = {
      {"no ranges: one whole-file segment", 100 * kUnit, false, 1},
      {"below three units", 2 * kUnit, true, 3},
      {"just under four units", 4 * kUnit - 1, true, 3},
      {"ten units", 10 * kUnit + 17, true, 10},
      {"past 320 units", 400 * kUnit, true, 320},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(SegmentPlan::countFor(c.size, c.ranged), c.count);
  }
}

TEST(SegmentPlanTest, NeighboursShareOneByteAndTheLastEndsAtTheSize) {
  for (const int64_t size : {int64_t{1500000}, 7 * kUnit + 5, int64_t{1449616}}) {
    for (const int n : {3, 7}) {
      SCOPED_TRACE(std::to_string(size) + " bytes in " + std::to_string(n));
      const auto expected = planFor(size, n);
      for (int i = 0; i < n; ++i) {
        EXPECT_EQ(SegmentPlan::startOf(i, n, size), expected[i].start) << i;
        EXPECT_EQ(SegmentPlan::stopOf(i, n, size), expected[i].stop) << i;
      }
    }
  }
}

TEST(SegmentPlanTest, TheFirstConnectionsStartAtTheThreeThirds) {
  auto order = [](int n) {
    std::vector<int> segments;
    for (int i = 0; i < n; ++i) segments.push_back(i);
    return SegmentPlan::queueOrder(segments);
  };
  EXPECT_EQ(order(3), (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(order(4), (std::vector<int>{0, 2, 1, 3}));
  EXPECT_EQ(order(10), (std::vector<int>{0, 4, 8, 1, 5, 9, 2, 6, 3, 7}));
}

TEST(SegmentPlanTest, MasksSpanTheirFiveWords) {
  // A negative initial mask reaches the whole of word 0; no other word.
  SegmentPlan fromMask(-1);
  EXPECT_EQ(fromMask.pendingWord(0), ~uint64_t{0});
  EXPECT_EQ(fromMask.pendingWord(1), 0u);
  EXPECT_FALSE(fromMask.onlyFirstPending());
  EXPECT_TRUE(SegmentPlan(1).onlyFirstPending());

  SegmentPlan plan(0xffff);
  plan.plan(70);
  EXPECT_EQ(plan.count(), 70);
  EXPECT_EQ(plan.pendingWord(0), ~uint64_t{0});
  EXPECT_EQ(plan.pendingWord(1), (uint64_t{1} << 6) - 1);
  EXPECT_EQ(plan.pendingWord(5), 0u);
  EXPECT_TRUE(plan.pending(69));
  EXPECT_FALSE(plan.pending(70));
  // Outside the 320 bits nothing is set or read.
  plan.setPending(320, true);
  plan.setPending(-1, true);
  EXPECT_FALSE(plan.pending(320));
  EXPECT_FALSE(plan.pending(-1));

  for (int i = 0; i < 69; ++i) ASSERT_FALSE(plan.finish(i)) << i;
  EXPECT_FALSE(plan.pendingEmpty());
  plan.setFailed(69, true);
  EXPECT_TRUE(plan.anyFailed());
  EXPECT_TRUE(plan.onlyFailedLeft());
  plan.clearFailed();
  EXPECT_FALSE(plan.onlyFailedLeft());
  EXPECT_TRUE(plan.finish(69));
  EXPECT_TRUE(plan.pendingEmpty());
  // Nothing pending is not "only failed ones left".
  plan.setFailed(3, true);
  EXPECT_FALSE(plan.onlyFailedLeft());

  plan.planWhole();
  EXPECT_EQ(plan.count(), 1);
  EXPECT_TRUE(plan.onlyFirstPending());
  EXPECT_FALSE(plan.anyFailed());
}

}  // namespace
