#include "media/merge_videos.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "core/fetchengine.h"
#include "engine/media/media_checks.h"
#include "engine/media/media_tools_support.h"
#include "support/hls_fixtures.h"
#include "support/media_fixtures.h"
#include "support/temp_dir.h"
#include "support/wait_for.h"

using mediatest::CaseName;
using mediatools::Packet;
using mediatools::PacketList;
using mediatools::PieceSet;
using mediatools::readPackets;

namespace {

namespace fs = std::filesystem;

// Rounding to the output's time bases stays far below this.
constexpr double kTolerance = 0.001;

// The packets of several pieces as one list, in order.
PacketList joined(const std::vector<std::string>& paths) {
  PacketList all;
  for (const auto& path : paths) {
    PacketList one = readPackets(path);
    all.packets.insert(all.packets.end(), one.packets.begin(), one.packets.end());
  }
  return all;
}

double firstDts(const PacketList& list) {
  double first = 1e18;
  for (const auto& p : list.packets) first = std::min(first, p.dts);
  return first;
}

// Every packet of every stream sits where it sat in the source, with the
// whole timeline moved by one amount: no stream shifts against another and
// nothing leaves a gap or an overlap.
void expectSameTimeline(const PacketList& merged, const PacketList& source) {
  const double mergedStart = firstDts(merged);
  const double sourceStart = firstDts(source);
  for (const char* type : {"video", "audio"}) {
    SCOPED_TRACE(type);
    const auto out = merged.of(type);
    const auto in = source.of(type);
    ASSERT_EQ(out.size(), in.size());
    ASSERT_FALSE(out.empty());
    for (size_t n = 0; n < out.size(); ++n) {
      ASSERT_NEAR(out[n].dts - mergedStart, in[n].dts - sourceStart, kTolerance) << "packet " << n;
      ASSERT_NEAR(out[n].pts - mergedStart, in[n].pts - sourceStart, kTolerance) << "packet " << n;
      ASSERT_EQ(out[n].hash, in[n].hash) << "packet " << n;
    }
  }
}

void expectRisingDts(const PacketList& list) {
  for (const char* type : {"video", "audio"}) {
    const auto packets = list.of(type);
    for (size_t n = 1; n < packets.size(); ++n) {
      ASSERT_GT(packets[n].dts, packets[n - 1].dts) << type << " packet " << n;
    }
  }
}

TEST(MergeVideos, PiecesThatStartLateBecomeOneTimelineFromZero) {
  const auto pieces = mediatools::pieces(PieceSet::AudioVideo);
  ASSERT_EQ(pieces.size(), 3u);
  ASSERT_GT(firstDts(readPackets(pieces[0])), 10.0);
  testkit::TempDir dir;
  // An MPEG-TS output keeps the packets byte for byte and has no edit lists,
  // so the timeline can be compared packet by packet.
  MergeVideos job(-1, dir.file("movie.ts"), kMergeKeepVideoPath);
  for (const auto& piece : pieces) EXPECT_TRUE(job.appendFile(piece));
  EXPECT_TRUE(job.finish(false));

  const PacketList merged = readPackets(dir.file("movie.ts"));
  ASSERT_TRUE(merged.opened);
  expectSameTimeline(merged, joined(pieces));
}

TEST(MergeVideos, VideoPiecesGiveAnMp4StartingAtZero) {
  const auto pieces = mediatools::pieces(PieceSet::AudioVideo);
  testkit::TempDir dir;
  MergeVideos job(-1, dir.file("movie.ts"), 0);
  for (const auto& piece : pieces) ASSERT_TRUE(job.appendFile(piece));
  EXPECT_EQ(job.currentOutput(), dir.file("movie.mp4"));
  EXPECT_TRUE(job.finish(false));
  EXPECT_FALSE(fs::exists(dir.file("movie.ts")));

  const PacketList merged = readPackets(dir.file("movie.mp4"));
  ASSERT_TRUE(merged.opened);
  const PacketList source = joined(pieces);
  EXPECT_EQ(merged.of("video").size(), source.of("video").size());
  EXPECT_EQ(merged.of("audio").size(), source.of("audio").size());
  EXPECT_LT(std::fabs(firstDts(merged)), 0.2);
  expectRisingDts(merged);
  const auto video = merged.of("video");
  EXPECT_NEAR(video.back().dts - video.front().dts, 6.0 - 0.04, 0.05);
}

TEST(MergeVideos, TheSamePieceTwiceFollowsItselfWithTheStreamsInStep) {
  const std::string piece = mediatools::pieces(PieceSet::AudioVideo)[0];
  testkit::TempDir dir;
  MergeVideos job(-1, dir.file("twice.ts"), kMergeKeepVideoPath);
  EXPECT_TRUE(job.appendFile(piece));
  EXPECT_TRUE(job.appendFile(piece));
  EXPECT_TRUE(job.finish(false));

  const PacketList merged = readPackets(dir.file("twice.ts"));
  expectRisingDts(merged);
  // The second copy is the first one moved by one amount, for every stream.
  double shift = -1;
  for (const char* type : {"video", "audio"}) {
    const auto packets = merged.of(type);
    ASSERT_EQ(packets.size() % 2, 0u);
    const size_t half = packets.size() / 2;
    for (size_t n = 0; n < half; ++n) {
      const double d = packets[half + n].dts - packets[n].dts;
      if (shift < 0) shift = d;
      ASSERT_NEAR(d, shift, kTolerance) << type << " packet " << n;
      ASSERT_EQ(packets[half + n].hash, packets[n].hash);
    }
  }
  EXPECT_NEAR(shift, 2.0, 0.05);
}

TEST(MergeVideos, AnUnreadableMiddlePieceIsSkippedAndTheNextOneFollowsOn) {
  const auto pieces = mediatools::pieces(PieceSet::AudioVideo);
  testkit::TempDir dir;
  const std::string broken = dir.file("broken.ts");
  testkit::writeFile(broken, "not a transport stream\n");
  MergeVideos job(-1, dir.file("movie.ts"), kMergeKeepVideoPath);

  EXPECT_TRUE(job.appendFile(pieces[0]));
  EXPECT_EQ(job.openFailureCount(), 0);
  EXPECT_FALSE(job.appendFile(broken));
  EXPECT_FALSE(job.appendFile(dir.file("missing.ts")));
  EXPECT_EQ(job.openFailureCount(), 2);
  EXPECT_TRUE(job.hasMergedData());
  EXPECT_TRUE(job.appendFile(pieces[2]));
  EXPECT_EQ(job.openFailureCount(), 0);
  EXPECT_TRUE(job.finish(false));

  const PacketList merged = readPackets(dir.file("movie.ts"));
  const PacketList first = readPackets(pieces[0]);
  const PacketList third = readPackets(pieces[2]);
  const auto video = merged.of("video");
  ASSERT_EQ(video.size(), first.of("video").size() + third.of("video").size());
  EXPECT_EQ(merged.of("audio").size(), first.of("audio").size() + third.of("audio").size());
  expectRisingDts(merged);
  // The third piece follows the first one without overlap in either stream;
  // the one that ends earlier may wait for the other (at most one frame of
  // the other kind).
  const double frame = 0.04;
  const double audioFrame = 1024.0 / 44100.0;
  const size_t videoEdge = first.of("video").size();
  const double videoStep = video[videoEdge].dts - video[videoEdge - 1].dts;
  EXPECT_GE(videoStep, frame - kTolerance);
  EXPECT_LE(videoStep, frame + audioFrame + kTolerance);
  const auto audio = merged.of("audio");
  const size_t audioEdge = first.of("audio").size();
  const double audioStep = audio[audioEdge].dts - audio[audioEdge - 1].dts;
  EXPECT_GE(audioStep, audioFrame - kTolerance);
  EXPECT_LE(audioStep, audioFrame + frame + kTolerance);
}

// A piece whose video or sound is in another codec than the output's tracks
// is not joined, by appendFile nor by run(): the pieces around it join on,
// and what was written decodes cleanly.
TEST(MergeVideos, APieceInAnotherCodecIsLeftOut) {
  const auto pieces = mediatools::pieces(PieceSet::AudioVideo);
  for (auto kind : {testkit::ForeignPiece::Mpeg2Video, testkit::ForeignPiece::Mp3Audio}) {
    SCOPED_TRACE(testkit::foreignPieceName(kind));
    const std::string foreign = testkit::foreignPiece(kind);
    testkit::TempDir dir;
    MergeVideos job(-1, dir.file("appended.ts"), kMergeKeepVideoPath);
    EXPECT_TRUE(job.appendFile(pieces[0]));
    EXPECT_FALSE(job.appendFile(foreign));
    EXPECT_TRUE(job.appendFile(pieces[2]));
    EXPECT_TRUE(job.finish(false));

    auto queued = std::make_shared<MergeVideos>(-1, dir.file("queued.ts"), kMergeKeepVideoPath);
    for (const auto& piece : {pieces[0], foreign, pieces[2]}) queued->pushPiece(piece);
    queued->cancel();  // closes the queue; queued pieces are still merged
    queued->run();
    EXPECT_EQ(queued->lastResult(), MediaResult::Succeeded);

    const PacketList expected = joined({pieces[0], pieces[2]});
    for (const char* name : {"appended.ts", "queued.ts"}) {
      SCOPED_TRACE(name);
      const PacketList merged = readPackets(dir.file(name));
      EXPECT_EQ(merged.of("video").size(), expected.of("video").size());
      EXPECT_EQ(merged.of("audio").size(), expected.of("audio").size());
      EXPECT_EQ(testkit::decodeFailures(dir.file(name)), 0);
    }
  }
}

// Pieces opened on the job's worker ahead of their joins give the output
// that joining them one by one gives, byte for byte: also when a piece
// handed in ahead is never joined, one is joined without being handed in,
// and one cannot be opened.
TEST(MergeVideos, PiecesOpenedAheadGiveTheSameBytesAsJoinsOneByOne) {
  const auto pieces = mediatools::pieces(PieceSet::AudioVideo);
  testkit::TempDir dir;
  const std::string broken = dir.file("broken.ts");
  testkit::writeFile(broken, "not a transport stream\n");
  struct Step {
    std::string path;
    bool ahead;   // handed to prepareAhead
    bool joined;  // given to appendFile
  };
  const std::vector<Step> steps = {
      {pieces[0], true, true},  {pieces[1], true, false}, {broken, true, true},
      {pieces[2], true, true},  {pieces[1], false, true}, {pieces[0], true, true},
      {pieces[2], true, true},  {pieces[1], true, true},
  };
  auto merge = [&](const std::string& name, bool useAhead) {
    MergeVideos job(-1, dir.file(name), kMergeKeepVideoPath);
    if (useAhead) {
      for (const auto& step : steps) {
        if (step.ahead) job.prepareAhead(step.path);
      }
    }
    std::vector<bool> results;
    for (const auto& step : steps) {
      if (step.joined) results.push_back(job.appendFile(step.path));
    }
    EXPECT_TRUE(job.finish(false));
    return results;
  };
  const auto plain = merge("plain.ts", false);
  const auto ahead = merge("ahead.ts", true);
  EXPECT_EQ(ahead, plain);
  EXPECT_EQ(std::count(plain.begin(), plain.end(), false), 1) << "only the broken piece fails";
  const std::string expected = testkit::readFile(dir.file("plain.ts"));
  ASSERT_FALSE(expected.empty());
  EXPECT_TRUE(testkit::readFile(dir.file("ahead.ts")) == expected)
      << "the output differs from joins one by one";
}

size_t threadCount() {
  return static_cast<size_t>(
      std::distance(fs::directory_iterator("/proc/self/task"), fs::directory_iterator()));
}

// A joined thread can still be listed for a moment while the kernel ends
// it: the count is read once it is down to `atMost`, or after ten seconds.
size_t settledThreadCount(size_t atMost) {
  testkit::waitFor([atMost] { return threadCount() <= atMost; });
  return threadCount();
}

// A finished (or paused) job holds no worker threads; the next run of the
// same job opens ahead again and writes the same output.
TEST(MergeVideos, FinishEndsTheWorkersAndTheNextRunStartsItsOwn) {
  const auto pieces = mediatools::pieces(PieceSet::AudioVideo);
  testkit::TempDir dir;
  MergeVideos job(-1, dir.file("out.ts"), kMergeKeepVideoPath);
  std::string first;
  size_t firstIdle = 0;
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    const size_t before = threadCount();
    for (const auto& piece : pieces) job.prepareAhead(piece);
    const size_t working = threadCount();
    for (const auto& piece : pieces) ASSERT_TRUE(job.appendFile(piece));
    ASSERT_TRUE(job.finish(false));
    // (A sanitizer may keep a thread of its own beside them.)
    const size_t idle = settledThreadCount(before);
    EXPECT_LT(idle, working);
    if (run == 0) firstIdle = idle;
    EXPECT_EQ(idle, firstIdle);
    const std::string bytes = testkit::readFile(dir.file("out.ts"));
    ASSERT_FALSE(bytes.empty());
    if (run == 0) first = bytes;
    EXPECT_TRUE(bytes == first) << "the second run wrote other bytes";
  }
}

// The join reads on where the piece's opener stopped reading in advance.
TEST(MergeVideos, APieceBeyondWhatIsReadInAdvanceIsJoinedWhole) {
  const std::string large = mediatools::pieces(PieceSet::Large)[0];
  ASSERT_GT(fs::file_size(large), 6u << 20);
  const PacketList source = readPackets(large);
  testkit::TempDir dir;
  for (const bool ahead : {false, true}) {
    SCOPED_TRACE(ahead ? "opened ahead" : "opened by the join");
    const std::string out = dir.file(ahead ? "ahead.ts" : "plain.ts");
    MergeVideos job(-1, out, kMergeKeepVideoPath);
    if (ahead) job.prepareAhead(large);
    ASSERT_TRUE(job.appendFile(large));
    ASSERT_TRUE(job.finish(false));
    expectSameTimeline(readPackets(out), source);
  }
}

struct AudioCase {
  const char* name;
  int type;
  const char* kept;   // what exists after finish
  const char* gone;   // what does not
};

class AudioOnlyPieces : public ::testing::TestWithParam<AudioCase> {};

TEST_P(AudioOnlyPieces, AacGoesToDotAacAndTypeBitZeroRenamesIt) {
  const AudioCase& c = GetParam();
  const auto pieces = mediatools::pieces(PieceSet::AudioOnly);
  testkit::TempDir dir;
  MergeVideos job(-1, dir.file("track"), c.type);
  for (const auto& piece : pieces) ASSERT_TRUE(job.appendFile(piece));
  EXPECT_EQ(job.currentOutput(), dir.file("track.aac"));
  EXPECT_TRUE(job.finish(false));
  EXPECT_TRUE(fs::exists(dir.file(c.kept)));
  EXPECT_FALSE(fs::exists(dir.file(c.gone)));

  const PacketList merged = readPackets(dir.file(c.kept));
  EXPECT_EQ(merged.format, "aac");
  EXPECT_EQ(merged.of("audio").size(), joined(pieces).of("audio").size());
}

INSTANTIATE_TEST_SUITE_P(TypeBits, AudioOnlyPieces,
                         ::testing::Values(AudioCase{"type0", 0, "track.aac", "track"},
                                           AudioCase{"type1", kMergeRenameOnFinish, "track",
                                                     "track.aac"}),
                         CaseName());

TEST(MergeVideos, HasMergedDataCountsPiecesNotTheContainerBitRate) {
  const std::string raw = mediatools::pieces(PieceSet::RawH264)[0];
  testkit::TempDir dir;
  MergeVideos job(-1, dir.file("raw.mp4"), 0);
  EXPECT_FALSE(job.hasMergedData());
  EXPECT_TRUE(job.appendFile(raw));
  EXPECT_LE(job.referenceBitRate(), 0);
  EXPECT_TRUE(job.hasMergedData());
  EXPECT_TRUE(job.finish(false));
  EXPECT_FALSE(job.hasMergedData());
}

TEST(MergeVideos, FinishWithoutTrailerReleasesTheOutputAndARepeatHasNothingToDo) {
  const auto pieces = mediatools::pieces(PieceSet::AudioOnly);
  testkit::TempDir dir;
  MergeVideos job(-1, dir.file("track"), kMergeRenameOnFinish);
  ASSERT_TRUE(job.appendFile(pieces[0]));
  ASSERT_TRUE(job.appendFile(pieces[1]));
  // The muxer and its file are released here; the sanitizer build checks
  // that nothing of them leaks.
  EXPECT_TRUE(job.finish(true));
  EXPECT_FALSE(job.hasMergedData());
  EXPECT_TRUE(fs::exists(dir.file("track")));
  EXPECT_TRUE(job.finish(false));
  EXPECT_TRUE(fs::exists(dir.file("track")));
}

TEST(MergeVideos, AFailedRenameIsReportedAndTheOutputKeepsItsWorkingName) {
  const auto pieces = mediatools::pieces(PieceSet::AudioOnly);
  testkit::TempDir dir;
  // A folder that is not empty cannot be replaced by a file.
  fs::create_directories(dir.file("track/inside"));
  MergeVideos job(-1, dir.file("track"), kMergeRenameOnFinish);
  ASSERT_TRUE(job.appendFile(pieces[0]));
  EXPECT_FALSE(job.finish(false));
  EXPECT_TRUE(fs::exists(dir.file("track.aac")));
  EXPECT_TRUE(fs::is_directory(dir.file("track")));
}

TEST(MergeVideos, AnOutputThatCannotBeMadeLeavesNoRecordAndNoFile) {
  const auto pieces = mediatools::pieces(PieceSet::AudioVideo);
  testkit::TempDir dir;
  struct Case {
    std::string output;
    std::string mustNotExist;
  };
  const std::vector<Case> cases = {
      {dir.file("missing-folder/movie.ts"), dir.file("missing-folder")},
      // The dot of a folder name is no extension: no "x.mp4" beside the folder.
      {dir.file("x.y/movie"), dir.file("x.mp4")},
  };
  fs::create_directories(dir.file("x.y"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.output);
    MergeVideos job(-1, c.output, 0);
    EXPECT_FALSE(job.appendFile(pieces[0]));
    EXPECT_EQ(job.openFailureCount(), 0);
    EXPECT_EQ(job.referenceBitRate(), -1);
    EXPECT_FALSE(job.hasMergedData());
    EXPECT_TRUE(job.currentOutput().empty());
    EXPECT_TRUE(job.finish(false));
    EXPECT_FALSE(fs::exists(c.mustNotExist));
  }
  EXPECT_TRUE(fs::is_empty(dir.file("x.y")));
}

TEST(MergeVideos, AFolderDotDoesNotNameTheVideoOutput) {
  const auto pieces = mediatools::pieces(PieceSet::AudioVideo);
  testkit::TempDir dir;
  fs::create_directories(dir.file("v1.0"));
  MergeVideos job(-1, dir.file("v1.0/movie.ts"), 0);
  ASSERT_TRUE(job.appendFile(pieces[0]));
  EXPECT_EQ(job.currentOutput(), dir.file("v1.0/movie.mp4"));
  EXPECT_TRUE(job.finish(false));
}

TEST(MergeVideos, RunDrainsTheQueueUntilItIsClosedThenCallsTheHandlerOnce) {
  const auto pieces = mediatools::pieces(PieceSet::AudioVideo);
  testkit::TempDir dir;
  auto job = std::make_shared<MergeVideos>(-1, dir.file("queued.ts"), kMergeKeepVideoPath);
  int handled = 0;
  job->setFinishedHandler([&] { ++handled; });
  for (const auto& piece : pieces) job->pushPiece(piece);
  job->cancel();  // closes the queue; queued pieces are still merged
  job->run();
  EXPECT_EQ(handled, 1);
  EXPECT_EQ(job->lastResult(), MediaResult::Succeeded);
  expectSameTimeline(readPackets(dir.file("queued.ts")), joined(pieces));
}

TEST(MergeVideos, APausedRunKeepsItsPiecesForTheRunAfterAResume) {
  const auto pieces = mediatools::pieces(PieceSet::AudioVideo);
  testkit::TempDir dir;
  auto job = std::make_shared<MergeVideos>(-1, dir.file("paused.ts"), kMergeKeepVideoPath);
  std::atomic<int> handled{0};
  job->setFinishedHandler([&] { ++handled; });
  job->pushPiece(pieces[0]);
  job->setPause(true);
  job->run();
  EXPECT_EQ(handled.load(), 0);
  EXPECT_EQ(job->lastResult(), MediaResult::Paused);
  EXPECT_FALSE(fs::exists(dir.file("paused.ts")));

  // The resumed run waits on the open queue for the pieces still to come.
  job->setPause(false);
  std::thread runner([&] { job->run(); });
  job->pushPiece(pieces[1]);
  job->pushPiece(pieces[2]);
  job->cancel();
  runner.join();
  EXPECT_EQ(handled.load(), 1);
  expectSameTimeline(readPackets(dir.file("paused.ts")), joined(pieces));
}

TEST(MergeVideos, TestVideoMergesJoinsTheLowerCaseTsPiecesOfAFolder) {
  const auto pieces = mediatools::pieces(PieceSet::AudioVideo);
  testkit::TempDir dir;
  fs::create_directories(dir.file("sub"));
  fs::copy_file(pieces[0], dir.file("a.ts"));
  fs::copy_file(pieces[1], dir.file("sub/b.ts"));
  fs::copy_file(pieces[2], dir.file("c.ts"));
  fs::copy_file(pieces[2], dir.file("UPPER.TS"));
  fs::copy_file(pieces[2], dir.file("other.mts"));
  testkit::writeFile(dir.file("notes.txt"), "not a piece\n");

  testVideoMerges(dir.path().c_str());

  const PacketList merged = readPackets(dir.file("result.mp4"));
  ASSERT_TRUE(merged.opened);
  // Only the three lower-case pieces; the diagnostic merge offsets pieces
  // by stream durations, so a few audio packets at the joins may be refused.
  EXPECT_EQ(merged.of("video").size(), joined(pieces).of("video").size());
  EXPECT_FALSE(merged.of("audio").empty());
}

TEST(MergeVideos, TestVideoMergesOnAMissingFolderDoesNothing) {
  testkit::TempDir dir;
  testVideoMerges(dir.file("missing").c_str());
  EXPECT_FALSE(fs::exists(dir.file("missing")));
}

}  // namespace
