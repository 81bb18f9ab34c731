// Plain and segmented downloads (downloadFile with flags 0, and a
// multi-file download of one link) from servers that answer oddly: a 206 with part or all of the
// file, two Content-Length fields that disagree, a broken chunked body, a
// trickle. Whatever the server does, the download ends with exactly one
// report, never a done report for a short file, and a failure leaves
// nothing at the target that a later start could not resume.
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <ostream>
#include <string>

#include "core/fetchengine.h"
#include "download/transfer_stall_rule.h"
#include "engine/engine_download_test.h"
#include "support/callback_recorder.h"
#include "support/http_server.h"
#include "support/wait_for.h"

namespace {

using testkit::waitFor;

constexpr int kPlainFile = 0;
// A multi-file download without post-processing: one segmented child.
constexpr int kSegmented = 16;
constexpr int64_t kDone = -1;

template <class Case>
std::string caseName(const ::testing::TestParamInfo<Case>& info) {
  return info.param.name;
}

struct OddCase {
  const char* name;
  int flags;
  uint64_t size;
  FaultPlan plan;
  // kDone: done with the whole file; else the code of the failing begin.
  int64_t outcome;
};

void PrintTo(const OddCase& c, std::ostream* os) { *os << c.name; }

FaultPlan planOf(void (*change)(FaultPlan&)) {
  FaultPlan p;
  change(p);
  return p;
}

// A chunked body that breaks after 1 KB, from a server without ranges.
void breakChunksWithoutRanges(FaultPlan& p) {
  p.noContentLength = true;
  p.noAcceptRanges = true;
  p.badChunkAfter = 1024;
}

const OddCase kOddCases[] = {
    {"PlainHalfFileAs206", kPlainFile, 100000,
     planOf([](FaultPlan& p) { p.part206 = 50000; }), CURLE_PARTIAL_FILE},
    {"PlainTwoContentLengths", kPlainFile, 100000,
     planOf([](FaultPlan& p) { p.secondContentLength = 5000; }), CURLE_WEIRD_SERVER_REPLY},
    {"PlainWholeFileAs206", kPlainFile, 100000, planOf([](FaultPlan& p) { p.whole206 = true; }),
     kDone},
    {"PlainBrokenChunks", kPlainFile, 100000, planOf(breakChunksWithoutRanges), CURLE_RECV_ERROR},
    {"SegmentedHalfFileAs206", kSegmented, 3000000,
     planOf([](FaultPlan& p) { p.part206 = 1500000; }), CURLE_WEIRD_SERVER_REPLY},
    {"SegmentedTwoContentLengths", kSegmented, 100000,
     planOf([](FaultPlan& p) { p.secondContentLength = 5000; }), CURLE_WEIRD_SERVER_REPLY},
    {"SegmentedWholeFileAs206", kSegmented, 3000000,
     planOf([](FaultPlan& p) { p.whole206 = true; }), kDone},
    {"SegmentedBrokenChunksWithoutRanges", kSegmented, 100000, planOf(breakChunksWithoutRanges),
     CURLE_RECV_ERROR},
};

class OddServerTest : public testkit::EngineDownloadTest {
 protected:
  // The report that ends a download: done, or a begin with a failure code
  // (the application takes a begin with 200 or 206 for a start).
  bool waitForEnd(int id, std::chrono::milliseconds deadline) {
    return recorder->waitForEvent(testkit::isDownloadEnd(id, {200, 206}), deadline).has_value();
  }

  // After a failure the target holds nothing, unless a record file beside
  // it lets a later start resume what is there.
  void expectNothingHalfLeft(const std::string& target) {
    if (fs::exists(target + ".new1")) return;
    EXPECT_FALSE(fs::exists(target)) << "a cut-off file with no record to resume from";
  }

  size_t failureCount(int id) {
    size_t n = 0;
    for (const auto code : beginCodes(id)) n += code != 200 && code != 206 ? 1 : 0;
    return n;
  }
};

class OddAnswerTest : public OddServerTest, public ::testing::WithParamInterface<OddCase> {};

TEST_P(OddAnswerTest, EndsOnceAndNeverDoneWithAShortFile) {
  const OddCase& c = GetParam();
  server.serveGenerated("/f", c.size);
  server.setFaults("/f", c.plan);
  const std::string target = dir.file("f.bin");
  const int id = downloadFile(server.url("/f").c_str(), target.c_str(), 1, c.flags, 0, "");
  ASSERT_TRUE(waitForEnd(id, 120s)) << recorder->dump();
  // A second end report would come from connections still under way.
  ASSERT_TRUE(waitFor([&] { return allAnswersEnded(); }, 30s));
  const size_t done = doneCount(id);
  EXPECT_EQ(done + failureCount(id), 1u) << recorder->dump();
  if (done == 1) {
    EXPECT_EQ(c.outcome, kDone) << recorder->dump();
    EXPECT_TRUE(testkit::readFile(target) == HttpServer::pattern(0, c.size))
        << "done with " << fs::file_size(target) << " bytes of " << c.size;
    return;
  }
  EXPECT_NE(c.outcome, kDone) << recorder->dump();
  EXPECT_EQ(beginCodes(id).back(), c.outcome) << recorder->dump();
  expectNothingHalfLeft(target);
}

INSTANTIATE_TEST_SUITE_P(Servers, OddAnswerTest, ::testing::ValuesIn(kOddCases),
                         caseName<OddCase>);

// A server that answers every request, ranged or not, with a 206 holding the
// whole file: a cancel in the middle is acknowledged.
TEST_F(OddServerTest, CancelIsReportedWhenEveryAnswerIs206) {
  constexpr uint64_t kSize = 6000000;
  server.serveGenerated("/f", kSize);
  FaultPlan plan;
  plan.whole206 = true;
  plan.bytesPerSecond = 300000;
  server.setFaults("/f", plan);
  const std::string target = dir.file("f.bin");
  const int id = downloadFile(server.url("/f").c_str(), target.c_str(), 1, kSegmented, 0, "");
  ASSERT_TRUE(waitFor([&] { return server.bodyBytesSent() > 100000; }, 30s)) << recorder->dump();
  cancelDownoad(id);
  EXPECT_TRUE(recorder->waitForEvent(
      testkit::isEvent(CallbackKind::DownloadOperateState, id, 4), 10s))
      << recorder->dump();
  EXPECT_EQ(doneCount(id), 0u);
}

struct TrickleCase {
  const char* name;
  int flags;
  uint64_t size;
  bool ranges;
};

void PrintTo(const TrickleCase& c, std::ostream* os) { *os << c.name; }

const TrickleCase kTrickleCases[] = {
    {"Plain", kPlainFile, 100000, true},
    {"SegmentedWholeFile", kSegmented, 100000, false},
    {"SegmentedRanges", kSegmented, 3000000, true},
};

class TrickleTest : public OddServerTest, public ::testing::WithParamInterface<TrickleCase> {
 protected:
  // The rule itself, shortened: 64 bytes a second over one second.
  void SetUp() override {
    OddServerTest::SetUp();
    download::setTransferStallRule(1, 64);
  }
  void TearDown() override {
    OddServerTest::TearDown();
    download::setTransferStallRule(0, 0);
  }
};

// A server that trickles a byte a second: every connection falls under the
// low-speed rule, and the download fails with libcurl's time-out code.
TEST_P(TrickleTest, FailsWithTimedOut) {
  const TrickleCase& c = GetParam();
  server.serveGenerated("/f", c.size);
  FaultPlan plan;
  plan.bytesPerSecond = 1;
  plan.noAcceptRanges = !c.ranges;
  server.setFaults("/f", plan);
  const std::string target = dir.file("f.bin");
  const int id = downloadFile(server.url("/f").c_str(), target.c_str(), 1, c.flags, 0, "");
  ASSERT_TRUE(waitForEnd(id, 120s)) << recorder->dump();
  EXPECT_EQ(beginCodes(id).back(), CURLE_OPERATION_TIMEDOUT) << recorder->dump();
  EXPECT_EQ(doneCount(id), 0u);
  ASSERT_TRUE(waitFor([&] { return allAnswersEnded(); }, 30s));
  expectNothingHalfLeft(target);
}

INSTANTIATE_TEST_SUITE_P(Servers, TrickleTest, ::testing::ValuesIn(kTrickleCases),
                         caseName<TrickleCase>);

}  // namespace
