// Pause, resume and cancel through the exports in quick schedules (0 to 10
// ms apart), on HLS, segmented and DASH downloads whose pieces come slowly:
// a task is queued or running at most once, a resumed download ends with
// one done report and its whole file, a cancel that comes before the task's
// work has begun still stops all of it and is reported as the exports
// promise (an HLS or DASH download leaves nothing behind), and a download
// that failed is not reported cancelled as well.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "core/fetchengine.h"
#include "engine/engine_download_test.h"
#include "support/callback_recorder.h"
#include "support/hls_fixtures.h"
#include "support/http_server.h"
#include "support/media_fixtures.h"
#include "support/temp_dir.h"
#include "support/wait_for.h"

namespace {

enum class Kind { Hls, HlsLive, Segmented, Dash };
enum class Act { Pause, Resume, Cancel };

struct Step {
  int gapMs;  // before the step
  Act act;
};

// When the schedule begins: as soon as downloadFile returned, or once the
// server has seen the download's first request (for a segmented download
// its size probe, held by the server).
enum class Cue { Returned, FirstRequest };

struct ScheduleCase {
  const char* name;
  Kind kind;
  Cue cue;
  std::vector<Step> steps;
  int rounds;  // downloads in a row, each with the same schedule
};

void PrintTo(const ScheduleCase& c, std::ostream* os) { *os << c.name; }

constexpr int kHlsFlags = 2 | 4;
constexpr int kSegmentedFlags = 16;  // a plain multi-file download, no post-processing
constexpr int kDashFlags = 2 | 8;
constexpr std::uint64_t kSegmentedSize = 3 << 20;

const char* linkPath(Kind kind) {
  switch (kind) {
    case Kind::Hls:
      return "/v/index.m3u8";
    case Kind::HlsLive:
      return "/l/live.m3u8";
    case Kind::Segmented:
      return "/f/file.bin";
    case Kind::Dash:
      return "/d/index.mpd";
  }
  return "";
}

int flagsOf(Kind kind) {
  switch (kind) {
    case Kind::Hls:
    case Kind::HlsLive:
      return kHlsFlags;
    case Kind::Segmented:
      return kSegmentedFlags;
    case Kind::Dash:
      return kDashFlags;
  }
  return 0;
}

class ControlScheduleTest : public testkit::EngineDownloadTest {
 protected:
  // Every kind behind one server; the pieces come slowly, so that a
  // download is still at work while the schedule runs.
  void serveAll() {
    stream = testkit::hlsFixture(testkit::HlsFixture::Ts12);
    testkit::serveHls(server, "/v/", stream);
    FaultPlan slow;
    slow.bytesPerSecond = 128 << 10;
    for (const auto& p : stream.pieces) server.setFaults("/v/" + p.name, slow);
    // A recording that goes on until it is stopped.
    live = std::make_unique<testkit::LivePlaylist>(server, "/l/", stream, 3, 2, 500ms);

    server.serveGenerated(linkPath(Kind::Segmented), kSegmentedSize);
    // The size probe of the first run waits, so a pause finds it under way.
    FaultPlan heldProbe;
    heldProbe.stallBeforeHead = true;
    heldProbe.stallFor = 3s;
    heldProbe.times = 1;
    server.setFaults(linkPath(Kind::Segmented), heldProbe);

    server.serve(linkPath(Kind::Dash),
                 "<?xml version=\"1.0\"?>\n<MPD type=\"static\"><Period id=\"p\">"
                 "<AdaptationSet contentType=\"video\"><Representation id=\"v\" height=\"720\">"
                 "<SegmentList duration=\"1\"><SegmentURL media=\"v0.mp4\"/>"
                 "<SegmentURL media=\"v1.mp4\"/></SegmentList></Representation>"
                 "</AdaptationSet></Period></MPD>");
    for (const char* piece : {"/d/v0.mp4", "/d/v1.mp4"}) {
      server.serveGenerated(piece, 1 << 20);
      server.setFaults(piece, slow);
    }
  }

  int start(Kind kind, const std::string& out) {
    const std::string link = server.url(linkPath(kind));
    return downloadFile(link.c_str(), out.c_str(), 1, flagsOf(kind), 720, "");
  }

  static bool isStartCode(int64_t code) { return code == 200 || code == 206 || code == 10200; }

  // Reports of id that end a run: a done, or a begin report with a failure.
  static size_t endReportsIn(const CallbackRecorder::Events& events, int id) {
    return std::count_if(events.begin(), events.end(), [id](const CallbackEvent& e) {
      if (e.id != id) return false;
      if (e.kind == CallbackKind::DownloadDone) return e.arg(0) == -1;
      return e.kind == CallbackKind::DownloadBegin && !isStartCode(e.arg(0));
    });
  }
  size_t endReports(int id) { return endReportsIn(recorder->events(), id); }

  size_t stateReports(int id, int state) {
    return recorder->count(testkit::isEvent(CallbackKind::DownloadOperateState, id, state));
  }
  // Those made on this thread, during the exports it called.
  size_t stateReportsHere(int id, int state) {
    const auto here = std::this_thread::get_id();
    return recorder->count([&](const CallbackEvent& e) {
      return testkit::isEvent(CallbackKind::DownloadOperateState, id, state)(e) && e.thread == here;
    });
  }

  size_t pieceRequests(Kind kind) {
    const std::string link = linkPath(kind);
    const std::string prefix = link.substr(0, 3);
    size_t n = 0;
    for (const auto& r : server.requests()) n += r.path.rfind(prefix, 0) == 0 && r.path != link;
    return n;
  }

  bool requestsEnded() {
    for (const auto& r : server.requests()) {
      if (r.finished == std::chrono::steady_clock::time_point()) return false;
    }
    return true;
  }

  // `before`: requests made to the link before the download was started.
  void runSchedule(const ScheduleCase& c, int id, size_t before) {
    if (c.cue == Cue::FirstRequest) {
      const std::string path = linkPath(c.kind);
      ASSERT_TRUE(testkit::waitFor([&] { return requestsUnder(path) > before; }, 30s));
    }
    for (const Step& s : c.steps) {
      // The schedule itself: how fast a user or a program may act.
      if (s.gapMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(s.gapMs));
      switch (s.act) {
        case Act::Pause:
          pauseDownload(id);
          break;
        case Act::Resume:
          goonDownload(id);
          break;
        case Act::Cancel:
          cancelDownoad(id);
          break;
      }
    }
  }

  // One done report, no failure, nothing more about the download once it
  // is done (no second run), and the whole file at its path.
  void expectDoneOnce(Kind kind, int id, const std::string& out) {
    ASSERT_TRUE(recorder->waitForEvent(
        testkit::isDownloadEnd(id, {200, 206, 10200}), 60s)) << recorder->dump();
    EXPECT_FALSE(recorder->waitFor(
        [id](const CallbackRecorder::Events& all) { return endReportsIn(all, id) > 1; }, 1500ms))
        << "reported again after its end\n" << recorder->dump();
    EXPECT_EQ(endReports(id), 1u) << recorder->dump();
    ASSERT_EQ(recorder->count(testkit::isEvent(CallbackKind::DownloadDone, id, -1)), 1u)
        << recorder->dump();
    ASSERT_TRUE(fs::exists(out)) << "the finished file was deleted";
    if (kind == Kind::Segmented) {
      EXPECT_TRUE(testkit::readFile(out) == HttpServer::pattern(0, kSegmentedSize))
          << "not the served bytes";
    } else {
      const auto probe = testkit::probeMedia(out);
      ASSERT_TRUE(probe.opened);
      EXPECT_NEAR(probe.duration, stream.seconds, 0.25);
    }
  }

  // The cancel reports, made on the caller's thread before cancelDownoad
  // returned (the manager's; a multi-file task reports its own besides), no
  // end report, and nothing left on disk; no request is made for the
  // download any more. A segmented download keeps its file and records for
  // the application to delete; one that was never resumed was reported
  // waiting by its queueing and, if it started, once more by its start.
  void expectCancelled(const ScheduleCase& c, int id, size_t before) {
    const Kind kind = c.kind;
    const bool keepsFiles = kind == Kind::Segmented;
    const size_t cancels = kind == Kind::Segmented ? 2 : 1;
    EXPECT_EQ(stateReports(id, 4), cancels) << recorder->dump();
    EXPECT_EQ(stateReportsHere(id, 4), cancels) << recorder->dump();
    if (!keepsFiles) {
      EXPECT_TRUE(testkit::waitFor([&] { return fs::is_empty(dir.path()); }, 20s))
          << "left behind: " << listing() << "\n" << recorder->dump();
    }
    // A playlist or manifest request sent just before the cancel may still
    // reach the server; no piece is asked for once all has ended.
    EXPECT_TRUE(testkit::waitFor([&] { return requestsEnded(); }, 20s));
    auto asked = [&] {
      return kind == Kind::Segmented ? requestsUnder(linkPath(kind)) : pieceRequests(kind);
    };
    const size_t pieces = asked();
    EXPECT_FALSE(testkit::waitFor([&] { return asked() > pieces; }, 1s))
        << "the cancelled download goes on: " << server.requests().back().path;
    if (!keepsFiles) {
      EXPECT_TRUE(fs::is_empty(dir.path())) << "made after the cancel: " << listing();
    }
    const bool resumed = std::any_of(c.steps.begin(), c.steps.end(),
                                     [](const Step& s) { return s.act == Act::Resume; });
    if (kind == Kind::Segmented && !resumed) {
      const size_t waiting = stateReports(id, 8);
      const size_t queued = stateReportsHere(id, 8);
      EXPECT_EQ(queued, 1u) << recorder->dump();
      // A start reports before its size probe.
      if (requestsUnder(linkPath(kind)) > before) {
        EXPECT_EQ(waiting - queued, 1u) << recorder->dump();
      } else {
        EXPECT_LE(waiting - queued, 1u) << recorder->dump();
      }
    }
    EXPECT_EQ(endReports(id), 0u) << recorder->dump();
    EXPECT_EQ(stateReports(id, 4), cancels) << recorder->dump();
  }

  std::string listing() const {
    std::string s;
    for (const auto& e : fs::recursive_directory_iterator(dir.path())) {
      s += e.path().lexically_relative(dir.path()).string() + " ";
    }
    return s;
  }

  testkit::HlsStream stream;
  std::unique_ptr<testkit::LivePlaylist> live;
};

class ControlScheduleCases : public ControlScheduleTest,
                             public ::testing::WithParamInterface<ScheduleCase> {};

TEST_P(ControlScheduleCases, EndsOnceAsTheLastStepSays) {
  const ScheduleCase& c = GetParam();
  serveAll();
  const bool cancelled = c.steps.back().act == Act::Cancel;
  for (int round = 0; round < c.rounds; ++round) {
    SCOPED_TRACE(round);
    const std::string out = dir.file("clip" + std::to_string(round) + ".mp4");
    const size_t before = requestsUnder(linkPath(c.kind));
    const int id = start(c.kind, out);
    runSchedule(c, id, before);
    if (cancelled) {
      expectCancelled(c, id, before);
    } else {
      expectDoneOnce(c.kind, id, out);
    }
    if (HasFatalFailure()) return;
  }
}

const ScheduleCase kScheduleCases[] = {
    // Begun once a few pieces are in, so that the paused run has pieces to
    // join while it winds down.
    {"HlsPauseResumeTwiceTenMsApart", Kind::Hls, Cue::Returned,
     {{1000, Act::Pause}, {10, Act::Resume}, {10, Act::Pause}, {10, Act::Resume}}, 3},
    {"HlsPauseResumeStormFiveMsApart", Kind::Hls, Cue::Returned,
     {{1000, Act::Pause}, {5, Act::Resume}, {5, Act::Pause}, {5, Act::Resume}, {5, Act::Pause},
      {5, Act::Resume}},
     3},
    {"HlsCancelAtOnce", Kind::Hls, Cue::Returned, {{0, Act::Cancel}}, 20},
    {"HlsCancelAfterOneMs", Kind::Hls, Cue::Returned, {{1, Act::Cancel}}, 20},
    {"HlsCancelAfterPauseAndResume", Kind::Hls, Cue::Returned,
     {{0, Act::Pause}, {0, Act::Resume}, {0, Act::Cancel}}, 10},
    {"HlsLiveCancelAtOnce", Kind::HlsLive, Cue::Returned, {{0, Act::Cancel}}, 20},
    {"SegmentedPauseResumeDuringTheProbe", Kind::Segmented, Cue::FirstRequest,
     {{0, Act::Pause}, {0, Act::Resume}}, 1},
    {"SegmentedPauseResumeDuringTheProbeFiveMsApart", Kind::Segmented, Cue::FirstRequest,
     {{0, Act::Pause}, {5, Act::Resume}}, 1},
    // The size probe is held by the server: the cancel finds the task
    // started and probing, or not started yet; no range has been asked for.
    {"SegmentedCancelDuringTheProbe", Kind::Segmented, Cue::FirstRequest, {{0, Act::Cancel}}, 1},
    {"SegmentedCancelAtOnce", Kind::Segmented, Cue::Returned, {{0, Act::Cancel}}, 1},
    {"DashCancelAtOnce", Kind::Dash, Cue::Returned, {{0, Act::Cancel}}, 20},
    {"DashCancelAfterOneMs", Kind::Dash, Cue::Returned, {{1, Act::Cancel}}, 20},
};

INSTANTIATE_TEST_SUITE_P(Schedules, ControlScheduleCases, ::testing::ValuesIn(kScheduleCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A download that failed (its server went away) hears of its failure once;
// the cancel of it, by id or by the shut-down, adds no cancel report.
enum class After { CancelById, TerminationAll };

struct FailedCase {
  const char* name;
  Kind kind;
  After after;
};

void PrintTo(const FailedCase& c, std::ostream* os) { *os << c.name; }

class FailedDownloadCases : public ControlScheduleTest,
                            public ::testing::WithParamInterface<FailedCase> {};

TEST_P(FailedDownloadCases, IsNotReportedCancelledAfterItsFailure) {
  const FailedCase& c = GetParam();
  const std::string path = linkPath(c.kind);
  server.serve(path, "x");
  FaultPlan gone;
  gone.statuses = std::vector<int>(40, 503);
  server.setFaults(path, gone);
  const int id = start(c.kind, dir.file("clip.mp4"));
  ASSERT_TRUE(recorder->waitForEvent(testkit::isDownloadEnd(id, {200, 206, 10200}), 60s))
      << recorder->dump();
  if (c.after == After::CancelById) {
    cancelDownoad(id);
  } else {
    terminationAll();
  }
  EXPECT_EQ(stateReports(id, 4), 0u) << recorder->dump();
  EXPECT_EQ(endReports(id), 1u) << recorder->dump();
}

const FailedCase kFailedCases[] = {
    {"SegmentedThenCancel", Kind::Segmented, After::CancelById},
    {"SegmentedThenTerminationAll", Kind::Segmented, After::TerminationAll},
    {"HlsThenCancel", Kind::Hls, After::CancelById},
    {"DashThenCancel", Kind::Dash, After::CancelById},
};

INSTANTIATE_TEST_SUITE_P(Failures, FailedDownloadCases, ::testing::ValuesIn(kFailedCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
