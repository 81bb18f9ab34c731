// Every start of a download is a run that ends exactly once, and a run
// started again after any ending behaves as a first run. The table takes
// every kind of download the application starts again with goonDownload
// (its button on a failed or paused row), ends its first run each way a
// run ends before its done, starts it again once with the cause still
// there (it ends again, once) and once with the cause gone (it ends done,
// with the whole result at the save path and nothing beside it). A run of
// an HLS or DASH download leaves a user's file at the save path as it was
// until its done; the multi-file task writes its file in place, so it gets
// none. The multi-file task's last stage is the sync of its file, or the
// post-processing its flags ask for (a conversion to MP3, a join of a video
// and an audio file), whose writes the disk refuses.
//
// Not in the table: a DASH download cannot be paused or stopped (both do
// nothing), and the multi-file task has no stop.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "engine/download_kinds.h"
#include "engine/engine_download_test.h"
#include "support/failing_fs.h"

namespace {

using testkit::DownloadKind;
using testkit::DownloadSource;
using testkit::FailingFs;

enum class Ending {
  NoServer,     // the server takes the link's connection and closes it unanswered
  MissingList,  // the playlist, the manifest or the file answers 404
  PieceFails,   // a piece (the multi-file task: every transfer of its file) keeps failing
  DiskRefuses,  // the disk refuses the last stage: placing the result (HLS, DASH), the file's sync
  Pause,
  Stop,
};

struct EndingCase {
  const char* name;
  Ending ending;
};

const DownloadKind kKinds[] = {
    {"MultiFile", DownloadSource::File, 2, 0, "clip.mp4", 0, "", 0},
    {"MultiFileMp3", DownloadSource::FileAudio, 1, 128, "song.mp3", 0, "mp3", 4},
    {"MultiFileJoin", DownloadSource::FileVideoAndAudio, 2, 0, "clip.mp4", 1, "aac", 4, "clip.m4a"},
    {"HlsVideo", DownloadSource::HlsTs, 2 | 4, 720, "clip.mp4", 1, "aac", 4},
    {"HlsVideoAndAudio", DownloadSource::HlsTwoPlaylists, 2 | 4, 720, "clip.mp4", 1, "aac", 4},
    {"HlsMp3", DownloadSource::HlsAudio, 1 | 4, 128, "song.mp3", 0, "mp3", 4},
    {"DashVideo", DownloadSource::Dash, 2 | 8, 120, "clip.mp4", 1, "aac", 3},
    {"DashMp3", DownloadSource::Dash, 1 | 8, 128, "song.mp3", 0, "mp3", 2},
};

const EndingCase kEndings[] = {
    {"NoServer", Ending::NoServer}, {"MissingList", Ending::MissingList},
    {"PieceFails", Ending::PieceFails}, {"DiskRefuses", Ending::DiskRefuses},
    {"Pause", Ending::Pause}, {"Stop", Ending::Stop},
};

using SweepCase = std::tuple<DownloadKind, EndingCase>;

std::vector<SweepCase> sweepCases() {
  std::vector<SweepCase> cases;
  for (const auto& kind : kKinds) {
    for (const auto& ending : kEndings) {
      const bool controlled = ending.ending == Ending::Pause || ending.ending == Ending::Stop;
      if (testkit::isDash(kind) && controlled) continue;
      if (testkit::isMultiFile(kind) && ending.ending == Ending::Stop) continue;
      cases.emplace_back(kind, ending);
    }
  }
  return cases;
}

void PrintTo(const EndingCase& e, std::ostream* os) { *os << e.name; }

std::string sweepCaseName(const ::testing::TestParamInfo<SweepCase>& info) {
  return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name;
}

const std::string kUsersFile = "the user's own file\n";

class RunAgainSweepTest : public testkit::EngineDownloadTest,
                          public ::testing::WithParamInterface<SweepCase> {
 protected:
  const DownloadKind& kind() const { return std::get<0>(GetParam()); }
  Ending ending() const { return std::get<1>(GetParam()).ending; }
  bool planted() const { return !testkit::isMultiFile(kind()); }

  // The path a pause or a stop finds under way, and the one that keeps
  // failing: the first playlist's second piece, the manifest's second
  // piece of the kind, the multi-file task's last file.
  std::string pieceOf(const testkit::ServedKind& served) const {
    return served.pieces.size() > 1 ? served.pieces[1] : served.pieces.front();
  }

  // The multi-file task's file that pieceOf names, as it is served.
  std::string bodyOf(const testkit::ServedKind& served) const {
    return served.bodies.size() > 1 ? served.bodies[1] : served.bodies.front();
  }

  // The disk's refusal of the kind's last stage.
  std::string lastStageRule() const {
    switch (kind().source) {
      case DownloadSource::File:
        return std::string("fsync:") + kind().target + ":EIO";
      case DownloadSource::FileAudio:
        return std::string("write:") + kind().target + ".conv-*:EIO";
      case DownloadSource::FileVideoAndAudio:
        return std::string("write:") + kind().target + ".join-*:EIO";
      default:
        return std::string("rename:/") + kind().target + ":EIO";
    }
  }

  // Makes the server bring the cause of the ending about.
  void bringCause(const testkit::ServedKind& served) {
    FaultPlan plan;
    switch (ending()) {
      case Ending::NoServer:
        plan.stallBeforeHead = true;
        plan.stallFor = std::chrono::milliseconds(0);
        server.setFaults(served.entry, plan);
        break;
      case Ending::MissingList:
        plan.statuses = std::vector<int>(4000, 404);
        server.setFaults(served.entry, plan);
        break;
      case Ending::PieceFails:
        if (testkit::isMultiFile(kind())) {
          // Its size is known, every transfer of it fails.
          server.handle(pieceOf(served), [body = bodyOf(served)](const testkit::RequestRecord& request) {
            testkit::Reply reply;
            if (request.method == "HEAD") {
              reply.body = body;
            } else {
              reply.status = 500;
            }
            return reply;
          });
          break;
        }
        plan.statuses = std::vector<int>(4000, 404);
        server.setFaults(pieceOf(served), plan);
        break;
      case Ending::Pause:
      case Ending::Stop:
        plan.holdAfter = 1;
        server.setFaults(pieceOf(served), plan);
        break;
      case Ending::DiskRefuses:
        break;
    }
  }

  void removeCause(const testkit::ServedKind& served) {
    server.setFaults(served.entry, FaultPlan{});
    server.setFaults(pieceOf(served), FaultPlan{});
    if (testkit::isMultiFile(kind())) server.serve(pieceOf(served), bodyOf(served));
    server.releaseHeld();
  }

  // The events of id from the position from on.
  static CallbackRecorder::Events eventsFrom(const CallbackRecorder::Events& all, size_t from,
                                             int id) {
    CallbackRecorder::Events picked;
    for (const auto& e : all) {
      if (e.seq >= from && e.id == id) picked.push_back(e);
    }
    return picked;
  }
  CallbackRecorder::Events eventsFrom(size_t from, int id) const {
    return eventsFrom(recorder->events(), from, id);
  }

  static size_t statesOf(const CallbackRecorder::Events& events, int64_t state) {
    return std::count_if(events.begin(), events.end(), [state](const CallbackEvent& e) {
      return e.kind == CallbackKind::DownloadOperateState && e.arg(0) == state;
    });
  }

  // The ends of the run whose reports begin at from: its done, its
  // failures, and a pause's state 2.
  static size_t endsFrom(const CallbackRecorder::Events& all, size_t from, int id) {
    const auto events = eventsFrom(all, from, id);
    return testkit::endsOf(events, id) + statesOf(events, 2);
  }
  size_t endsFrom(size_t from, int id) const { return endsFrom(recorder->events(), from, id); }

  // Waits for the run's one end, then a moment in which no second comes.
  void awaitOneEnd(size_t from, int id, const char* run) {
    SCOPED_TRACE(run);
    ASSERT_TRUE(recorder->waitFor(
        [&](const CallbackRecorder::Events& all) { return endsFrom(all, from, id) > 0; }, 90s))
        << "the run never ended\n"
        << recorder->dump();
    recorder->waitFor(
        [&](const CallbackRecorder::Events& all) { return endsFrom(all, from, id) > 1; }, 300ms);
    EXPECT_EQ(endsFrom(from, id), 1u) << recorder->dump();
    EXPECT_EQ(statesOf(eventsFrom(from, id), 4), 0u) << recorder->dump();
  }

  // Ends the run under way the way of the row, once it is at work.
  void interrupt(size_t from, int id, const std::string& piece, bool first) {
    if (first) {
      // At work: its piece is under way.
      ASSERT_TRUE(testkit::waitFor([&] { return requestsUnder(piece) > 0; }, 60s))
          << recorder->dump();
    }
    if (ending() == Ending::Pause) {
      pauseDownload(id);
      EXPECT_EQ(statesOf(eventsFrom(from, id), 2), 1u) << "said before pauseDownload returns";
      return;
    }
    stopDownload(id);
    // The piece under way ends, and with it the stopped run.
    if (first) server.releaseHeld();
  }

  int64_t lastDoneCount(size_t from, int id) const {
    int64_t n = 0;
    for (const auto& e : eventsFrom(from, id)) {
      n += e.kind == CallbackKind::DownloadDone && e.arg(0) == -1;
    }
    return n;
  }
};

TEST_P(RunAgainSweepTest, EachRunEndsOnceAndTheRunWithoutItsCauseEndsDone) {
  std::unique_ptr<FailingFs> disk;
  std::string folder = dir.path();
  if (ending() == Ending::DiskRefuses) {
    disk = std::make_unique<FailingFs>(std::vector<std::string>{lastStageRule()});
    if (!disk->problem().empty()) GTEST_SKIP() << disk->problem();
    folder = disk->path();
  }
  const auto served = testkit::serveKind(server, kind());
  const std::string target = folder + "/" + kind().target;
  if (planted()) testkit::writeFile(target, kUsersFile);
  const std::string piece = pieceOf(served);
  const bool controlled = ending() == Ending::Pause || ending() == Ending::Stop;
  bringCause(served);

  const char* const runs[] = {"the first run", "the run with the cause still there",
                              "the run with the cause gone"};
  size_t from = recorder->events().size();
  const std::string paths = testkit::savePathsOf(kind(), folder);
  const int id =
      downloadFile(served.links.c_str(), paths.c_str(), 1, kind().flags, kind().quality, "");
  for (int run = 0; run < 3; ++run) {
    SCOPED_TRACE(runs[run]);
    if (run > 0) {
      // Started again once the run before has let go of the save path, as
      // the application does once it heard of the end.
      ASSERT_TRUE(testkit::waitFor([&] { return testkit::lockIsFree(target) || controlled; }, 30s))
          << "the run never let go of the save path";
      if (run == 2) {
        removeCause(served);
        if (disk) disk->heal();
      }
      from = recorder->events().size();
      goonDownload(id);
    }
    if (run == 2) break;
    if (controlled) {
      interrupt(from, id, piece, run == 0);
      if (ending() == Ending::Stop) {
        // A stop says nothing: the run has ended once it let go of the save
        // path.
        EXPECT_TRUE(testkit::waitFor([&] { return testkit::lockIsFree(target); }, 30s))
            << "the stopped run never let go of the save path\n"
            << recorder->dump();
        EXPECT_EQ(endsFrom(from, id), 0u) << recorder->dump();
        continue;
      }
    }
    awaitOneEnd(from, id, runs[run]);
    if (HasFatalFailure()) return;
    EXPECT_EQ(lastDoneCount(from, id), 0) << recorder->dump();
    // The save path is the user's until a run is done.
    if (planted()) {
      EXPECT_EQ(testkit::readFile(target), kUsersFile);
    }
  }
  awaitOneEnd(from, id, runs[2]);
  if (HasFatalFailure()) return;
  EXPECT_EQ(lastDoneCount(from, id), 1) << recorder->dump();
  testkit::expectWholeResult(kind(), target);
  // Nothing of any run is left beside the result.
  EXPECT_TRUE(testkit::waitFor([&] { return testkit::lockIsFree(target); }, 30s));
  EXPECT_EQ(testkit::entriesUnder(folder), std::vector<std::string>{kind().target});
}

INSTANTIATE_TEST_SUITE_P(Sweep, RunAgainSweepTest, ::testing::ValuesIn(sweepCases()),
                         sweepCaseName);

}  // namespace
