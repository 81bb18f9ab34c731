// A wall clock that is set back or forward while downloads run (NTP at
// boot, a machine woken from suspend, a user's hand): progress reports go
// on, every connection still starts, the download ends, and the speed is the
// one the server sends at. The wall clock is stepped by libfaketime,
// preloaded into a second run of this very test, which moves it through
// libfaketime's control file; the monotonic clock is left as it is.
#include <gtest/gtest.h>
#include <json/json.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>
#include <vector>

#include "core/fetchengine.h"
#include "download/segment_plan.h"
#include "engine/engine_download_test.h"
#include "support/callback_recorder.h"
#include "support/hls_fixtures.h"
#include "support/http_server.h"
#include "support/run_program.h"
#include "support/temp_dir.h"
#include "support/wait_for.h"

#if defined(__SANITIZE_THREAD__)
// libfaketime rereads its control file on every thread that asks for the
// time, into globals it does not lock. Those races are its own, and are not
// even looked at: the symbolizer that would read their stacks calls lstat,
// which libfaketime serves under a lock it may hold already.
extern "C" const char* __tsan_default_suppressions() {
  return "called_from_lib:libfaketime.so.1\n";
}
#endif

namespace {

// Set in the second run: the control file that moves its wall clock.
constexpr const char* kControlFileVariable = "FETCHORA_WALL_CLOCK_CONTROL";
constexpr const char* kFaketimeLibrary = FAKETIME_LIBRARY;

enum class Kind { Plain, Segmented, Hls };

struct ClockCase {
  const char* name;
  Kind kind;
  const char* offset;  // the control file's text after the step
  int64_t seconds;     // the same offset, in seconds
};

void PrintTo(const ClockCase& c, std::ostream* os) { *os << c.name; }

constexpr int kPlainFlags = 0;       // one connection, no post-processing
constexpr int kSegmentedFlags = 16;  // a multi-file download of one file
constexpr int kHlsFlags = 2 | 4;
// Paced per connection, so that a download is still running well after the
// step, and so that its speed is known to be far above what a clock that
// moved by an hour or a day makes of it.
constexpr uint64_t kPlainSize = 2400000;
constexpr uint64_t kPlainPace = 300000;
// Sixteen segments, each with a connection of its own, started one after
// another while the data comes: some of them only after the step.
constexpr uint64_t kSegmentedSize = 16 * SegmentPlan::SEGMENT_UNIT + 4096;
constexpr uint64_t kSegmentedPace = 640000;
// About a second a piece.
constexpr uint64_t kHlsPace = 32 << 10;
// Far below any of those paces, and above a speed measured over the
// clock's step (the segmented download's 116 MB over a day are 1,342 bytes
// a second).
constexpr int kLeastSpeed = 4096;
// Whole-task progress reports that must follow the step.
constexpr size_t kReportsAfterStep = 2;

class WallClockStepTest : public testkit::EngineDownloadTest,
                          public ::testing::WithParamInterface<ClockCase> {
 protected:
  // This test's run under libfaketime, with the wall clock where the
  // control file puts it: "+0" at the start.
  void runUnderSteppedClock() {
    if (::access(kFaketimeLibrary, R_OK) != 0) {
      GTEST_SKIP() << "libfaketime is not installed (scripts/deps.sh installs it)";
    }
    const std::string control = dir.file("faketime.rc");
    testkit::writeFile(control, "+0\n");
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::string filter =
        std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name();
    // The address sanitizer's runtime asks to come first among the preloaded
    // libraries; libfaketime comes before it here.
    const char* asan = std::getenv("ASAN_OPTIONS");
    const std::string asanOptions =
        std::string("ASAN_OPTIONS=") + (asan ? std::string(asan) + ":" : "") +
        "verify_asan_link_order=0";
    const std::string log = dir.file("stepped.log");
    const std::string report = dir.file("stepped.json");
    const int status = testkit::runProgram(
        {"env", std::string("LD_PRELOAD=") + kFaketimeLibrary,
         "FAKETIME_TIMESTAMP_FILE=" + control, "FAKETIME_NO_CACHE=1",
         "FAKETIME_DONT_FAKE_MONOTONIC=1", "DONT_FAKE_MONOTONIC=1", asanOptions,
         std::string(kControlFileVariable) + "=" + control,
         fs::read_symlink("/proc/self/exe").string(), filter, "--gtest_output=json:" + report},
        log);
    EXPECT_EQ(status, 0) << testkit::readFile(log);
    // A run that picked no case, or skipped it, ends with 0 as well: the
    // case must have run there, to its end, and passed.
    EXPECT_EQ(casesRun(report), std::vector<std::string>{std::string(info->test_suite_name()) +
                                                         "." + info->name() + " passed"})
        << testkit::readFile(log);
  }

  // The cases a run of this program reported in its JSON report, each as
  // its full name and "passed", "failed" or "skipped"; cases it left out
  // (filtered out, disabled) are not listed.
  static std::vector<std::string> casesRun(const std::string& report) {
    std::vector<std::string> found;
    std::ifstream in(report);
    Json::Value root;
    Json::CharReaderBuilder reader;
    std::string problem;
    if (!in || !Json::parseFromStream(reader, in, &root, &problem)) {
      found.push_back("no readable report: " + problem);
      return found;
    }
    for (const Json::Value& suite : root["testsuites"]) {
      for (const Json::Value& test : suite["testsuite"]) {
        if (test["status"].asString() != "RUN") continue;
        const std::string result = test["result"].asString();
        std::string outcome = "failed";
        if (result == "SKIPPED") {
          outcome = "skipped";
        } else if (result == "COMPLETED" && !test.isMember("failures")) {
          outcome = "passed";
        }
        found.push_back(suite["name"].asString() + "." + test["name"].asString() + " " + outcome);
      }
    }
    return found;
  }

  int start(const ClockCase& c, const std::string& out) {
    switch (c.kind) {
      case Kind::Plain: {
        server.serveGenerated("/plain.bin", kPlainSize);
        FaultPlan paced;
        paced.bytesPerSecond = kPlainPace;
        server.setFaults("/plain.bin", paced);
        return downloadFile(server.url("/plain.bin").c_str(), out.c_str(), 0, kPlainFlags, 0, "");
      }
      case Kind::Segmented: {
        server.serveGenerated("/segmented.bin", kSegmentedSize);
        FaultPlan paced;
        paced.bytesPerSecond = kSegmentedPace;
        server.setFaults("/segmented.bin", paced);
        // High speed: up to 16 connections, each started a while after the
        // one before it.
        return downloadFile(server.url("/segmented.bin").c_str(), out.c_str(), 1,
                            kSegmentedFlags, 0, "");
      }
      case Kind::Hls: {
        stream = testkit::hlsFixture(testkit::HlsFixture::Ts12);
        testkit::serveHls(server, "/v/", stream);
        FaultPlan paced;
        paced.bytesPerSecond = kHlsPace;
        for (const auto& p : stream.pieces) server.setFaults("/v/" + p.name, paced);
        return downloadFile(server.url("/v/index.m3u8").c_str(), out.c_str(), 1, kHlsFlags, 720,
                            "");
      }
    }
    return -1;
  }

  // Whole-task progress reports of id at position `from` of the record or
  // later.
  static std::vector<CallbackEvent> progressAfter(const CallbackRecorder::Events& all, int id,
                                                  size_t from) {
    std::vector<CallbackEvent> found;
    for (const auto& e : all) {
      if (e.kind == CallbackKind::Downloading && e.id == id && e.seq >= from && e.arg(0) == -1) {
        found.push_back(e);
      }
    }
    return found;
  }

  // Moves the wall clock by the case's offset and checks that it moved.
  void stepWallClock(const std::string& control, const ClockCase& c) {
    using namespace std::chrono;
    const auto wallBefore = system_clock::now();
    const auto steadyBefore = steady_clock::now();
    steppedAt = steadyBefore;
    const std::string fresh = control + ".new";
    testkit::writeFile(fresh, std::string(c.offset) + "\n");
    fs::rename(fresh, control);
    const auto moved = (system_clock::now() - wallBefore) - (steady_clock::now() - steadyBefore);
    ASSERT_NEAR(static_cast<double>(duration_cast<seconds>(moved).count()),
                static_cast<double>(c.seconds), 60.0)
        << "the wall clock did not move: libfaketime is not in charge of it";
  }

  // Ranged requests that reached the server after the step.
  size_t rangesAfterStep() const {
    size_t n = 0;
    for (const auto& r : server.requests()) n += r.time > steppedAt && !r.range.empty();
    return n;
  }

  testkit::HlsStream stream;
  std::chrono::steady_clock::time_point steppedAt;
};

TEST_P(WallClockStepTest, DownloadsGoOnWithTheirSpeed) {
  const ClockCase& c = GetParam();
  const char* control = std::getenv(kControlFileVariable);
  if (!control) {
    runUnderSteppedClock();
    return;
  }
  const std::string out = dir.file(c.kind == Kind::Hls ? "clip.mp4" : "file.bin");
  const int id = start(c, out);
  ASSERT_GT(id, 0);
  // Under way, with bytes on disk and a speed measured before the step.
  ASSERT_TRUE(recorder->waitFor(
      [&](const CallbackRecorder::Events& all) {
        for (const auto& e : progressAfter(all, id, 0)) {
          if (e.arg(3) > 0 && e.arg(4) > 0) return true;
        }
        return false;
      },
      20s))
      << recorder->dump();
  const size_t stepAt = recorder->events().size();
  stepWallClock(control, c);
  if (HasFatalFailure()) return;

  // Progress goes on, with the speed the server sends at.
  const bool reported = recorder->waitFor(
      [&](const CallbackRecorder::Events& all) {
        return progressAfter(all, id, stepAt).size() >= kReportsAfterStep;
      },
      20s);
  EXPECT_TRUE(reported) << "no progress after the step\n" << recorder->dump();
  const auto after = progressAfter(recorder->events(), id, stepAt);
  for (const auto& e : after) EXPECT_GE(e.arg(4), kLeastSpeed) << e.describe();

  // Every connection still starts, and the download ends: done, whole.
  ASSERT_TRUE(recorder->waitForEvent(testkit::isDownloadEnd(id, {200, 206}), 45s))
      << recorder->dump();
  if (c.kind == Kind::Segmented) {
    EXPECT_GT(rangesAfterStep(), 0u) << "every connection had started before the step";
  }
  EXPECT_EQ(doneCount(id), 1u) << recorder->dump();
  switch (c.kind) {
    case Kind::Plain:
      EXPECT_TRUE(testkit::readFile(out) == HttpServer::pattern(0, kPlainSize));
      break;
    case Kind::Segmented:
      EXPECT_TRUE(testkit::readFile(out) == HttpServer::pattern(0, kSegmentedSize));
      break;
    case Kind::Hls:
      EXPECT_TRUE(fs::exists(out));
      break;
  }
}

const ClockCase kClockCases[] = {
    {"PlainBackAnHour", Kind::Plain, "-3600", -3600},
    {"PlainForwardADay", Kind::Plain, "+86400", 86400},
    {"SegmentedBackAnHour", Kind::Segmented, "-3600", -3600},
    {"SegmentedForwardADay", Kind::Segmented, "+86400", 86400},
    {"HlsBackAnHour", Kind::Hls, "-3600", -3600},
    {"HlsForwardADay", Kind::Hls, "+86400", 86400},
};

INSTANTIATE_TEST_SUITE_P(Steps, WallClockStepTest, ::testing::ValuesIn(kClockCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
