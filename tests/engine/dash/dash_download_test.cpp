// downloadFile with the DASH flag end to end against the loopback server,
// with self-contained MP4 pieces made by ffmpeg: video and audio joined, an
// MP3 download, a dynamic manifest, and the failures that must end in one
// report.
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <future>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "core/fetchengine.h"
#include "engine/engine_download_test.h"
#include "download/list_fetch_deadline.h"
#include "download/piece_limits.h"
#include "media/engine_codes.h"
#include "support/callback_recorder.h"
#include "support/dash_fixtures.h"
#include "support/failing_fs.h"
#include "support/http_server.h"
#include "support/media_fixtures.h"
#include "support/run_program.h"
#include "support/small_tmpfs.h"
#include "support/stall_cases.h"
#include "support/temp_dir.h"
#include "support/wait_for.h"
#include <ostream>

#if !defined(LAST_STAGE_DRIVER) || !defined(DASH_DRIVER)
#error "LAST_STAGE_DRIVER and DASH_DRIVER must name the programs the kill test runs"
#endif

namespace {

constexpr int kDashVideo = 2 | 8;
constexpr int kDashAudio = 1 | 8;
constexpr int kVideoPieces = testkit::kDashVideoPieces;
constexpr int kAudioPieces = testkit::kDashAudioPieces;

std::string pieceFolder() { return testkit::dashPieceFolder(); }

// The test name of a case of a table: the case's own name.
template <class Case>
std::string caseName(const ::testing::TestParamInfo<Case>& info) {
  return info.param.name;
}

using ManifestShape = testkit::DashManifestShape;

std::string manifest(const ManifestShape& shape) { return testkit::dashManifest(shape); }

class DashDownloadTest : public testkit::EngineDownloadTest {
 protected:
  void SetUp() override {
    EngineDownloadTest::SetUp();
    testkit::serveDashPieces(server, "/m/");
  }

  int download(const std::string& link, const std::string& path, int flags = kDashVideo,
               int quality = 120) {
    return downloadFile(link.c_str(), path.c_str(), 1, flags, quality, "");
  }

  static bool isStartCode(int64_t code) {
    return code == 200 || code == 206 || code == 10200 || code == 10206;
  }

  bool waitForEnd(int id, std::chrono::milliseconds deadline = 60s) {
    return recorder->waitForEvent(testkit::isDownloadEnd(id, {200, 206, 10200, 10206}), deadline).has_value();
  }

  std::vector<int64_t> failures(int id) {
    std::vector<int64_t> codes;
    for (auto c : beginCodes(id)) {
      if (!isStartCode(c)) codes.push_back(c);
    }
    return codes;
  }
  // The end report, and nothing after it for a moment.
  void expectOneEnd(int id, std::chrono::milliseconds deadline = 60s) {
    ASSERT_TRUE(waitForEnd(id, deadline)) << recorder->dump();
    EXPECT_FALSE(recorder->waitFor(
        [id](const CallbackRecorder::Events& all) {
          size_t ends = 0;
          for (const auto& e : all) {
            if (e.id != id) continue;
            ends += (e.kind == CallbackKind::DownloadDone && e.arg(0) == -1) ||
                    (e.kind == CallbackKind::DownloadBegin && !isStartCode(e.arg(0)));
          }
          return ends > 1;
        },
        300ms))
        << recorder->dump();
  }
};

// The file holds the 3 s of video and the 2 s of audio of the pieces.
void expectWholeMovie(const std::string& path) {
  const auto probe = testkit::probeMedia(path);
  ASSERT_TRUE(probe.opened);
  ASSERT_EQ(probe.count("video"), 1);
  ASSERT_EQ(probe.count("audio"), 1);
  EXPECT_NEAR(probe.first("video")->duration, 3.0, 0.2);
  EXPECT_NEAR(probe.first("audio")->duration, 2.0, 0.2);
}

std::vector<std::string> entries(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& e : fs::recursive_directory_iterator(folder)) {
    names.push_back(e.path().lexically_relative(folder).string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Whether folder holds these names and nothing else; asked while a
// clean-up may still be removing what is listed.
bool holdsOnly(const std::string& folder, const std::vector<std::string>& names) {
  try {
    return entries(folder) == names;
  } catch (const fs::filesystem_error&) {
    return false;
  }
}

TEST_F(DashDownloadTest, VideoAndAudioAreJoined) {
  server.serve("/m/index.mpd", manifest({}));
  // Pieces with validators: their records keep one beside them.
  FaultPlan tagged;
  tagged.etag = "\"v1\"";
  for (int i = 0; i < kVideoPieces; ++i) server.setFaults("/m/v/v" + std::to_string(i) + ".mp4", tagged);
  for (int i = 0; i < kAudioPieces; ++i) server.setFaults("/m/a/a" + std::to_string(i) + ".mp4", tagged);
  const std::string target = dir.file("movie.mp4");
  const int id = download(server.url("/m/index.mpd"), target);
  expectOneEnd(id);
  EXPECT_EQ(doneCount(id), 1u) << recorder->dump();
  EXPECT_TRUE(failures(id).empty()) << recorder->dump();
  // Queued twice: by the scheduler before downloadFile returns, on its
  // caller's thread, and by the task as it starts on its own.
  const auto states = recorder->events(CallbackKind::DownloadOperateState, id);
  ASSERT_EQ(states.size(), 2u) << recorder->dump();
  EXPECT_EQ(states[0].arg(0), 8);
  EXPECT_EQ(states[1].arg(0), 8);
  EXPECT_EQ(states[0].thread, std::this_thread::get_id());
  EXPECT_NE(states[1].thread, std::this_thread::get_id());
  const auto codes = beginCodes(id);
  ASSERT_FALSE(codes.empty());
  EXPECT_EQ(codes.back(), 200);
  EXPECT_EQ(requestsUnder("/m/big/") + requestsUnder("/m/dub/"), 0u) << "only the chosen ones";

  expectWholeMovie(target);
  EXPECT_FALSE(fs::exists(dir.file("movie.m4a")));
  EXPECT_FALSE(fs::exists(dir.file("movie.mp4.parts"))) << "the piece folder is gone";
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"movie.mp4"});
}

// A piece whose server accepts and never answers (its size probe hangs),
// or trickles a byte a second: each attempt ends at the stall limit
// (shortened here), and after the usual attempts the failure is reported
// once.
class DashStallTest : public DashDownloadTest, public ::testing::WithParamInterface<testkit::StallCase> {};

TEST_P(DashStallTest, StalledPieceFailsOnce) {
  download::setPieceStallSeconds(1);
  server.serve("/m/index.mpd", manifest({}));
  const FaultPlan plan = testkit::stallPlan(GetParam());
  server.setFaults("/m/v/v1.mp4", plan);
  const int id = download(server.url("/m/index.mpd"), dir.file("movie.mp4"));
  expectOneEnd(id);
  EXPECT_EQ(failures(id), std::vector<int64_t>{CURLE_OPERATION_TIMEDOUT}) << recorder->dump();
  EXPECT_EQ(doneCount(id), 0u);
  size_t heads = 0, gets = 0;
  for (const auto& r : server.requests()) {
    if (r.path != "/m/v/v1.mp4") continue;
    (r.method == "HEAD" ? heads : gets) += 1;
  }
  if (GetParam().neverAnswers) {
    EXPECT_EQ(heads, 10u) << "five probes of two tries";
    EXPECT_EQ(gets, 0u);
  } else {
    EXPECT_GE(gets, 8u) << "the usual attempts";
  }
  download::setPieceStallSeconds(0);
}

INSTANTIATE_TEST_SUITE_P(Servers, DashStallTest, ::testing::ValuesIn(testkit::kStallCases),
                         testkit::stallCaseName);

// A manifest server that takes the request and never answers, or trickles:
// the fetch, its attempts together, ends at its deadline (shortened here)
// and the download fails once with libcurl's time-out code.
class DashSilentManifestTest : public DashDownloadTest,
                               public ::testing::WithParamInterface<testkit::StallCase> {};

TEST_P(DashSilentManifestTest, ManifestFetchFailsOnceAtItsDeadline) {
  download::setListFetchSeconds(1);
  server.serve("/m/index.mpd", manifest({}));
  server.setFaults("/m/index.mpd", testkit::stallPlan(GetParam()));
  const int id = download(server.url("/m/index.mpd"), dir.file("movie.mp4"));
  expectOneEnd(id);
  EXPECT_EQ(failures(id), std::vector<int64_t>{CURLE_OPERATION_TIMEDOUT}) << recorder->dump();
  EXPECT_EQ(doneCount(id), 0u);
  EXPECT_EQ(requestsUnder("/m/v/") + requestsUnder("/m/a/"), 0u);
  download::setListFetchSeconds(0);
}

INSTANTIATE_TEST_SUITE_P(Servers, DashSilentManifestTest,
                         ::testing::ValuesIn(testkit::kStallCases), testkit::stallCaseName);

TEST_F(DashDownloadTest, CancelStopsThePiecesAndLeavesNothingBehind) {
  server.serve("/m/index.mpd", manifest({}));
  FaultPlan hang;
  hang.stallBeforeHead = true;
  hang.stallFor = 60s;
  server.setFaults("/m/v/v1.mp4", hang);
  const int id = download(server.url("/m/index.mpd"), dir.file("movie.mp4"));
  ASSERT_TRUE(testkit::waitFor([&] { return requestsUnder("/m/v/v1.mp4") >= 1; }, 30s))
      << [&] {
           std::string s;
           for (const auto& r : server.requests()) s += r.method + " " + r.path + "\n";
           return s;
         }();
  cancelDownoad(id);
  EXPECT_EQ(recorder->count(testkit::isEvent(CallbackKind::DownloadOperateState, id, 4)), 1u);
  EXPECT_TRUE(testkit::waitFor([&] { return fs::is_empty(dir.path()); }, 30s))
      << ::testing::PrintToString(entries(dir.path()));
  EXPECT_FALSE(waitForEnd(id, 1s)) << "no done and no failure after a cancel\n" << recorder->dump();
  EXPECT_EQ(requestsUnder("/m/v/v2.mp4") + requestsUnder("/m/a/"), 0u) << "no later piece starts";
}

// A cancel that comes in the last stage ends the download one way or the
// other: while the pieces are converted or joined, the cancel is reported
// and nothing is left of the download; once the done is being said, the
// cancel changes nothing and the whole file stays. Never a cancel report
// with a file left at the target, nor a done without one. The download's
// own thread is held where it reports, so the cancel lands in the stage the
// case names.
enum class CancelPoint { DuringTheJob, AtTheDone };

struct LastStageCase {
  const char* name;
  int flags;
  const char* target;
  int quality;  // 128 picks no video: an audio download fetches none
  CancelPoint point;
};

void PrintTo(const LastStageCase& c, std::ostream* os) { *os << c.name; }

class DashLastStageCancelTest : public DashDownloadTest,
                                public ::testing::WithParamInterface<LastStageCase> {};

TEST_P(DashLastStageCancelTest, CancelEndsTheDownloadOneWay) {
  const auto& c = GetParam();
  server.serve("/m/index.mpd", manifest({}));
  const std::string target = dir.file(c.target);
  const testkit::CallbackRecorder::Match held =
      c.point == CancelPoint::DuringTheJob
          ? testkit::CallbackRecorder::Match(
                [](const CallbackEvent& e) { return e.kind == CallbackKind::ConvertProgress; })
          : testkit::CallbackRecorder::Match([](const CallbackEvent& e) {
              return e.kind == CallbackKind::DownloadDone && e.arg(0) == -1;
            });
  recorder->closeGate(held);
  const int id = download(server.url("/m/index.mpd"), target, c.flags, c.quality);
  const bool reached = recorder->waitForEvent(held, 60s).has_value();
  // The caller of the cancel never waits for the download's own thread.
  auto cancelled = std::async(std::launch::async, [id] { cancelDownoad(id); });
  const bool returned = cancelled.wait_for(10s) == std::future_status::ready;
  recorder->openGate();
  cancelled.wait();
  ASSERT_TRUE(reached) << recorder->dump();
  EXPECT_TRUE(returned) << "the cancel waited for the download's thread";
  const size_t cancelReports =
      recorder->count(testkit::isEvent(CallbackKind::DownloadOperateState, id, 4));
  if (c.point == CancelPoint::DuringTheJob) {
    EXPECT_EQ(cancelReports, 1u) << recorder->dump();
    EXPECT_TRUE(testkit::waitFor([&] { return fs::is_empty(dir.path()); }, 30s))
        << ::testing::PrintToString(entries(dir.path()));
    EXPECT_FALSE(waitForEnd(id, 1s)) << "no done and no failure after a cancel\n"
                                     << recorder->dump();
    // The job stopped where it was held: it reported no progress after.
    EXPECT_EQ(recorder->events(CallbackKind::ConvertProgress, id).size(), 1u) << recorder->dump();
  } else {
    EXPECT_EQ(cancelReports, 0u) << "a cancel after the done\n" << recorder->dump();
    expectOneEnd(id);
    EXPECT_EQ(doneCount(id), 1u) << recorder->dump();
    EXPECT_TRUE(failures(id).empty()) << recorder->dump();
    const auto probe = testkit::probeMedia(target);
    ASSERT_TRUE(probe.opened);
    EXPECT_EQ(probe.count("audio"), 1);
    EXPECT_EQ(probe.count("video"), (c.flags & 2) != 0 ? 1 : 0);
    EXPECT_EQ(entries(dir.path()), std::vector<std::string>{c.target});
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DashLastStageCancelTest,
    ::testing::Values(
        LastStageCase{"DuringTheVideoJoin", kDashVideo, "movie.mp4", 120,
                      CancelPoint::DuringTheJob},
        LastStageCase{"DuringTheMp3Conversion", kDashAudio, "song.mp3", 128,
                      CancelPoint::DuringTheJob},
        LastStageCase{"AtTheVideoDone", kDashVideo, "movie.mp4", 120, CancelPoint::AtTheDone},
        LastStageCase{"AtTheMp3Done", kDashAudio, "song.mp3", 128, CancelPoint::AtTheDone}),
    caseName<LastStageCase>);

// A cancel that lands while the finished result is being put at the save
// path, or just before the download decides it is done. The FUSE layer
// holds one rename until the cancel has returned: the one onto the save
// path (the download was done before the cancel: the cancel changes
// nothing, the whole result replaces the user's file and done is said), or
// one of the last stage's own inside the working folder (the cancel came
// first: nothing of the download ever takes the save path, the user's file
// stays). Either way nothing of the download is left but a done result.
struct PlacingCancelCase {
  const char* name;
  int flags;
  const char* target;
  int quality;
  // The path from the disk's root of the rename that is held.
  const char* heldRename;
  bool doneFirst;
};

void PrintTo(const PlacingCancelCase& c, std::ostream* os) { *os << c.name; }

class DashPlacingCancelTest : public DashDownloadTest,
                              public ::testing::WithParamInterface<PlacingCancelCase> {};

TEST_P(DashPlacingCancelTest, TheUsersFileGoesOnlyForADoneResult) {
  const auto& c = GetParam();
  const std::string held = c.heldRename;
  testkit::FailingFs disk({"rename:" + held + ":hold:1"});
  if (!disk.problem().empty()) GTEST_SKIP() << disk.problem();
  server.serve("/m/index.mpd", manifest({}));
  const std::string target = disk.file(c.target);
  testkit::writeFile(target, "mine");
  const int id = download(server.url("/m/index.mpd"), target, c.flags, c.quality);
  const std::string heldName = fs::path(held).filename();
  ASSERT_TRUE(testkit::waitFor([&] { return disk.held("rename", heldName); }, 60s))
      << recorder->dump();
  // The caller of the cancel waits for neither the rename nor a sync.
  auto cancelled = std::async(std::launch::async, [id] { cancelDownoad(id); });
  const bool returned = cancelled.wait_for(10s) == std::future_status::ready;
  disk.release();
  cancelled.wait();
  EXPECT_TRUE(returned) << "the cancel waited for the disk";
  const size_t cancelReports =
      recorder->count(testkit::isEvent(CallbackKind::DownloadOperateState, id, 4));
  // Once the run's clean-up is over only the save path is left: no working
  // folder and no lock.
  EXPECT_TRUE(testkit::waitFor([&] { return holdsOnly(disk.path(), {c.target}); }, 60s))
      << ::testing::PrintToString(entries(disk.path()));
  if (c.doneFirst) {
    EXPECT_EQ(cancelReports, 0u) << "a cancel after the download was done\n" << recorder->dump();
    expectOneEnd(id, 30s);
    EXPECT_EQ(doneCount(id), 1u) << recorder->dump();
    EXPECT_TRUE(failures(id).empty()) << recorder->dump();
    const auto probe = testkit::probeMedia(target);
    ASSERT_TRUE(probe.opened) << "no result at the save path";
    ASSERT_NE(probe.first("audio"), nullptr);
    if ((c.flags & 2) != 0) {
      expectWholeMovie(target);
    } else {
      EXPECT_EQ(probe.first("audio")->codec, "mp3");
      EXPECT_NEAR(probe.first("audio")->duration, 2.0, 0.2);
    }
  } else {
    EXPECT_EQ(cancelReports, 1u) << recorder->dump();
    EXPECT_FALSE(waitForEnd(id, 1s)) << "no done and no failure after a cancel\n"
                                     << recorder->dump();
    EXPECT_EQ(testkit::readFile(target), "mine") << "the user's file was replaced";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DashPlacingCancelTest,
    ::testing::Values(
        PlacingCancelCase{"VideoCancelledWhileItsResultIsPlaced", kDashVideo, "movie.mp4", 120,
                          "/movie.mp4", true},
        PlacingCancelCase{"Mp3CancelledWhileItsResultIsPlaced", kDashAudio, "song.mp3", 128,
                          "/song.mp3", true},
        PlacingCancelCase{"VideoCancelledAsTheJoinEnds", kDashVideo, "movie.mp4", 120,
                          "/movie.mp4.parts/joined.mp4", false},
        PlacingCancelCase{"Mp3CancelledAsItsAudioIsMerged", kDashAudio, "song.mp3", 128,
                          "/song.mp3.parts/audio.m4a", false}),
    caseName<PlacingCancelCase>);

// A download that fails leaves nothing behind: no merged audio beside the
// target, no half-written result at it and no piece folder, whatever stage
// it failed in.
struct LeftoverCase {
  const char* name;
  int quality = 120;
  bool videoPieceIsNoMedia = false;
  bool smallDisk = false;  // room for the pieces, not for the merged files too
  int64_t failure = 0;     // the failure's code; 0: any
};

void PrintTo(const LeftoverCase& c, std::ostream* os) { *os << c.name; }

class DashLeftoverTest : public DashDownloadTest, public ::testing::WithParamInterface<LeftoverCase> {};

TEST_P(DashLeftoverTest, AFailedDownloadLeavesNothing) {
  const auto& c = GetParam();
  if (c.videoPieceIsNoMedia) server.serve("/m/v/v1.mp4", std::string(40000, 'x'));
  server.serve("/m/index.mpd", manifest({}));
  std::uint64_t pieces = 0;
  for (const auto& r : {"/v0", "/v1", "/v2"}) pieces += fs::file_size(pieceFolder() + r + ".mp4");
  for (const auto& r : {"/a0", "/a1"}) pieces += fs::file_size(pieceFolder() + r + ".mp4");
  testkit::SmallTmpfs disk(((pieces * 3 / 2) / 4096 + 1) * 4096);
  if (c.smallDisk && !disk.mounted()) GTEST_SKIP() << disk.problem();
  const std::string folder = c.smallDisk ? disk.path() : dir.path().string();
  const int id = download(server.url("/m/index.mpd"), folder + "/out.mp4", kDashVideo, c.quality);
  ASSERT_TRUE(waitForEnd(id)) << recorder->dump();
  EXPECT_EQ(doneCount(id), 0u) << recorder->dump();
  EXPECT_EQ(failures(id).size(), 1u) << recorder->dump();
  if (c.failure != 0) {
    EXPECT_EQ(failures(id), std::vector<int64_t>{c.failure}) << recorder->dump();
  }
  EXPECT_TRUE(testkit::waitFor([&] { return fs::is_empty(folder); }, 30s))
      << ::testing::PrintToString(entries(folder));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DashLeftoverTest,
    ::testing::Values(LeftoverCase{"NoVideoAtTheHeight", 480},
                      LeftoverCase{"AVideoPieceIsNoMedia", 120, true},
                      LeftoverCase{"DiskFullWhileMerging", 120, false, true, CURLE_WRITE_ERROR}),
    caseName<LeftoverCase>);

// An MP3 download whose conversion meets a disk that refuses it (the FUSE
// layer fails its writes with a disk error or a full disk, or the rename
// that gives the converted file the merged audio's name) fails once with a
// write failure (23), a user's file at the save path stays as it was, and
// nothing of the download is left: no working folder, no lock. So does a
// video whose join converts its audio first, when that conversion's
// writes fail (every one, or only the first).
struct ConversionFaultCase {
  const char* name;
  std::vector<std::string> rules;
  int flags = kDashAudio;
  int quality = 128;
  const char* target = "song.mp3";
};

void PrintTo(const ConversionFaultCase& c, std::ostream* os) { *os << c.name; }

class DashConversionFaultTest : public DashDownloadTest,
                                public ::testing::WithParamInterface<ConversionFaultCase> {};

TEST_P(DashConversionFaultTest, FailsOnceAndLeavesTheUsersFile) {
  testkit::FailingFs disk(GetParam().rules);
  if (!disk.problem().empty()) GTEST_SKIP() << disk.problem();
  server.serve("/m/index.mpd", manifest({}));
  const ConversionFaultCase& c = GetParam();
  const std::string target = disk.file(c.target);
  const std::string mine = "the user's own file\n";
  testkit::writeFile(target, mine);
  const int id = download(server.url("/m/index.mpd"), target, c.flags, c.quality);
  expectOneEnd(id);
  EXPECT_EQ(doneCount(id), 0u) << recorder->dump();
  EXPECT_EQ(failures(id), std::vector<int64_t>{CURLE_WRITE_ERROR}) << recorder->dump();
  EXPECT_TRUE(testkit::waitFor([&] { return holdsOnly(disk.path(), {c.target}); }, 30s))
      << ::testing::PrintToString(entries(disk.path()));
  // Compared whole, but not printed: what replaced it is media.
  const std::string there = testkit::readFile(target);
  EXPECT_TRUE(there == mine) << "the user's file was replaced: " << there.size()
                             << " bytes at the save path";
  // The fault met the conversion.
  bool refused = false;
  for (const auto& call : disk.calls()) refused = refused || call.outcome != "ok";
  EXPECT_TRUE(refused) << "no call of the conversion was refused";
}

INSTANTIATE_TEST_SUITE_P(
    Faults, DashConversionFaultTest,
    ::testing::Values(
        ConversionFaultCase{"WritesFailWithEIO", {"write:audio.m4a.conv-*:EIO"}},
        ConversionFaultCase{"WritesFailForWantOfSpace", {"write:audio.m4a.conv-*:ENOSPC"}},
        ConversionFaultCase{"RenameFailsForWantOfSpace",
                            {"rename:audio.m4a.conv-*>audio.m4a:ENOSPC"}},
        ConversionFaultCase{"JoinsConversionWritesFailWithEIO", {"write:audio.m4a.conv-*:EIO"},
                            kDashVideo, 120, "movie.mp4"},
        ConversionFaultCase{"JoinsConversionWriteFailsOnceWithEIO",
                            {"write:audio.m4a.conv-*:EIO:1"}, kDashVideo, 120, "movie.mp4"},
        ConversionFaultCase{"JoinsConversionWriteFailsOnceForWantOfSpace",
                            {"write:audio.m4a.conv-*:ENOSPC:1"}, kDashVideo, 120, "movie.mp4"}),
    caseName<ConversionFaultCase>);

// Audio that was fetched is part of a video download: when it cannot be
// merged or its merged file cannot take its name, the download fails once
// and nothing is left at the target, never a done with the video alone.
struct LostAudioCase {
  const char* name;
  bool audioPieceIsNoMedia = false;
  // "audio.m4a" in the working folder is a folder of someone else's
  bool mergedAudioNameIsAFolder = false;
  // A piece that is no media fails the post-processing; a name in the
  // working folder that is not the engine's, as a file it cannot open.
  int64_t failure = kPostProcessingFailed;
};

void PrintTo(const LostAudioCase& c, std::ostream* os) { *os << c.name; }

class DashLostAudioTest : public DashDownloadTest,
                          public ::testing::WithParamInterface<LostAudioCase> {};

TEST_P(DashLostAudioTest, VideoDownloadFailsWithoutItsAudio) {
  const auto& c = GetParam();
  if (c.audioPieceIsNoMedia) server.serve("/m/a/a1.mp4", std::string(40000, 'x'));
  server.serve("/m/index.mpd", manifest({}));
  const std::string target = dir.file("out.mp4");
  std::vector<std::string> before;
  if (c.mergedAudioNameIsAFolder) {
    fs::create_directories(target + ".parts/audio.m4a");
    testkit::writeFile(target + ".parts/audio.m4a/notes.txt", "not the engine's");
    before = entries(dir.path());
  }
  const int id = download(server.url("/m/index.mpd"), target);
  expectOneEnd(id);
  EXPECT_EQ(doneCount(id), 0u) << recorder->dump();
  EXPECT_EQ(failures(id), std::vector<int64_t>{c.failure}) << recorder->dump();
  EXPECT_FALSE(fs::exists(target)) << ::testing::PrintToString(entries(dir.path()));
  // Only what was there before stays.
  EXPECT_TRUE(testkit::waitFor([&] { return holdsOnly(dir.path(), before); }, 30s))
      << ::testing::PrintToString(entries(dir.path()));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DashLostAudioTest,
    ::testing::Values(LostAudioCase{"AudioPieceIsNoMedia", true, false},
                      LostAudioCase{"MergedAudioCannotTakeItsName", false, true,
                                    kTargetFileNotOpened}),
    caseName<LostAudioCase>);

bool hasEntryStarting(const fs::path& folder, const std::string& prefix) {
  for (const auto& name : entries(folder)) {
    if (name.rfind(prefix, 0) == 0) return true;
  }
  return false;
}

// A process killed while the join's working file is there leaves nothing
// at the target, only its working folder and its lock, and the next run on
// the same target takes them over: it is done with both streams and leaves
// none of the killed run's files behind.
TEST_F(DashDownloadTest, KilledDuringTheJoinTheRerunEndsWithTheWholeFileAlone) {
  server.serve("/m/index.mpd", manifest({}));
  const std::string target = dir.file("x.mp4");
  testkit::TempDir marks;
  const std::string held = marks.file("held");
  const std::string manifestUrl = server.url("/m/index.mpd");
  // A video download of 120 lines, with its audio.
  const pid_t first = testkit::startProgram({LAST_STAGE_DRIVER, manifestUrl, target, "10", "120", held});
  ASSERT_GT(first, 0);
  const bool reached = testkit::waitFor([&] { return fs::exists(held); }, 60s);
  ASSERT_EQ(::kill(first, SIGKILL), 0);
  EXPECT_EQ(testkit::waitProgram(first), 128 + SIGKILL);
  ASSERT_TRUE(reached) << "the join never began";
  const auto killedRun = entries(dir.path());
  EXPECT_TRUE(hasEntryStarting(dir.path(), "x.mp4.parts/joined.mp4.join-"))
      << ::testing::PrintToString(killedRun);
  EXPECT_TRUE(fs::exists(target + ".lock")) << ::testing::PrintToString(killedRun);
  for (const auto& name : killedRun) {
    EXPECT_TRUE(name == "x.mp4.lock" || name.rfind("x.mp4.parts", 0) == 0)
        << name << " beside the target";
  }
  EXPECT_FALSE(fs::exists(target)) << "something at the target before the join ended\n"
                                   << ::testing::PrintToString(killedRun);

  // The same download again, run to its end.
  ASSERT_EQ(testkit::runProgram({DASH_DRIVER, "pieces", manifestUrl, target}), 0);
  expectWholeMovie(target);
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"x.mp4"});
}

// A run removes the working files an earlier run on its target left in the
// target's working folder, and only those: other names, other lengths of
// the made part, a folder or a link under a working name all stay there.
// The same names beside the target are the user's: none goes.
TEST_F(DashDownloadTest, ARunRemovesOnlyItsTargetsWorkingFiles) {
  server.serve("/m/index.mpd", manifest({}));
  const std::vector<std::string> leftovers = {
      "joined.mp4", "video.mp4", "audio.m4a", "audio.m4a.aac", "joined.mp4.join-a1B2c3.mp4",
      "audio.m4a.conv-XyZ789.aac", "audio.m4a.conv-000000.mp3"};
  const std::vector<std::string> others = {
      "t.mp4.join-a1B2c3.mp4",      "joined.mp4.join-a1B2c.mp4", "joined.mp4.join-a1B2c3d.mp4",
      "joined.mp4.join-a1B2c-.mp4", "audio.m4a.conv-XyZ789.wav", "video.mp4.old",
      "audio.m4a.m4a",              "t.mp4",                     "t.mp4.video.mp4",
      "notes.txt"};
  const std::string parts = "t.mp4.parts/";
  fs::create_directory(dir.file(parts));
  std::vector<std::string> kept = {"t.mp4", "t.mp4.parts"};
  for (const auto& name : leftovers) {
    testkit::writeFile(dir.file(parts + name), "left by a killed run");
    testkit::writeFile(dir.file(name), "the user's");
    kept.push_back(name);
  }
  for (const auto& name : others) {
    testkit::writeFile(dir.file(parts + name), "not this run's");
    if (name != "t.mp4") {
      testkit::writeFile(dir.file(name), "the user's");
      kept.push_back(name);
    }
    kept.push_back(parts + name);
  }
  // A folder and a link under working names are not files the engine made.
  fs::create_directory(dir.file(parts + "joined.mp4.join-Folder.mp4"));
  fs::create_symlink(dir.file("notes.txt"), dir.file(parts + "audio.m4a.conv-Linked.aac"));
  kept.insert(kept.end(),
              {parts + "joined.mp4.join-Folder.mp4", parts + "audio.m4a.conv-Linked.aac"});
  std::sort(kept.begin(), kept.end());

  const int id = download(server.url("/m/index.mpd"), dir.file("t.mp4"));
  expectOneEnd(id);
  EXPECT_EQ(doneCount(id), 1u) << recorder->dump();
  EXPECT_EQ(entries(dir.path()), kept);
  for (const auto& name : others) {
    EXPECT_EQ(testkit::readFile(dir.file(parts + name)), "not this run's") << name;
    if (name != "t.mp4") {
      EXPECT_EQ(testkit::readFile(dir.file(name)), "the user's") << name;
    }
  }
  for (const auto& name : leftovers) {
    EXPECT_EQ(testkit::readFile(dir.file(name)), "the user's") << name;
  }
  expectWholeMovie(dir.file("t.mp4"));
}

// What a file holds, or a word that says it is not there.
std::string contentOf(const std::string& path) {
  std::error_code ec;
  if (!fs::is_regular_file(fs::symlink_status(path, ec))) return "(no plain file)";
  return testkit::readFile(path);
}

// The files beside a target are the user's, whatever their names: a run
// makes its working files in the target's working folder, and neither its
// start, its end nor its failure writes or removes anything beside the
// target but the result.
struct BesideCase {
  const char* name;
  int flags;
  const char* target;
  int quality;  // 128 picks no video: an audio download fetches none
  std::vector<std::string> userFiles;
  bool manifestAnswers = true;  // false: the manifest answers 404
  // Made first by a finished audio download to this name.
  const char* earlierSong = nullptr;
};

void PrintTo(const BesideCase& c, std::ostream* os) { *os << c.name; }

class DashBesideTheTargetTest : public DashDownloadTest,
                                public ::testing::WithParamInterface<BesideCase> {};

TEST_P(DashBesideTheTargetTest, FilesBesideTheTargetStayAsTheyWere) {
  const auto& c = GetParam();
  server.serve("/m/index.mpd", manifest({}));
  std::map<std::string, std::string> kept;
  if (c.earlierSong) {
    const int song = download(server.url("/m/index.mpd"), dir.file(c.earlierSong), kDashAudio, 128);
    expectOneEnd(song);
    ASSERT_EQ(doneCount(song), 1u) << recorder->dump();
    kept[c.earlierSong] = contentOf(dir.file(c.earlierSong));
  }
  for (const auto& name : c.userFiles) {
    kept[name] = "the user's own " + name;
    testkit::writeFile(dir.file(name), kept[name]);
  }
  const std::string target = dir.file(c.target);
  const int id = download(server.url(c.manifestAnswers ? "/m/index.mpd" : "/m/gone.mpd"), target,
                          c.flags, c.quality);
  expectOneEnd(id);
  std::vector<std::string> want;
  for (const auto& file : kept) want.push_back(file.first);
  if (c.manifestAnswers) {
    EXPECT_EQ(doneCount(id), 1u) << recorder->dump();
    want.push_back(c.target);
    const auto probe = testkit::probeMedia(target);
    ASSERT_TRUE(probe.opened);
    EXPECT_EQ(probe.count("audio"), 1);
    EXPECT_EQ(probe.count("video"), (c.flags & 2) != 0 ? 1 : 0);
  } else {
    EXPECT_EQ(failures(id), std::vector<int64_t>{404}) << recorder->dump();
  }
  std::sort(want.begin(), want.end());
  EXPECT_TRUE(testkit::waitFor([&] { return holdsOnly(dir.path(), want); }, 30s))
      << ::testing::PrintToString(entries(dir.path()));
  for (const auto& file : kept) EXPECT_EQ(contentOf(dir.file(file.first)), file.second) << file.first;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DashBesideTheTargetTest,
    ::testing::Values(
        BesideCase{"AFinishedSongBesideAVideo", kDashVideo, "song", 120, {}, true, "song.m4a"},
        BesideCase{"StreamNamesBesideAVideo", kDashVideo, "clip", 120,
                   {"clip.m4a", "clip.video.mp4", "clip.m4a.aac"}},
        BesideCase{"StreamNamesBesideAVideoWhoseManifestIsGone", kDashVideo, "clip", 120,
                   {"clip.m4a", "clip.video.mp4", "clip.m4a.aac"}, false},
        BesideCase{"JoinAndConversionNamesBesideAVideo", kDashVideo, "S.mp4", 120,
                   {"S.mp4.join-abcdef.mp4", "S.mp4.m4a.conv-Qw3rty.mp3",
                    "S.mp4.m4a.conv-Qw3rty.aac"}},
        BesideCase{"StreamAndConversionNamesBesideASong", kDashAudio, "song.mp3", 128,
                   {"song.mp3.m4a", "song.mp3.m4a.aac", "song.mp3.m4a.conv-Qw3rty.mp3"}},
        BesideCase{"WorkingFolderNamesBesideAVideo", kDashVideo, "S.mp4", 120,
                   {"video.mp4", "audio.m4a", "audio.m4a.aac", "joined.mp4",
                    "joined.mp4.join-abcdef.mp4", "audio.m4a.conv-Qw3rty.aac"}}),
    caseName<BesideCase>);

// A link at a name a run works under, beside the target or in its working
// folder, is never written through: what it leads to stays as it was (or
// stays missing), and the link stays. Beside the target the names are not
// the run's any more; in the working folder the run refuses to go on, as
// with a file it cannot open (98).
struct PlantedLinkCase {
  const char* name;
  const char* at;  // from the test folder; "s.mp4.parts/..." is in the working folder
  bool dangling;   // the link leads to no file
  int64_t failure; // 0: the download is done
};

void PrintTo(const PlantedLinkCase& c, std::ostream* os) { *os << c.name; }

class DashPlantedLinkTest : public DashDownloadTest,
                            public ::testing::WithParamInterface<PlantedLinkCase> {};

TEST_P(DashPlantedLinkTest, NoLinkAtAWorkingNameIsFollowed) {
  const auto& c = GetParam();
  server.serve("/m/index.mpd", manifest({}));
  testkit::TempDir elsewhere;
  const std::string led = elsewhere.file(c.dangling ? "not-there.mp4" : "keep.mp4");
  const std::string text = "the user's own file";
  if (!c.dangling) testkit::writeFile(led, text);
  const fs::path link = dir.path() / c.at;
  fs::create_directories(link.parent_path());
  fs::create_symlink(led, link);
  std::vector<std::string> want = entries(dir.path());

  const std::string target = dir.file("s.mp4");
  const int id = download(server.url("/m/index.mpd"), target);
  expectOneEnd(id);
  if (c.failure == 0) {
    EXPECT_EQ(doneCount(id), 1u) << recorder->dump();
    expectWholeMovie(target);
    want.push_back("s.mp4");
  } else {
    EXPECT_EQ(failures(id), std::vector<int64_t>{c.failure}) << recorder->dump();
    EXPECT_FALSE(fs::exists(fs::symlink_status(target)));
  }
  std::sort(want.begin(), want.end());
  EXPECT_TRUE(testkit::waitFor([&] { return holdsOnly(dir.path(), want); }, 30s))
      << ::testing::PrintToString(entries(dir.path()));
  ASSERT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(fs::read_symlink(link), led);
  EXPECT_EQ(entries(elsewhere.path()),
            c.dangling ? std::vector<std::string>{} : std::vector<std::string>{"keep.mp4"});
  EXPECT_EQ(contentOf(led), c.dangling ? "(no plain file)" : text);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DashPlantedLinkTest,
    ::testing::Values(
        PlantedLinkCase{"MergedVideoBesideTheTarget", "s.mp4.video.mp4", false, 0},
        PlantedLinkCase{"MergedAudioBesideTheTarget", "s.mp4.m4a.aac", false, 0},
        PlantedLinkCase{"DanglingMergedVideoBesideTheTarget", "s.mp4.video.mp4", true, 0},
        PlantedLinkCase{"DanglingMergedAudioBesideTheTarget", "s.mp4.m4a.aac", true, 0},
        PlantedLinkCase{"MergedVideoInTheWorkingFolder", "s.mp4.parts/video.mp4", false,
                        kTargetFileNotOpened},
        PlantedLinkCase{"MergedAudioInTheWorkingFolder", "s.mp4.parts/audio.m4a.aac", false,
                        kTargetFileNotOpened},
        PlantedLinkCase{"RenamedAudioInTheWorkingFolder", "s.mp4.parts/audio.m4a", false,
                        kTargetFileNotOpened},
        PlantedLinkCase{"JoinedResultInTheWorkingFolder", "s.mp4.parts/joined.mp4", false,
                        kTargetFileNotOpened},
        PlantedLinkCase{"DanglingMergedVideoInTheWorkingFolder", "s.mp4.parts/video.mp4", true,
                        kTargetFileNotOpened}),
    caseName<PlantedLinkCase>);

// While a run holds a target, in this process or in another, a second run
// on it is refused with kTargetInUse before it asks for anything, and the
// first one ends as if it had been alone. A killed run's lock is taken over
// by the next run.
struct InUseCase {
  const char* name;
  bool otherProcess;  // the first run is held for good in its join, then killed
};

void PrintTo(const InUseCase& c, std::ostream* os) { *os << c.name; }

class DashTargetInUseTest : public DashDownloadTest,
                            public ::testing::WithParamInterface<InUseCase> {};

TEST_P(DashTargetInUseTest, ASecondRunIsRefusedAndTouchesNothing) {
  const auto& c = GetParam();
  server.serve("/m/index.mpd", manifest({}));
  const std::string target = dir.file("x.mp4");
  const std::string url = server.url("/m/index.mpd");
  testkit::TempDir marks;
  pid_t driver = -1;
  int first = -1;
  if (c.otherProcess) {
    // A video download of 120 lines, with its audio.
    driver = testkit::startProgram({LAST_STAGE_DRIVER, url, target, "10", "120", marks.file("held")});
    ASSERT_GT(driver, 0);
    ASSERT_TRUE(testkit::waitFor([&] { return fs::exists(marks.file("held")); }, 60s))
        << "the join never began";
  } else {
    FaultPlan hold;
    hold.holdAfter = 0;
    server.setFaults("/m/v/v1.mp4", hold);
    first = download(url, target);
    ASSERT_TRUE(testkit::waitFor(
        [&] {
          for (const auto& r : server.requests()) {
            if (r.path == "/m/v/v1.mp4" && r.method == "GET") return true;
          }
          return false;
        },
        30s));
  }
  const int second = download(url, target);
  expectOneEnd(second);
  EXPECT_EQ(failures(second), std::vector<int64_t>{kTargetInUse}) << recorder->dump();
  EXPECT_EQ(doneCount(second), 0u);
  EXPECT_EQ(requestsUnder("/m/index.mpd"), 1u) << "the refused run asked for the manifest";
  cancelDownoad(second);
  if (c.otherProcess) {
    ASSERT_EQ(::kill(driver, SIGKILL), 0);
    EXPECT_EQ(testkit::waitProgram(driver), 128 + SIGKILL);
    EXPECT_TRUE(fs::exists(target + ".lock")) << ::testing::PrintToString(entries(dir.path()));
    const int third = download(url, target);
    expectOneEnd(third);
    EXPECT_EQ(doneCount(third), 1u) << recorder->dump();
  } else {
    server.releaseHeld();
    expectOneEnd(first);
    EXPECT_EQ(doneCount(first), 1u) << recorder->dump();
  }
  expectWholeMovie(target);
  EXPECT_TRUE(testkit::waitFor([&] { return holdsOnly(dir.path(), {"x.mp4"}); },
                               30s))
      << ::testing::PrintToString(entries(dir.path()));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DashTargetInUseTest,
    ::testing::Values(InUseCase{"FirstRunInThisProcess", false},
                      InUseCase{"FirstRunInAnotherProcess", true}),
    caseName<InUseCase>);

// A run that was cancelled or failed holds its target until its clean-up
// has ended. A cancelled run's clean-up follows its report: a run on that
// target meanwhile is refused and cannot lose its files to that clean-up;
// the run after it is done with the whole file (the first run's own thread
// is held where it reports, before its clean-up). A failed run's report
// follows its clean-up: a run added on hearing it (the application's retry)
// is not refused and is done with the whole file (the reporting thread is
// held in that report meanwhile).
enum class FirstRunEnd { CancelledInItsJoin, FailedOnItsLastPiece };

struct RunEndCase {
  const char* name;
  FirstRunEnd end;
};

void PrintTo(const RunEndCase& c, std::ostream* os) { *os << c.name; }

class DashRunEndTest : public DashDownloadTest, public ::testing::WithParamInterface<RunEndCase> {};

TEST_P(DashRunEndTest, TheTargetStaysTakenUntilTheCleanUpHasEnded) {
  const auto& c = GetParam();
  server.serve("/m/index.mpd", manifest({}));
  const std::string target = dir.file("x.mp4");
  const std::string url = server.url("/m/index.mpd");
  const bool cancelled = c.end == FirstRunEnd::CancelledInItsJoin;
  if (!cancelled) {
    FaultPlan gone;
    gone.statuses = std::vector<int>(20, 404);
    server.setFaults("/m/a/a1.mp4", gone);
  }
  const CallbackRecorder::Match held =
      cancelled ? CallbackRecorder::Match(
                      [](const CallbackEvent& e) { return e.kind == CallbackKind::ConvertProgress; })
                : CallbackRecorder::Match([](const CallbackEvent& e) {
                    return e.kind == CallbackKind::DownloadBegin && e.arg(0) == 404;
                  });
  recorder->closeGate(held);
  const int first = download(url, target);
  const bool reached = recorder->waitForEvent(held, 60s).has_value();
  if (reached && cancelled) cancelDownoad(first);
  if (!cancelled) server.setFaults("/m/a/a1.mp4", FaultPlan{});
  const int second = reached ? download(url, target) : -1;
  const bool secondEnded = reached && waitForEnd(second, 30s);
  recorder->openGate();
  ASSERT_TRUE(reached) << recorder->dump();
  ASSERT_TRUE(secondEnded) << recorder->dump();
  if (!cancelled) {
    EXPECT_TRUE(failures(second).empty()) << "the retry was refused\n" << recorder->dump();
    EXPECT_EQ(doneCount(second), 1u) << recorder->dump();
    EXPECT_EQ(failures(first), std::vector<int64_t>{404}) << recorder->dump();
    expectWholeMovie(target);
    EXPECT_TRUE(testkit::waitFor([&] { return holdsOnly(dir.path(), {"x.mp4"}); }, 30s))
        << ::testing::PrintToString(entries(dir.path()));
    return;
  }
  EXPECT_EQ(failures(second), std::vector<int64_t>{kTargetInUse}) << recorder->dump();
  EXPECT_EQ(doneCount(second), 0u);
  // The first run's clean-up leaves nothing, its lock included.
  EXPECT_TRUE(testkit::waitFor([&] { return fs::is_empty(dir.path()); }, 30s))
      << ::testing::PrintToString(entries(dir.path()));

  server.setFaults("/m/a/a1.mp4", FaultPlan{});
  const int third = download(url, target);
  expectOneEnd(third);
  EXPECT_EQ(doneCount(third), 1u) << recorder->dump();
  expectWholeMovie(target);
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"x.mp4"});
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DashRunEndTest,
    ::testing::Values(RunEndCase{"CancelledInItsJoin", FirstRunEnd::CancelledInItsJoin},
                      RunEndCase{"FailedOnItsLastPiece", FirstRunEnd::FailedOnItsLastPiece}),
    caseName<RunEndCase>);

TEST_F(DashDownloadTest, AudioDownloadEndsAsMp3AtTheSavePath) {
  ManifestShape shape;
  shape.base = server.url("/m/");
  server.serve("/m/index.mpd", manifest(shape));
  const std::string target = dir.file("song.mp3");
  const int id = download(server.url("/m/index.mpd"), target, kDashAudio, 128);
  expectOneEnd(id);
  EXPECT_EQ(doneCount(id), 1u) << recorder->dump();
  EXPECT_EQ(requestsUnder("/m/v/"), 0u) << "no video for an audio download";
  const auto probe = testkit::probeMedia(target);
  ASSERT_TRUE(probe.opened);
  ASSERT_NE(probe.first("audio"), nullptr);
  EXPECT_EQ(probe.first("audio")->codec, "mp3");
  EXPECT_NEAR(probe.first("audio")->duration, 2.0, 0.2);
}

TEST_F(DashDownloadTest, DynamicManifestListsARepeatedPeriodOnce) {
  ManifestShape shape;
  shape.type = "dynamic";
  shape.secondPeriodSameId = true;
  server.serve("/m/index.mpd", manifest(shape));
  const std::string target = dir.file("live.mp4");
  const int id = download(server.url("/m/index.mpd"), target);
  expectOneEnd(id);
  EXPECT_EQ(doneCount(id), 1u) << recorder->dump();
  for (auto code : beginCodes(id)) EXPECT_EQ(code, 10200) << recorder->dump();
  EXPECT_EQ(requestsUnder("/m/index.mpd"), 1u) << "read once";
  // One start report per piece of the first period, and the manifest's.
  EXPECT_EQ(beginCodes(id).size(), static_cast<size_t>(kVideoPieces + kAudioPieces + 1))
      << recorder->dump();
  const auto probe = testkit::probeMedia(target);
  ASSERT_TRUE(probe.opened);
  EXPECT_NEAR(probe.first("video")->duration, 3.0, 0.2);
}

TEST_F(DashDownloadTest, SegmentListWithoutDurationIsOneWholePiece) {
  ManifestShape shape;
  shape.listDuration = false;
  server.serve("/m/v/", testkit::readFile(testkit::mediaFixture(testkit::MediaFixture::H264Mp4)));
  server.serve("/m/index.mpd", manifest(shape));
  const std::string target = dir.file("whole.mp4");
  const int id = download(server.url("/m/index.mpd"), target);
  expectOneEnd(id);
  EXPECT_EQ(doneCount(id), 1u) << recorder->dump();
  EXPECT_EQ(requestsUnder("/m/v/v"), 0u);
  const auto probe = testkit::probeMedia(target);
  ASSERT_TRUE(probe.opened);
  EXPECT_NEAR(probe.first("video")->duration, 4.0, 0.2);
}

TEST_F(DashDownloadTest, TypeTagBecomesTheManifestRequestHeaders) {
  server.serve("/m/index.mpd", manifest({}));
  const std::string link =
      server.url("/m/index.mpd") + "?k=1&quorvextype={\"headers\":{\"X-Test\":\"yes\"}}";
  const int id = download(link, dir.file("tag.mp4"));
  expectOneEnd(id);
  EXPECT_EQ(doneCount(id), 1u) << recorder->dump();
  const auto log = server.requests();
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log[0].path, "/m/index.mpd");
  EXPECT_EQ(log[0].query, "k=1");
  EXPECT_EQ(log[0].method, "GET");
  EXPECT_TRUE(log[0].body.empty());
  EXPECT_EQ(log[0].headers.count("X-Test") ? log[0].headers.at("X-Test") : "", "yes");
}

TEST_F(DashDownloadTest, ManifestAnsweringLateStillDownloads) {
  server.serve("/m/index.mpd", manifest({}));
  FaultPlan twice;
  twice.statuses = {503, 503};
  server.setFaults("/m/index.mpd", twice);
  const int id = download(server.url("/m/index.mpd"), dir.file("late.mp4"));
  expectOneEnd(id);
  EXPECT_EQ(doneCount(id), 1u) << recorder->dump();
  EXPECT_EQ(requestsUnder("/m/index.mpd"), 3u);
}

// Failures: each ends in exactly one failure report and no done.
struct FailureCase {
  const char* name;
  std::string body;       // the manifest text ("" serves nothing: 404)
  bool emptyLink = false;
  std::string missingPiece;  // a piece path left unserved
  int64_t code;
  int64_t size;
  size_t manifestRequests;
  std::string target = "failed.mp4";  // in the test's folder
};

void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class DashFailureTest : public DashDownloadTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(DashFailureTest, EndsInOneFailureReport) {
  const auto& c = GetParam();
  if (!c.body.empty()) server.serve("/m/index.mpd", c.body);
  if (!c.missingPiece.empty()) {
    FaultPlan gone;
    gone.statuses = std::vector<int>(20, 404);
    server.setFaults(c.missingPiece, gone);
  }
  // Without a save path nothing may land in the process's current folder.
  const fs::path cwd = fs::current_path();
  fs::current_path(dir.path());
  const int id = download(c.emptyLink ? std::string() : server.url("/m/index.mpd"),
                          c.target.empty() ? std::string() : dir.file(c.target));
  expectOneEnd(id);
  fs::current_path(cwd);
  if (c.target.empty()) {
    EXPECT_TRUE(fs::is_empty(dir.path()));
  }
  EXPECT_EQ(doneCount(id), 0u) << recorder->dump();
  ASSERT_EQ(failures(id).size(), 1u) << recorder->dump();
  const auto begins = recorder->events(CallbackKind::DownloadBegin, id);
  EXPECT_EQ(begins.back().arg(0), c.code) << recorder->dump();
  if (c.size != 0 || c.code == kDashNoLink) {
    EXPECT_EQ(begins.back().arg(1), c.size);
  }
  if (c.code == kDashFailed) {
    EXPECT_EQ(begins.size(), 1u) << "no start report around it";
  }
  EXPECT_EQ(requestsUnder("/m/index.mpd"), c.manifestRequests);
  // Queued by the scheduler, and again by the task as it starts, whatever
  // follows.
  EXPECT_EQ(recorder->count(testkit::isEvent(CallbackKind::DownloadOperateState, id, 8)), 2u)
      << recorder->dump();
  // After the failure report nothing more is said about this run.
  std::vector<CallbackEvent> mine;
  for (const auto& e : recorder->events()) {
    if (e.id == id) mine.push_back(e);
  }
  ASSERT_FALSE(mine.empty());
  EXPECT_EQ(mine.back().kind, CallbackKind::DownloadBegin) << recorder->dump();
  EXPECT_EQ(mine.back().arg(0), c.code) << recorder->dump();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DashFailureTest,
    ::testing::Values(
        FailureCase{"ManifestNotFound", "", false, "", 404, -1, 5},
        FailureCase{"NotAManifest", "this is no XML <", false, "", kDashFailed, -1, 1},
        FailureCase{"EmptyLink", "", true, "", kDashNoLink, 0, 0},
        FailureCase{"NothingMatches",
                    "<MPD><Period><AdaptationSet contentType=\"video\"><Representation "
                    "height=\"1080\"/></AdaptationSet></Period></MPD>",
                    false, "", kDashFailed, -1, 1},
        FailureCase{"NamespacePrefixed",
                    "<d:MPD xmlns:d=\"urn:mpeg:dash:schema:mpd:2011\"><d:Period/></d:MPD>", false,
                    "", kDashFailed, -1, 1},
        FailureCase{"PieceNotFound", manifest({}), false, "/m/v/v1.mp4", 404, 0, 1},
        FailureCase{"FirstPieceNotFound", manifest({}), false, "/m/v/v0.mp4", 404, 0, 1},
        FailureCase{"MissingSaveFolder", manifest({}), false, "", kTargetFileNotOpened, 0, 0,
                    "missing/failed.mp4"},
        FailureCase{"EmptySavePath", manifest({}), false, "", kNoSavePath, 0, 0, ""}),
    caseName<FailureCase>);

// A manifest that never ends is read up to its cap, then the download
// fails once, without asking again.
TEST_F(DashDownloadTest, EndlessManifestFailsOnceAtItsCap) {
  server.serveGenerated("/m/endless.mpd", std::uint64_t(1) << 40, "application/dash+xml",
                        "<?xml version=\"1.0\"?>\n<MPD type=\"static\"><!-- ");
  FaultPlan endless;
  endless.noContentLength = true;
  endless.bytesPerSecond = 8 << 20;
  server.setFaults("/m/endless.mpd", endless);
  const int id = download(server.url("/m/endless.mpd"), dir.file("movie.mp4"));
  expectOneEnd(id);
  EXPECT_EQ(failures(id), std::vector<int64_t>{CURLE_WRITE_ERROR}) << recorder->dump();
  EXPECT_EQ(doneCount(id), 0u);
  EXPECT_EQ(requestsUnder("/m/endless.mpd"), 1u);
  std::uint64_t sent = 0;
  for (const auto& r : server.requests()) sent += r.path == "/m/endless.mpd" ? r.bytesSent : 0;
  EXPECT_LT(sent, std::uint64_t(40) << 20);
}

// A manifest may list at most download::kMaxPieces pieces for a download:
// one more fails once with kTooManyPieces before any piece is asked for; one
// at the bound is taken (its first piece is asked for, and answers 404 here).
TEST_F(DashDownloadTest, ManifestPastThePieceBoundFailsBeforeAnyPiece) {
  struct Case {
    const char* name;
    int pieces;
    int64_t failure;
  };
  for (const Case& c : {Case{"past", download::kMaxPieces + 1, kTooManyPieces},
                        Case{"at", download::kMaxPieces, 404}}) {
    SCOPED_TRACE(c.name);
    std::string text = "<?xml version=\"1.0\"?>\n<MPD type=\"static\"><Period>"
                       "<AdaptationSet contentType=\"video\"><Representation height=\"120\">"
                       "<SegmentList duration=\"1\">";
    text.reserve(static_cast<size_t>(c.pieces) * 30);
    for (int i = 0; i < c.pieces; ++i) text += "<SegmentURL media=\"" + std::to_string(i) + "\"/>";
    text += "</SegmentList></Representation></AdaptationSet></Period></MPD>";
    const std::string path = std::string("/") + c.name + "/index.mpd";
    server.serve(path, text, "application/dash+xml");
    const int id = download(server.url(path), dir.file(std::string(c.name) + ".mp4"));
    // Reading a list this long is slow under the sanitizers.
    expectOneEnd(id, 300s);
    EXPECT_EQ(failures(id), std::vector<int64_t>{c.failure}) << recorder->dump();
    EXPECT_EQ(doneCount(id), 0u);
    const size_t pieceRequests = requestsUnder(std::string("/") + c.name + "/") - 1;
    if (c.failure == kTooManyPieces) {
      EXPECT_EQ(pieceRequests, 0u);
    } else {
      EXPECT_GT(pieceRequests, 0u);
      EXPECT_EQ(requestsUnder(std::string("/") + c.name + "/0"), pieceRequests);
    }
  }
}

TEST_F(DashDownloadTest, ManifestsWithNothingToFetchFreeTheirRunSlots) {
  server.serve("/none.mpd", "<MPD><Period/></MPD>");
  for (int i = 0; i < 4; ++i) {
    const int id = download(server.url("/none.mpd"), dir.file("none" + std::to_string(i) + ".mp4"));
    ASSERT_TRUE(waitForEnd(id)) << recorder->dump();
  }
  server.serve("/m/index.mpd", manifest({}));
  const int id = download(server.url("/m/index.mpd"), dir.file("after.mp4"));
  expectOneEnd(id);
  EXPECT_EQ(doneCount(id), 1u) << recorder->dump();
}

// Save names up to the 255 bytes a file name may have, for a video and an
// MP3 download, run twice on the same save path: each run is done with the
// result at exactly that name and nothing else beside it.
struct LongNameCase {
  bool mp3;
  size_t length;
};

std::string longNameCaseName(const ::testing::TestParamInfo<LongNameCase>& info) {
  return (info.param.mp3 ? "Mp3" : "Video") + std::to_string(info.param.length);
}

void PrintTo(const LongNameCase& c, std::ostream* os) {
  *os << (c.mp3 ? "Mp3" : "Video") << c.length;
}

class DashLongNameTest : public DashDownloadTest,
                         public ::testing::WithParamInterface<LongNameCase> {};

TEST_P(DashLongNameTest, FirstRunAndRerunAreDoneAtTheSavePath) {
  const LongNameCase& c = GetParam();
  server.serve("/m/index.mpd", manifest({}));
  const std::string extension = c.mp3 ? ".mp3" : ".mp4";
  const std::string name = std::string(c.length - extension.size(), 'n') + extension;
  const std::string target = dir.file(name);
  testkit::writeFile(dir.file("mine.txt"), "the user's");
  std::vector<std::string> want = {"mine.txt", name};
  std::sort(want.begin(), want.end());
  for (const char* run : {"first run", "rerun"}) {
    SCOPED_TRACE(run);
    const int id = download(server.url("/m/index.mpd"), target, c.mp3 ? kDashAudio : kDashVideo,
                            c.mp3 ? 128 : 120);
    expectOneEnd(id);
    EXPECT_TRUE(failures(id).empty()) << recorder->dump();
    EXPECT_EQ(doneCount(id), 1u) << recorder->dump();
    EXPECT_TRUE(testkit::waitFor([&] { return holdsOnly(dir.path(), want); }, 30s))
        << ::testing::PrintToString(entries(dir.path()));
    EXPECT_EQ(testkit::readFile(dir.file("mine.txt")), "the user's");
    if (c.mp3) {
      const auto probe = testkit::probeMedia(target);
      ASSERT_TRUE(probe.opened);
      EXPECT_EQ(probe.count("audio"), 1);
      EXPECT_EQ(probe.count("video"), 0);
    } else {
      expectWholeMovie(target);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Lengths, DashLongNameTest,
                         ::testing::Values(LongNameCase{false, 240}, LongNameCase{false, 248},
                                           LongNameCase{false, 255}, LongNameCase{true, 240},
                                           LongNameCase{true, 248}, LongNameCase{true, 255}),
                         longNameCaseName);

// The save path's folder cannot be synced once the result took the name:
// the result that replaced the user's file stays whole there, and the
// download fails with a write failure instead of saying done.
TEST_F(DashDownloadTest, UnsyncedFolderKeepsTheWholeResultAndFailsWithAWriteFailure) {
  testkit::FailingFs disk({"fsyncdir:out:EIO"});
  if (!disk.problem().empty()) GTEST_SKIP() << disk.problem();
  server.serve("/m/index.mpd", manifest({}));
  const std::string folder = disk.file("out");
  fs::create_directory(folder);
  const std::string target = folder + "/movie.mp4";
  testkit::writeFile(target, "the user's earlier file");
  testkit::writeFile(folder + "/mine.txt", "the user's");
  const int id = download(server.url("/m/index.mpd"), target);
  expectOneEnd(id);
  EXPECT_EQ(failures(id), std::vector<int64_t>{CURLE_WRITE_ERROR}) << recorder->dump();
  EXPECT_EQ(doneCount(id), 0u) << recorder->dump();
  EXPECT_TRUE(disk.refused("fsyncdir")) << "the folder's sync was never refused";
  EXPECT_TRUE(testkit::waitFor([&] { return holdsOnly(folder, {"mine.txt", "movie.mp4"}); }, 30s))
      << ::testing::PrintToString(entries(folder));
  EXPECT_EQ(testkit::readFile(folder + "/mine.txt"), "the user's");
  expectWholeMovie(target);
}

}  // namespace
