// One end report per HLS download, however a cancel falls against a failure:
// a cancel that comes after the failure was decided, while the failed run is
// still winding down (the FUSE layer holds the partial output's last write,
// made after the failure), finds the download failed and says nothing of its
// own, and the failure is still said, once. The cancel's clean-up removes
// what the run made. And a run started again after a piece that is no
// media failed the one before ends as a first run would: again with the
// failure while the piece stays bad, done once it is media.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "engine/download_kinds.h"
#include "engine/engine_download_test.h"
#include "media/engine_codes.h"
#include "support/failing_fs.h"
#include "support/hls_fixtures.h"
#include "support/media_fixtures.h"
#include "support/temp_dir.h"

namespace {

constexpr int kHlsVideo = 2 | 4;

class HlsRunEndTest : public testkit::EngineDownloadTest {};

// The end reports of id among events (from the position from on): its
// done, its failures (begin reports that are no start) and the cancel's
// state 4.
size_t endReports(const CallbackRecorder::Events &events, int id, size_t from = 0) {
  size_t n = 0;
  for (const auto &e : events) {
    if (e.id != id || e.seq < from) continue;
    n += e.kind == CallbackKind::DownloadDone && e.arg(0) == -1;
    n += e.kind == CallbackKind::DownloadBegin && e.arg(0) != 200;
    n += e.kind == CallbackKind::DownloadOperateState && e.arg(0) == 4;
  }
  return n;
}

TEST_F(HlsRunEndTest, CancelWhileTheFailureIsBeingSaidLeavesTheFailureAsTheOneEnd) {
  // Armed once the failing piece is asked for: the joins before it have
  // been written, and the next write of the output is its close after the
  // failure.
  testkit::FailingFs disk({"write:output.mp4:hold"}, testkit::FailingFs::OpenRemoval::AtOnce,
                          testkit::FailingFs::Arming::Later);
  if (!disk.problem().empty()) GTEST_SKIP() << disk.problem();
  const testkit::HlsStream stream = testkit::hlsFixture(testkit::HlsFixture::Ts12);
  testkit::serveHls(server, "/v/", stream);
  const std::string sixth = "/v/" + stream.pieces[5].name;
  FaultPlan gone;
  gone.statuses = std::vector<int>(10, 404);
  server.setFaults(sixth, gone);
  const std::string out = disk.file("clip.mp4");
  const int id =
      downloadFile(server.url("/v/index.m3u8").c_str(), out.c_str(), 1, kHlsVideo, 720, "");
  ASSERT_TRUE(testkit::waitFor([&] { return requestsUnder(sixth) >= 1; }, 30s));
  disk.arm();
  const bool heldAtTheFailure =
      testkit::waitFor([&] { return disk.held("write", "output.mp4"); }, 30s);
  cancelDownoad(id);
  disk.release();
  ASSERT_TRUE(heldAtTheFailure) << recorder->dump();

  ASSERT_TRUE(recorder->waitFor(
      [&](const CallbackRecorder::Events &all) { return endReports(all, id) > 0; }, 30s))
      << "no end was said\n"
      << recorder->dump();
  // Nothing more comes after it.
  EXPECT_FALSE(recorder->waitFor(
      [&](const CallbackRecorder::Events &all) { return endReports(all, id) > 1; }, 500ms))
      << recorder->dump();
  EXPECT_EQ(beginCodes(id), (std::vector<int64_t>{200, 404})) << recorder->dump();
  EXPECT_EQ(doneCount(id), 0u);
  // The cancel's clean-up: nothing of the download is left.
  EXPECT_TRUE(testkit::waitFor([&] { return !fs::exists(out + ".parts"); }, 30s));
  EXPECT_FALSE(fs::exists(fs::symlink_status(out)));
  EXPECT_FALSE(fs::exists(fs::symlink_status(out + ".lock")));
}

// A piece that the join cannot take at any try fails the run with 3009;
// what the join counted of it belongs to that run, and a run started again
// counts its own pieces afresh. One piece: no run has pieces of its own to
// join before it.
TEST_F(HlsRunEndTest, RunsAfterAPieceThatIsNoMediaEachEndAndTheLastIsDone) {
  const testkit::HlsStream stream = testkit::hlsFixture(testkit::HlsFixture::AudioTs4);
  testkit::serveHls(server, "/a/", stream);
  server.serve("/a/one.m3u8", testkit::vodPlaylist(stream, std::string(), 1));
  const std::string piece = "/a/" + stream.pieces[0].name;
  const std::string media = testkit::readFile(stream.folder + "/" + stream.pieces[0].name);
  server.serve(piece, "<html><body><h1>Service Unavailable</h1></body></html>\n", "video/mp2t");
  const std::string out = dir.file("song.mp4");

  size_t from = recorder->events().size();
  const int id = downloadFile(server.url("/a/one.m3u8").c_str(), out.c_str(), 1, 4, 0, "");
  const char *const runs[] = {"the first run", "the run with the piece still no media",
                              "the run with the piece mended"};
  for (int run = 0; run < 3; ++run) {
    SCOPED_TRACE(runs[run]);
    if (run > 0) {
      ASSERT_TRUE(testkit::waitFor([&] { return testkit::lockIsFree(out); }, 30s));
      if (run == 2) server.serve(piece, media, "video/mp2t");
      from = recorder->events().size();
      goonDownload(id);
    }
    ASSERT_TRUE(recorder->waitFor(
        [&](const CallbackRecorder::Events &all) { return endReports(all, id, from) > 0; }, 90s))
        << "the run never ended\n"
        << recorder->dump();
    recorder->waitFor(
        [&](const CallbackRecorder::Events &all) { return endReports(all, id, from) > 1; }, 300ms);
    EXPECT_EQ(endReports(recorder->events(), id, from), 1u) << recorder->dump();
  }
  EXPECT_EQ(beginCodes(id),
            (std::vector<int64_t>{200, kPiecesNotMerged, 200, kPiecesNotMerged, 200}))
      << recorder->dump();
  EXPECT_EQ(doneCount(id), 1u) << recorder->dump();
  const auto probe = testkit::probeMedia(out);
  EXPECT_TRUE(probe.opened);
  EXPECT_NEAR(probe.duration, std::stod(stream.pieces[0].duration), 0.5);
}

// A run that failed at a piece the join could not take had fetched the
// pieces after it: a run started again joins every piece in its place in
// the playlist, not the ones the run before kept ahead of the one it lost.
TEST_F(HlsRunEndTest, ARunAfterAPieceThatWasNoMediaJoinsThePiecesInTheirOrder) {
  const testkit::HlsStream stream = testkit::hlsFixture(testkit::HlsFixture::AudioTs60);
  testkit::serveHls(server, "/a/", stream);
  const std::string piece = "/a/" + stream.pieces[0].name;
  const std::string media = testkit::readFile(stream.folder + "/" + stream.pieces[0].name);
  server.serve(piece, "<html><body><h1>Service Unavailable</h1></body></html>\n", "video/mp2t");
  const std::string out = dir.file("song.aac");
  const int id = downloadFile(server.url("/a/index.m3u8").c_str(), out.c_str(), 1, 4, 0, "");
  ASSERT_TRUE(recorder->waitForEvent(
      testkit::isEvent(CallbackKind::DownloadBegin, id, kPiecesNotMerged), 120s))
      << recorder->dump();
  ASSERT_TRUE(testkit::waitFor([&] { return testkit::lockIsFree(out); }, 30s));
  server.serve(piece, media, "video/mp2t");
  goonDownload(id);
  ASSERT_TRUE(testkit::waitFor([&] { return doneCount(id) > 0; }, 120s)) << recorder->dump();

  std::vector<std::string> inOrder;
  for (const auto &p : stream.pieces) {
    const auto probe = testkit::probeMedia(stream.folder + "/" + p.name);
    ASSERT_NE(probe.first("audio"), nullptr);
    const auto &hashes = probe.first("audio")->packetHashes;
    inOrder.insert(inOrder.end(), hashes.begin(), hashes.end());
  }
  const auto result = testkit::probeMedia(out);
  ASSERT_NE(result.first("audio"), nullptr);
  EXPECT_TRUE(result.first("audio")->packetHashes == inOrder)
      << "the pieces are not in the playlist's order";
}

}  // namespace
