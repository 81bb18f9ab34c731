// downloadFile with the HLS flag end to end against the loopback server:
// finished, fragmented-MP4, live and master playlists, pause and resume,
// stop, cancel, a process killed in the middle, failures, a separate
// audio playlist joined with the video, the MP3 conversion, and what the
// save path holds: never a partial output, never the files of a second run
// on it, a user's file there until a done result replaces it, and no done
// report on a disk that cannot write the output back.
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "core/fetchengine.h"
#include "engine/engine_download_test.h"
#include "download/list_fetch_deadline.h"
#include "download/piece_limits.h"
#include "helper/shut_down_deadline.h"
#include "media/engine_codes.h"
#include "support/callback_recorder.h"
#include "support/hls_fixtures.h"
#include "support/http_server.h"
#include "support/loop_mount.h"
#include "support/media_fixtures.h"
#include "support/run_program.h"
#include "support/stall_cases.h"
#include "support/temp_dir.h"
#include "support/wait_for.h"

namespace {

using testkit::HlsFixture;
using testkit::HlsStream;

constexpr int kHlsVideo = 2 | 4;

HlsStream firstPieces(HlsStream stream, size_t n) {
  stream.pieces.resize(n);
  stream.seconds = 0;
  for (const auto& p : stream.pieces) stream.seconds += std::stod(p.duration);
  return stream;
}

// Serves the first three pieces of stream at base with their playlist at
// base + "index.m3u8". The pieces in `faulty` answer `faultyBody` instead of
// their bytes, the first `faultyAnswers` times (-1: every time). Returns the
// seconds they last.
double serveThreePieces(HttpServer& server, const std::string& base, const HlsStream& stream,
                        const std::vector<size_t>& faulty, int faultyAnswers,
                        const std::string& faultyBody) {
  std::string playlist = "#EXTM3U\n#EXT-X-TARGETDURATION:1\n";
  if (!stream.init.empty()) {
    server.serve(base + stream.init, testkit::readFile(stream.folder + "/" + stream.init),
                 "video/mp4");
    playlist += "#EXT-X-MAP:URI=\"" + stream.init + "\"\n";
  }
  double seconds = 0;
  for (size_t i = 0; i < 3; ++i) {
    const std::string path = base + stream.pieces[i].name;
    const std::string bytes = testkit::readFile(stream.folder + "/" + stream.pieces[i].name);
    if (std::find(faulty.begin(), faulty.end(), i) == faulty.end()) {
      server.serve(path, bytes, "video/mp2t");
    } else {
      auto answered = std::make_shared<std::atomic<int>>(0);
      server.handle(path, [answered, bytes, faultyAnswers,
                           faultyBody](const testkit::RequestRecord&) {
        const int n = (*answered)++;
        testkit::Reply reply;
        reply.contentType = "video/mp2t";
        reply.body = faultyAnswers >= 0 && n >= faultyAnswers ? bytes : faultyBody;
        return reply;
      });
    }
    playlist += "#EXTINF:" + stream.pieces[i].duration + ",\n" + stream.pieces[i].name + "\n";
    seconds += std::stod(stream.pieces[i].duration);
  }
  server.serve(base + "index.m3u8", playlist + "#EXT-X-ENDLIST\n");
  return seconds;
}

class HlsDownloadTest : public ::testing::Test {
 protected:
  void SetUp() override { recorder = &CallbackRecorder::instance(); }
  void TearDown() override { terminationAll(); }

  int download(const std::string& urls, const std::string& paths, int quality = 720,
               int flags = kHlsVideo) {
    return downloadFile(urls.c_str(), paths.c_str(), 1, flags, quality, "");
  }

  static bool isStartCode(int64_t code) { return code == 200 || code == 10200; }

  // Waits for the done report or a failing begin report.
  bool waitForEnd(int id, std::chrono::milliseconds deadline = 60s) {
    return recorder->waitForEvent(testkit::isDownloadEnd(id, {200, 10200}), deadline).has_value();
  }

  size_t doneCount(int id) {
    size_t n = 0;
    for (const auto& e : recorder->events(CallbackKind::DownloadDone, id)) n += e.arg(0) == -1;
    return n;
  }

  std::vector<int64_t> failureCodes(int id) {
    std::vector<int64_t> codes;
    for (const auto& e : recorder->events(CallbackKind::DownloadBegin, id)) {
      if (!isStartCode(e.arg(0))) codes.push_back(e.arg(0));
    }
    return codes;
  }

  static size_t requestsOf(const HttpServer& server, const std::string& path) {
    size_t n = 0;
    for (const auto& r : server.requests()) n += r.path == path;
    return n;
  }

  // Pieces whose answer went out whole.
  static size_t piecesServed(const HttpServer& server, const std::string& prefix) {
    size_t n = 0;
    for (const auto& r : server.requests()) {
      n += r.path.rfind(prefix, 0) == 0 && r.path.size() > 3 &&
           r.path.compare(r.path.size() - 3, 3, ".ts") == 0 &&
           r.finished != std::chrono::steady_clock::time_point() && r.status == 200;
    }
    return n;
  }

  void expectDoneOnce(int id) {
    ASSERT_TRUE(waitForEnd(id)) << recorder->dump();
    EXPECT_TRUE(failureCodes(id).empty()) << recorder->dump();
    // A second done report would come right after the first.
    EXPECT_FALSE(recorder->waitFor(
        [id](const CallbackRecorder::Events& all) {
          size_t n = 0;
          for (const auto& e : all) {
            n += e.id == id && e.kind == CallbackKind::DownloadDone && e.arg(0) == -1;
          }
          return n > 1;
        },
        300ms));
    EXPECT_EQ(doneCount(id), 1u) << recorder->dump();
  }

  // Whether any report of id follows the first one that `last` picks,
  // within a moment.
  bool saysMoreAfter(int id, bool (*last)(const CallbackEvent&)) {
    return recorder->waitFor(
        [id, last](const CallbackRecorder::Events& all) {
          bool seen = false;
          for (const auto& e : all) {
            if (e.id != id) continue;
            if (seen) return true;
            seen = last(e);
          }
          return false;
        },
        300ms);
  }

  static bool isFailure(const CallbackEvent& e) {
    return e.kind == CallbackKind::DownloadBegin && !isStartCode(e.arg(0));
  }

  // One failure report with code, nothing after it for a moment, no done.
  void expectFailsOnce(int id, int64_t code, std::chrono::milliseconds deadline) {
    ASSERT_TRUE(waitForEnd(id, deadline)) << recorder->dump();
    // The failure report is the last word on the run: no second failure,
    // no start or progress report after it.
    EXPECT_FALSE(saysMoreAfter(id, isFailure)) << recorder->dump();
    EXPECT_EQ(failureCodes(id), std::vector<int64_t>{code}) << recorder->dump();
    EXPECT_EQ(doneCount(id), 0u);
  }

  void recordLive(int window);

  // Starts recording the live playlist at /l/ to live.mp4 (its id in id)
  // and returns once two pieces were served.
  void startRecording(const HttpServer& server, int& id) {
    id = download(server.url("/l/live.m3u8"), dir.file("live.mp4"));
    ASSERT_TRUE(testkit::waitFor([&] { return piecesServed(server, "/l/") >= 2; }, 30s));
  }

  // Makes the first request for piece i of /v/ hang; returns its path.
  static std::string hangOnce(HttpServer& server, const HlsStream& stream, size_t i) {
    FaultPlan hang;
    hang.stallBeforeHead = true;
    hang.times = 1;
    const std::string path = "/v/" + stream.pieces[i].name;
    server.setFaults(path, hang);
    return path;
  }

  // Every piece of /v/ was asked for once, but piece `twice` (cut off once).
  static void expectFetchedOnceBut(const HttpServer& server, const HlsStream& stream,
                                   size_t twice) {
    for (size_t i = 0; i < stream.pieces.size(); ++i) {
      EXPECT_EQ(requestsOf(server, "/v/" + stream.pieces[i].name), i == twice ? 2u : 1u) << i;
    }
  }

  // Starts a download (start gives its id), holds its thread in the first
  // report of it that `where` picks, cancels it there from another thread
  // (which must not wait for the held one) and lets it go on.
  int cancelHeldAt(const CallbackRecorder::Match& where, const std::function<int()>& start) {
    recorder->closeGate(where);
    const int id = start();
    const bool reached =
        recorder->waitForEvent([&](const CallbackEvent& e) { return e.id == id && where(e); }, 60s)
            .has_value();
    auto cancelled = std::async(std::launch::async, [id] { cancelDownoad(id); });
    const bool returned = cancelled.wait_for(10s) == std::future_status::ready;
    recorder->openGate();
    cancelled.wait();
    EXPECT_TRUE(reached) << recorder->dump();
    EXPECT_TRUE(returned) << "the cancel waited for the download's thread";
    return id;
  }

  CallbackRecorder* recorder = nullptr;
  testkit::TempDir dir;
};

TEST_F(HlsDownloadTest, VodOfTwelvePiecesFetchesEachOnceAndPlaysItsLength) {
  const HlsStream stream = testkit::hlsFixture(HlsFixture::Ts12);
  ASSERT_EQ(stream.pieces.size(), 12u);
  HttpServer server;
  testkit::serveHls(server, "/v/", stream);
  const std::string out = dir.file("clip.mp4");
  const int id = download(server.url("/v/index.m3u8"), out);
  expectDoneOnce(id);

  const auto begins = recorder->events(CallbackKind::DownloadBegin, id);
  ASSERT_FALSE(begins.empty());
  EXPECT_EQ(begins.front().arg(0), 200);
  EXPECT_FALSE(recorder->events(CallbackKind::Downloading, id).empty());
  for (const auto& p : stream.pieces) EXPECT_EQ(requestsOf(server, "/v/" + p.name), 1u) << p.name;

  const auto probe = testkit::probeMedia(out);
  ASSERT_TRUE(probe.opened);
  ASSERT_NE(probe.first("video"), nullptr);
  ASSERT_NE(probe.first("audio"), nullptr);
  EXPECT_NEAR(probe.duration, stream.seconds, 0.25);
  // The piece folder and its resume list are gone; the output stays.
  EXPECT_FALSE(fs::exists(dir.file("clip.mp4.parts")));
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

// Piece links as short as one character ("0" ... "9") are links like any
// other: every piece is fetched and the output plays the whole length.
TEST_F(HlsDownloadTest, PiecesNamedByOneCharacterAreAllFetched) {
  const HlsStream stream = testkit::hlsFixture(HlsFixture::Ts12);
  HttpServer server;
  std::string playlist = "#EXTM3U\n#EXT-X-TARGETDURATION:1\n";
  for (size_t i = 0; i < stream.pieces.size(); ++i) {
    const std::string name = std::to_string(i);
    server.serve("/v/" + name, testkit::readFile(stream.folder + "/" + stream.pieces[i].name),
                 "video/mp2t");
    playlist += "#EXTINF:" + stream.pieces[i].duration + ",\n" + name + "\n";
  }
  server.serve("/v/index.m3u8", playlist + "#EXT-X-ENDLIST\n");
  const std::string out = dir.file("clip.mp4");
  const int id = download(server.url("/v/index.m3u8"), out);
  expectDoneOnce(id);
  for (size_t i = 0; i < stream.pieces.size(); ++i) {
    EXPECT_EQ(requestsOf(server, "/v/" + std::to_string(i)), 1u) << i;
  }
  const auto probe = testkit::probeMedia(out);
  ASSERT_TRUE(probe.opened);
  EXPECT_NEAR(probe.duration, stream.seconds, 0.25);
}

TEST_F(HlsDownloadTest, PauseAfterFivePiecesThenResumeFetchesOnlyTheRest) {
  const HlsStream stream = testkit::hlsFixture(HlsFixture::Ts12);
  HttpServer server;
  testkit::serveHls(server, "/v/", stream);
  // The sixth piece hangs the first time, so the pause finds five pieces done.
  const std::string sixth = hangOnce(server, stream, 5);

  const std::string reference = dir.file("reference.mp4");
  HttpServer plain;
  testkit::serveHls(plain, "/v/", stream);
  const int first = download(plain.url("/v/index.m3u8"), reference);
  expectDoneOnce(first);

  const std::string out = dir.file("clip.mp4");
  const int id = download(server.url("/v/index.m3u8"), out);
  ASSERT_TRUE(testkit::waitFor([&] { return requestsOf(server, sixth) == 1; }, 30s));
  pauseDownload(id);
  ASSERT_TRUE(recorder->waitForEvent(testkit::isEvent(CallbackKind::DownloadOperateState, id, 2)));
  goonDownload(id);
  expectDoneOnce(id);

  expectFetchedOnceBut(server, stream, 5);
  EXPECT_EQ(testkit::readFile(out), testkit::readFile(reference));
}

TEST_F(HlsDownloadTest, MapPlaylistGivesInitAndFragmentsByteForByte) {
  const HlsStream stream = testkit::hlsFixture(HlsFixture::Fmp4);
  ASSERT_FALSE(stream.init.empty());
  HttpServer server;
  testkit::serveHls(server, "/f/", stream);
  const std::string out = dir.file("clip.mp4");
  const int id = download(server.url("/f/index.m3u8"), out);
  expectDoneOnce(id);
  std::string want = testkit::readFile(stream.folder + "/" + stream.init);
  for (const auto& p : stream.pieces) want += testkit::readFile(stream.folder + "/" + p.name);
  EXPECT_EQ(testkit::readFile(out), want);
}

TEST_F(HlsDownloadTest, EncryptedOrByteRangePlaylistFailsBeforeAnyPiece) {
  const HlsStream stream = testkit::hlsFixture(HlsFixture::Ts12);
  HttpServer server;
  testkit::serveHls(server, "/v/", stream);
  const std::string plain = testkit::vodPlaylist(stream);
  const std::string tag = "#EXT-X-MEDIA-SEQUENCE:0\n";
  const size_t at = plain.find(tag) + tag.size();
  server.serve("/v/key.m3u8", plain.substr(0, at) + "#EXT-X-KEY:METHOD=AES-128,URI=\"k.bin\"\n" +
                                  plain.substr(at));
  server.serve("/v/range.m3u8",
               plain.substr(0, at) + "#EXT-X-BYTERANGE:1000@0\n" + plain.substr(at));
  for (const char* name : {"/v/key.m3u8", "/v/range.m3u8"}) {
    const int id = download(server.url(name), dir.file("clip.mp4"));
    ASSERT_TRUE(waitForEnd(id)) << recorder->dump();
    EXPECT_EQ(failureCodes(id), std::vector<int64_t>{kHlsUnsupported}) << name;
    EXPECT_EQ(doneCount(id), 0u);
  }
  for (const auto& p : stream.pieces) EXPECT_EQ(requestsOf(server, "/v/" + p.name), 0u);
  EXPECT_FALSE(fs::exists(dir.file("clip.mp4")));
}


// A live playlist of 5 pieces that gains one a second, starting with 2:
// every piece is fetched once, the end tag ends the recording with one done
// report, and the output holds all of it.
void HlsDownloadTest::recordLive(int window) {
  const HlsStream stream = firstPieces(testkit::hlsFixture(HlsFixture::Ts12), 5);
  HttpServer server;
  testkit::LivePlaylist live(server, "/l/", stream, window, 2, 1000ms);
  const std::string out = dir.file("live.mp4");
  const int id = download(server.url("/l/live.m3u8"), out);
  expectDoneOnce(id);
  for (const auto& p : stream.pieces) EXPECT_EQ(requestsOf(server, "/l/" + p.name), 1u) << p.name;
  bool sawLive = false;
  for (const auto& e : recorder->events(CallbackKind::DownloadBegin, id)) {
    sawLive = sawLive || e.arg(0) == 10200;
  }
  EXPECT_TRUE(sawLive) << recorder->dump();
  const auto probe = testkit::probeMedia(out);
  ASSERT_TRUE(probe.opened);
  EXPECT_NEAR(probe.duration, stream.seconds, 0.25);
}

TEST_F(HlsDownloadTest, LiveSlidingWindowMissesNoPieceAndEndsOnce) { recordLive(2); }

// An EVENT playlist keeps its media sequence and only grows.
TEST_F(HlsDownloadTest, LiveEventPlaylistWithAFixedSequenceKeepsGrowing) { recordLive(100); }

TEST_F(HlsDownloadTest, StopOfALiveRecordingFinishesAPlayableFile) {
  const HlsStream stream = testkit::hlsFixture(HlsFixture::Ts12);
  HttpServer server;
  testkit::LivePlaylist live(server, "/l/", stream, 3, 2, 1000ms);
  const std::string out = dir.file("live.mp4");
  int id = -1;
  ASSERT_NO_FATAL_FAILURE(startRecording(server, id));
  // A pause of a live recording changes nothing: no state is reported and
  // the recording goes on.
  pauseDownload(id);
  const size_t atPause = piecesServed(server, "/l/");
  EXPECT_TRUE(testkit::waitFor([&] { return piecesServed(server, "/l/") > atPause; }, 30s))
      << "no piece fetched after the pause";
  live.hold();
  stopDownload(id);
  expectDoneOnce(id);
  EXPECT_EQ(recorder->count(testkit::isEvent(CallbackKind::DownloadOperateState, id, 2)), 0u)
      << recorder->dump();
  const auto probe = testkit::probeMedia(out);
  ASSERT_TRUE(probe.opened);
  EXPECT_GE(probe.duration, 1.5);
}

struct VariantCase {
  int quality;
  const char* chosen;
};

TEST_F(HlsDownloadTest, MasterFetchesOnlyTheVariantTheQualityPicks) {
  const HlsStream stream = testkit::hlsFixture(HlsFixture::Ts12);
  HttpServer server;
  testkit::serveHls(server, "/seg/", stream);
  const std::string media = testkit::vodPlaylist(stream, "/seg/", 2);
  for (const char* v : {"/m/360/index.m3u8", "/m/720/index.m3u8", "/m/1080/index.m3u8",
                        "/m/nores/index.m3u8"}) {
    server.serve(v, media);
  }
  server.serve("/m/master.m3u8",
               "#EXTM3U\n"
               "#EXT-X-STREAM-INF:BANDWIDTH=2000000,RESOLUTION=1280x720\n720/index.m3u8\n"
               "#EXT-X-STREAM-INF:BANDWIDTH=500000,RESOLUTION=640x360\n360/index.m3u8\n"
               "#EXT-X-STREAM-INF:BANDWIDTH=5000000,RESOLUTION=1920x1080\n1080/index.m3u8\n");
  server.serve("/m/nores.m3u8",
               "#EXTM3U\n"
               "#EXT-X-STREAM-INF:BANDWIDTH=100\n360/index.m3u8\n"
               "#EXT-X-STREAM-INF:BANDWIDTH=900\nnores/index.m3u8\n");
  const VariantCase cases[] = {{720, "/m/720/index.m3u8"},
                               {1000, "/m/720/index.m3u8"},
                               {100, "/m/360/index.m3u8"},
                               {4000, "/m/1080/index.m3u8"}};
  int n = 0;
  for (const auto& c : cases) {
    const size_t before = requestsOf(server, c.chosen);
    const int id = download(server.url("/m/master.m3u8"), dir.file(std::to_string(n++) + ".mp4"),
                            c.quality);
    expectDoneOnce(id);
    EXPECT_EQ(requestsOf(server, c.chosen), before + 1) << c.quality;
    EXPECT_EQ(requestsOf(server, "/m/360/index.m3u8") + requestsOf(server, "/m/720/index.m3u8") +
                  requestsOf(server, "/m/1080/index.m3u8"),
              static_cast<size_t>(n))
        << "one variant per download";
    // A master has no end tag; the finished variant makes it no live stream.
    for (const auto& e : recorder->events(CallbackKind::DownloadBegin, id)) {
      EXPECT_EQ(e.arg(0), 200);
    }
  }
  const int id = download(server.url("/m/nores.m3u8"), dir.file("nores.mp4"));
  expectDoneOnce(id);
  EXPECT_EQ(requestsOf(server, "/m/nores/index.m3u8"), 1u);
}

TEST_F(HlsDownloadTest, MasterListingItselfOrAMasterFailsCleanly) {
  HttpServer server;
  server.serve("/m/self.m3u8", "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=1\nself.m3u8\n");
  server.serve("/m/outer.m3u8", "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=1\ninner.m3u8\n");
  server.serve("/m/inner.m3u8", "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=1\nouter.m3u8\n");
  for (const char* name : {"/m/self.m3u8", "/m/outer.m3u8"}) {
    const int id = download(server.url(name), dir.file("clip.mp4"));
    ASSERT_TRUE(waitForEnd(id, 20s)) << recorder->dump();
    EXPECT_EQ(failureCodes(id), std::vector<int64_t>{kNoPieceMerged}) << name;
    EXPECT_EQ(doneCount(id), 0u);
  }
  EXPECT_EQ(requestsOf(server, "/m/self.m3u8"), 1u);
  EXPECT_EQ(requestsOf(server, "/m/inner.m3u8"), 1u);
}

TEST_F(HlsDownloadTest, FailuresComeAsBeginReportsWithoutDone) {
  HttpServer server;
  server.serve("/v/empty.m3u8", "#EXTM3U\n#EXT-X-ENDLIST\n");
  FaultPlan gone;
  gone.statuses = std::vector<int>(10, 404);
  server.setFaults("/v/missing.m3u8", gone);
  server.serve("/v/missing.m3u8", "#EXTM3U\n");
  struct Case {
    const char* path;
    int64_t code;
  };
  for (const Case& c : {Case{"/v/missing.m3u8", 404}, Case{"/v/empty.m3u8", kNoPieceMerged}}) {
    SCOPED_TRACE(c.path);
    const int id = download(server.url(c.path), dir.file("clip.mp4"));
    expectFailsOnce(id, c.code, 30s);
  }
}

// Pieces that arrive but cannot be joined (no media in them) fail the
// download with one failure report, however many there are and wherever
// they are: none is left out of a file reported done.
TEST_F(HlsDownloadTest, PiecesThatCannotBeJoinedFailTheDownload) {
  const HlsStream stream = testkit::hlsFixture(HlsFixture::Ts12);
  HttpServer server;
  testkit::serveHls(server, "/v/", stream);
  struct Case {
    const char* name;
    const char* layout;  // g: the next good piece, b: a piece that is no media
    int64_t failure;     // 0: done
  };
  const std::vector<Case> cases = {
      {"twelve-bad", "bbbbbbbbbbbb", kPiecesNotMerged},
      {"three-bad", "bbb", kPiecesNotMerged},
      {"nine-bad-between-good", "gbbbbbbbbbg", kPiecesNotMerged},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string playlist = "#EXTM3U\n#EXT-X-TARGETDURATION:2\n";
    size_t good = 0;
    double seconds = 0;
    for (size_t i = 0; c.layout[i] != '\0'; ++i) {
      std::string name;
      if (c.layout[i] == 'g') {
        name = stream.pieces[good].name;
        seconds += std::stod(stream.pieces[good++].duration);
      } else {
        name = std::string(c.name) + "-bad" + std::to_string(i) + ".ts";
        server.serve("/v/" + name, "not a transport stream\n", "video/mp2t");
      }
      playlist += "#EXTINF:1.0,\n" + name + "\n";
    }
    server.serve(std::string("/v/") + c.name + ".m3u8", playlist + "#EXT-X-ENDLIST\n");
    const std::string out = dir.file(std::string(c.name) + ".mp4");
    const int id = download(server.url(std::string("/v/") + c.name + ".m3u8"), out);
    if (c.failure != 0) {
      expectFailsOnce(id, c.failure, 60s);
      continue;
    }
    expectDoneOnce(id);
    const auto probe = testkit::probeMedia(out);
    ASSERT_TRUE(probe.opened);
    EXPECT_NEAR(probe.duration, seconds, 0.25);
  }
}

// A piece that arrives and is no media (an error page sent with status
// 200, a single byte, a few hundred random bytes) is a failed piece, like
// one that comes empty: it is asked for again, and one that is never media
// fails the download (3009) instead of leaving a hole in a file reported
// done, with nothing at the save path. So for MPEG-TS pieces, joined
// packet by packet, and for the fragments of a stream with an
// initialisation section, whose bytes are appended.
struct NoMediaCase {
  const char* name;
  std::string body;
};

void PrintTo(const NoMediaCase& c, std::ostream* os) { *os << c.name; }

std::string randomBytes(size_t n) {
  std::string bytes(n, '\0');
  uint32_t x = 2463534242u;
  for (auto& b : bytes) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<char>(x & 0xff);
  }
  return bytes;
}

class HlsNoMediaPieceTest : public HlsDownloadTest,
                            public ::testing::WithParamInterface<NoMediaCase> {};

TEST_P(HlsNoMediaPieceTest, IsFetchedAgainAndNeverLeftOut) {
  HttpServer server;
  const std::string bad = GetParam().body;
  struct Shape {
    const char* name;
    HlsFixture fixture;
    int badAnswers;  // the first answers of the middle piece that are no media; -1: all
  };
  for (const Shape shape :
       {Shape{"once", HlsFixture::Ts12, 1}, Shape{"always", HlsFixture::Ts12, -1},
        Shape{"fragmentOnce", HlsFixture::Fmp4, 1},
        Shape{"fragmentAlways", HlsFixture::Fmp4, -1}}) {
    SCOPED_TRACE(shape.name);
    const HlsStream stream = testkit::hlsFixture(shape.fixture);
    const std::string base = std::string("/") + shape.name + "/";
    const double seconds = serveThreePieces(server, base, stream, {1}, shape.badAnswers, bad);
    const std::string out = dir.file(std::string(shape.name) + ".mp4");
    const int id = download(server.url(base + "index.m3u8"), out);
    const std::string middle = base + stream.pieces[1].name;
    if (shape.badAnswers >= 0) {
      expectDoneOnce(id);
      const auto probe = testkit::probeMedia(out);
      ASSERT_TRUE(probe.opened);
      EXPECT_NEAR(probe.duration, seconds, 0.25) << "a hole in the output";
      EXPECT_EQ(requestsOf(server, middle), 2u);
    } else {
      expectFailsOnce(id, kPiecesNotMerged, 120s);
      EXPECT_FALSE(fs::exists(out));
      EXPECT_EQ(requestsOf(server, middle), 10u) << "not asked for like a failed piece";
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Bodies, HlsNoMediaPieceTest,
    ::testing::Values(
        NoMediaCase{"ErrorPage",
                    "<!DOCTYPE html>\n<html><head><title>Service Unavailable</title></head>\n"
                    "<body><h1>Service Unavailable</h1><p>The server is busy. Please try again "
                    "later.</p></body></html>\n"},
        NoMediaCase{"OneByte", std::string(1, '\x47')},
        NoMediaCase{"RandomBytes", randomBytes(376)}),
    [](const ::testing::TestParamInfo<NoMediaCase>& info) { return std::string(info.param.name); });

TEST_F(HlsDownloadTest, LinkThatIsNoPlaylistIsTheFileItself) {
  HttpServer server;
  // Bodies whose first bytes tell, and short ones that end before they do.
  const std::vector<std::string> bodies = {HttpServer::pattern(0, 5000), "", "#EXT", "\n\n"};
  for (size_t i = 0; i < bodies.size(); ++i) {
    const std::string path = "/v/file" + std::to_string(i) + ".m3u8";
    server.serve(path, bodies[i]);
    const std::string out = dir.file("clip" + std::to_string(i) + ".bin");
    // A signed link with a dot in its query is still read as what it is.
    const int id = download(server.url(path + "?token=a.b"), out);
    expectDoneOnce(id);
    EXPECT_EQ(testkit::readFile(out), bodies[i]) << i;
    EXPECT_FALSE(fs::exists(out + ".new1")) << i;
  }
}

// All requests made to path have ended (their answers sent or cut off).
bool requestsEnded(const HttpServer& server, const std::string& path) {
  for (const auto& r : server.requests()) {
    if (r.path == path && r.finished == std::chrono::steady_clock::time_point()) return false;
  }
  return true;
}

std::uint64_t bytesSentFor(const HttpServer& server, const std::string& path) {
  std::uint64_t n = 0;
  for (const auto& r : server.requests()) n += r.path == path ? r.bytesSent : 0;
  return n;
}

// The first progress report of id whose done count passes `above`.
testkit::CallbackRecorder::Match progressPast(int id, int64_t above) {
  return [id, above](const CallbackEvent& e) {
    return e.kind == CallbackKind::Downloading && e.id == id && e.arg(0) == -1 && e.arg(3) > above;
  };
}

// Tens of megabytes behind a link that is no playlist: the first bytes
// tell, and the segmented download writes it to disk while the server is
// still sending it (the body is never held whole), reports progress, pauses,
// resumes where it stopped and ends with the served bytes.
TEST_F(HlsDownloadTest, LargeFileBehindTheLinkGoesToDiskAndPausesAndResumes) {
  HttpServer server;
  const std::uint64_t size = std::uint64_t(24) << 20;
  const std::string path = "/v/big.m3u8";
  server.serveGenerated(path, size);
  // Every answer stops after 1 MiB until released, so the download is still
  // under way when its progress passes 2 MiB (the file is cut into three
  // ranges of 8 MiB), however fast the machine.
  FaultPlan held;
  held.holdAfter = 1 << 20;
  server.setFaults(path, held);
  const std::string out = dir.file("big.mp4");
  const int id = download(server.url(path), out);

  ASSERT_TRUE(recorder->waitForEvent(progressPast(id, int64_t(2) << 20), 30s)) << recorder->dump();
  EXPECT_LT(server.bodyBytesSent(), size) << "progress only after the whole body was sent";
  pauseDownload(id);
  ASSERT_TRUE(recorder->waitForEvent(testkit::isEvent(CallbackKind::DownloadOperateState, id, 2)));
  int64_t received = 0;
  for (const auto& e : recorder->events(CallbackKind::Downloading, id)) {
    if (e.arg(0) == -1) received = std::max(received, e.arg(3));
  }
  // The held answers go on into the closed connections and end; what they
  // push into them never reaches the download.
  server.releaseHeld();
  ASSERT_TRUE(testkit::waitFor([&] { return requestsEnded(server, path); }, 30s));
  const std::uint64_t beforeResume = bytesSentFor(server, path);
  goonDownload(id);
  expectDoneOnce(id);

  EXPECT_TRUE(testkit::readFile(out) == HttpServer::pattern(0, size)) << "not the served bytes";
  // Only what was missing was asked for again.
  EXPECT_LT(bytesSentFor(server, path) - beforeResume, size - static_cast<std::uint64_t>(received) / 2);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1)
      << "records or the piece folder left behind";
}

// An endless body behind a link that is no playlist goes to disk as it
// comes, with progress, until the download is cancelled.
TEST_F(HlsDownloadTest, EndlessFileBehindTheLinkGoesToDiskUntilCancelled) {
  HttpServer server;
  const std::string path = "/v/stream.bin";
  server.serveGenerated(path, std::uint64_t(1) << 40);
  FaultPlan endless;
  endless.noContentLength = true;
  endless.bytesPerSecond = 8 << 20;
  server.setFaults(path, endless);
  const std::string out = dir.file("stream.mp4");
  const int id = download(server.url(path), out);

  const int64_t some = int64_t(2) << 20;
  ASSERT_TRUE(recorder->waitForEvent(progressPast(id, some), 30s)) << recorder->dump();
  // On disk in the working folder; nothing is at the save path before it
  // is whole.
  std::error_code ec;
  const auto onDisk = fs::file_size(out + ".parts/output.direct", ec);
  EXPECT_TRUE(!ec && onDisk >= static_cast<std::uintmax_t>(some)) << "not on disk";
  EXPECT_FALSE(fs::exists(out));
  cancelDownoad(id);
  EXPECT_EQ(recorder->count(testkit::isEvent(CallbackKind::DownloadOperateState, id, 4)), 1u);
  EXPECT_TRUE(testkit::waitFor([&] { return requestsEnded(server, path); }, 30s));
  EXPECT_TRUE(testkit::waitFor([&] { return fs::is_empty(dir.path()); }, 30s))
      << "the file, its records and the piece folder all go";
  EXPECT_EQ(doneCount(id), 0u) << recorder->dump();
  EXPECT_TRUE(failureCodes(id).empty()) << recorder->dump();
}

// A playlist that never ends is read up to its cap, then the download fails
// once, without asking again.
TEST_F(HlsDownloadTest, EndlessPlaylistFailsOnceAtItsCap) {
  HttpServer server;
  const std::string path = "/v/endless.m3u8";
  server.serveGenerated(path, std::uint64_t(1) << 40, "application/vnd.apple.mpegurl",
                        "#EXTM3U\n#EXT-X-TARGETDURATION:1\n#");
  FaultPlan endless;
  endless.noContentLength = true;
  endless.bytesPerSecond = 8 << 20;
  server.setFaults(path, endless);
  const int id = download(server.url(path), dir.file("clip.mp4"));
  expectFailsOnce(id, CURLE_WRITE_ERROR, 30s);
  EXPECT_EQ(requestsOf(server, path), 1u);
  EXPECT_LT(bytesSentFor(server, path), std::uint64_t(40) << 20);
}

// A piece whose server accepts and never answers, or trickles a byte a
// second: each try ends at the stall limit (shortened here), and after the
// usual ten tries the failure is reported once.
class HlsStallTest : public HlsDownloadTest, public ::testing::WithParamInterface<testkit::StallCase> {};

TEST_P(HlsStallTest, StalledPieceFailsOnceAfterItsTries) {
  download::setPieceStallSeconds(1);
  const HlsStream stream = testkit::hlsFixture(HlsFixture::Ts12);
  HttpServer server;
  testkit::serveHls(server, "/v/", stream);
  server.serve("/v/three.m3u8", testkit::vodPlaylist(stream, "", 3));
  const FaultPlan plan = testkit::stallPlan(GetParam());
  const std::string second = "/v/" + stream.pieces[1].name;
  server.setFaults(second, plan);
  const int id = download(server.url("/v/three.m3u8"), dir.file("clip.mp4"));
  expectFailsOnce(id, CURLE_OPERATION_TIMEDOUT, 120s);
  EXPECT_EQ(requestsOf(server, second), 10u);
  download::setPieceStallSeconds(0);
}

INSTANTIATE_TEST_SUITE_P(Servers, HlsStallTest, ::testing::ValuesIn(testkit::kStallCases),
                         testkit::stallCaseName);

// A playlist server that takes the request and never answers, or trickles:
// the fetch, its tries together, ends at its deadline (shortened here) and
// the download fails once with libcurl's time-out code.
class HlsSilentPlaylistTest : public HlsDownloadTest,
                              public ::testing::WithParamInterface<testkit::StallCase> {};

TEST_P(HlsSilentPlaylistTest, PlaylistFetchFailsOnceAtItsDeadline) {
  download::setListFetchSeconds(1);
  const HlsStream stream = testkit::hlsFixture(HlsFixture::Ts12);
  HttpServer server;
  testkit::serveHls(server, "/v/", stream);
  server.setFaults("/v/index.m3u8", testkit::stallPlan(GetParam()));
  const int id = download(server.url("/v/index.m3u8"), dir.file("clip.mp4"));
  expectFailsOnce(id, CURLE_OPERATION_TIMEDOUT, 30s);
  EXPECT_FALSE(fs::exists(dir.file("clip.mp4")));
  download::setListFetchSeconds(0);
}

INSTANTIATE_TEST_SUITE_P(Servers, HlsSilentPlaylistTest, ::testing::ValuesIn(testkit::kStallCases),
                         testkit::stallCaseName);

// Three silent playlist servers take all three run slots for no longer than
// the fetch deadline: a fourth, healthy download still starts and finishes.
TEST_F(HlsDownloadTest, ThreeSilentPlaylistsDoNotKeepAFourthDownloadWaiting) {
  download::setListFetchSeconds(2);
  const HlsStream stream = testkit::hlsFixture(HlsFixture::Ts12);
  HttpServer server;
  testkit::serveHls(server, "/v/", stream);
  FaultPlan silent;
  silent.stallBeforeHead = true;
  silent.stallFor = std::chrono::seconds(120);
  std::vector<int> held;
  for (int i = 0; i < 3; ++i) {
    const std::string path = "/s/" + std::to_string(i) + ".m3u8";
    server.serve(path, testkit::vodPlaylist(stream, "/v/"));
    server.setFaults(path, silent);
    held.push_back(download(server.url(path), dir.file("silent" + std::to_string(i) + ".mp4")));
  }
  const int healthy = download(server.url("/v/index.m3u8"), dir.file("clip.mp4"));
  for (const int id : held) expectFailsOnce(id, CURLE_OPERATION_TIMEDOUT, 30s);
  expectDoneOnce(healthy);
  EXPECT_TRUE(fs::exists(dir.file("clip.mp4")));
  download::setListFetchSeconds(0);
}

// A piece whose video or sound is in another codec than the output's
// tracks cannot be joined into them: like a piece that is no media, it is
// fetched again, and one that never can be joined fails the download with
// nothing at the save path, rather than a done with a hole.
class HlsForeignCodecTest : public HlsDownloadTest,
                            public ::testing::WithParamInterface<testkit::ForeignPiece> {};

TEST_P(HlsForeignCodecTest, PieceInAnotherCodecFailsTheDownload) {
  const HlsStream stream = testkit::hlsFixture(HlsFixture::Ts12);
  HttpServer server;
  testkit::serveHls(server, "/v/", stream);
  server.serve("/v/foreign.ts", testkit::readFile(testkit::foreignPiece(GetParam())),
               "video/mp2t");
  std::string playlist = "#EXTM3U\n#EXT-X-TARGETDURATION:1\n";
  for (size_t i = 0; i < 4; ++i) {
    if (i == 2) playlist += "#EXTINF:1.000000,\nforeign.ts\n";
    playlist += "#EXTINF:" + stream.pieces[i].duration + ",\n" + stream.pieces[i].name + "\n";
  }
  server.serve("/v/mixed.m3u8", playlist + "#EXT-X-ENDLIST\n");
  const std::string out = dir.file("clip.mp4");
  const int id = download(server.url("/v/mixed.m3u8"), out);
  expectFailsOnce(id, kPiecesNotMerged, 120s);
  EXPECT_FALSE(fs::exists(fs::symlink_status(out)));
  EXPECT_EQ(requestsOf(server, "/v/foreign.ts"), 10u) << "not asked for like a failed piece";
}

INSTANTIATE_TEST_SUITE_P(
    Codecs, HlsForeignCodecTest,
    ::testing::Values(testkit::ForeignPiece::Mpeg2Video, testkit::ForeignPiece::HevcVideo,
                      testkit::ForeignPiece::Vp9Video, testkit::ForeignPiece::Mp3Audio,
                      testkit::ForeignPiece::Mp2Audio, testkit::ForeignPiece::OpusAudio),
    [](const ::testing::TestParamInfo<testkit::ForeignPiece>& info) {
      return std::string(testkit::foreignPieceName(info.param));
    });

// A playlist may list at most download::kMaxPieces pieces: one more fails
// once with kTooManyPieces before any piece is asked for; one at the bound is
// taken (its first piece is asked for, and answers 404 here).
TEST_F(HlsDownloadTest, PlaylistPastThePieceBoundFailsBeforeAnyPiece) {
  HttpServer server;
  struct Case {
    const char* name;
    int pieces;
    int64_t failure;
    size_t firstPieceRequests;
  };
  for (const Case& c : {Case{"past", download::kMaxPieces + 1, kTooManyPieces, 0},
                        Case{"at", download::kMaxPieces, 404, 10}}) {
    SCOPED_TRACE(c.name);
    std::string playlist = "#EXTM3U\n#EXT-X-TARGETDURATION:1\n";
    playlist.reserve(static_cast<size_t>(c.pieces) * 20);
    for (int i = 0; i < c.pieces; ++i) playlist += "#EXTINF:1,\n" + std::to_string(i) + "\n";
    const std::string path = std::string("/") + c.name + "/index.m3u8";
    server.serve(path, playlist + "#EXT-X-ENDLIST\n");
    const int id = download(server.url(path), dir.file(std::string(c.name) + ".mp4"));
    // Reading a list this long is slow under the sanitizers.
    expectFailsOnce(id, c.failure, 300s);
    EXPECT_EQ(requestsOf(server, std::string("/") + c.name + "/0"), c.firstPieceRequests);
    // No other piece was asked for.
    size_t underCase = 0;
    for (const auto& r : server.requests()) underCase += r.path.rfind(std::string("/") + c.name, 0) == 0;
    EXPECT_EQ(underCase, requestsOf(server, path) + c.firstPieceRequests);
  }
}

// However many pieces arrive, a run reports its start once; the progress
// goes in the progress reports.
TEST_F(HlsDownloadTest, StartIsReportedOncePerRun) {
  const HlsStream stream = testkit::hlsFixture(HlsFixture::Ts12);
  HttpServer server;
  std::string playlist = "#EXTM3U\n#EXT-X-TARGETDURATION:1\n";
  constexpr size_t kPieces = 48;
  for (size_t i = 0; i < kPieces; ++i) {
    const auto& piece = stream.pieces[i % stream.pieces.size()];
    const std::string name = "p" + std::to_string(i) + ".ts";
    server.serve("/v/" + name, testkit::readFile(stream.folder + "/" + piece.name), "video/mp2t");
    playlist += "#EXTINF:" + piece.duration + ",\n" + name + "\n";
  }
  server.serve("/v/long.m3u8", playlist + "#EXT-X-ENDLIST\n");
  const int id = download(server.url("/v/long.m3u8"), dir.file("clip.mp4"));
  expectDoneOnce(id);
  EXPECT_GE(recorder->events(CallbackKind::Downloading, id).size(), kPieces);
  const auto begins = recorder->events(CallbackKind::DownloadBegin, id);
  ASSERT_EQ(begins.size(), 1u) << recorder->dump();
  EXPECT_EQ(begins.front().arg(0), 200);
}

TEST_F(HlsDownloadTest, EmptySavePathFailsBeforeWritingAnything) {
  const HlsStream stream = testkit::hlsFixture(HlsFixture::Ts12);
  HttpServer server;
  testkit::serveHls(server, "/v/", stream);
  const fs::path cwd = fs::current_path();
  fs::current_path(dir.path());
  const int id = download(server.url("/v/index.m3u8"), "");
  const bool ended = waitForEnd(id, 30s);
  fs::current_path(cwd);
  ASSERT_TRUE(ended) << recorder->dump();
  EXPECT_EQ(failureCodes(id), std::vector<int64_t>{kNoSavePath}) << recorder->dump();
  EXPECT_EQ(doneCount(id), 0u);
  EXPECT_TRUE(fs::is_empty(dir.path())) << "nothing in the current folder";
}

// clip.mp4 and clip.mkv in one folder, at the same time: each keeps its own
// pieces, and each output holds every packet of the stream.
TEST_F(HlsDownloadTest, TwoSavePathsWithOneStemKeepTheirPiecesApart) {
  const HlsStream stream = testkit::hlsFixture(HlsFixture::Ts12);
  HttpServer server;
  testkit::serveHls(server, "/v/", stream);
  // The same downloads one at a time, each in a folder of its own.
  for (const char* name : {"clip.mp4", "clip.mkv"}) {
    fs::create_directory(dir.path() / "ref");
    expectDoneOnce(download(server.url("/v/index.m3u8"), (dir.path() / "ref" / name).string()));
  }
  const int a = download(server.url("/v/index.m3u8"), dir.file("clip.mp4"));
  const int b = download(server.url("/v/index.m3u8"), dir.file("clip.mkv"));
  expectDoneOnce(a);
  expectDoneOnce(b);
  for (const char* name : {"clip.mp4", "clip.mkv"}) {
    const auto want = testkit::probeMedia((dir.path() / "ref" / name).string());
    const auto got = testkit::probeMedia(dir.file(name));
    ASSERT_NE(want.first("video"), nullptr) << name;
    ASSERT_NE(got.first("video"), nullptr) << name;
    ASSERT_FALSE(want.first("video")->packetHashes.empty());
    EXPECT_EQ(got.first("video")->packetHashes, want.first("video")->packetHashes) << name;
  }
  EXPECT_FALSE(fs::exists(dir.file("clip.mp4.parts")));
  EXPECT_FALSE(fs::exists(dir.file("clip.mkv.parts")));
}

TEST_F(HlsDownloadTest, CancelKeepsTheDottedParentFolderAndWhatIsNotOurs) {
  const HlsStream stream = testkit::hlsFixture(HlsFixture::Ts12);
  HttpServer server;
  testkit::serveHls(server, "/v/", stream);
  FaultPlan hang;
  hang.stallBeforeHead = true;
  server.setFaults("/v/" + stream.pieces[3].name, hang);
  const fs::path parent = dir.path() / "my.videos";
  fs::create_directories(parent);
  testkit::writeFile((parent / "keep.txt").string(), "mine");
  const std::string out = (parent / "clip").string();
  const int id = download(server.url("/v/index.m3u8"), out);
  ASSERT_TRUE(testkit::waitFor(
      [&] { return requestsOf(server, "/v/" + stream.pieces[3].name) == 1; }, 30s));
  const fs::path pieces = parent / "clip.parts";
  EXPECT_TRUE(fs::is_directory(pieces));
  testkit::writeFile((pieces / "notes.txt").string(), "also mine");
  cancelDownoad(id);
  EXPECT_EQ(recorder->count(testkit::isEvent(CallbackKind::DownloadOperateState, id, 4)), 1u);
  // The download's files go on its own thread, after the cancel returned.
  EXPECT_TRUE(testkit::waitFor(
      [&] {
        return !fs::exists(out) &&
               std::distance(fs::directory_iterator(pieces), fs::directory_iterator()) == 1;
      },
      30s));
  EXPECT_TRUE(fs::is_directory(parent));
  EXPECT_TRUE(fs::exists(parent / "keep.txt"));
  EXPECT_FALSE(fs::exists(out));
  // The folder holds something that is not ours, so it stays with it.
  EXPECT_TRUE(fs::exists(pieces / "notes.txt"));
  EXPECT_EQ(std::distance(fs::directory_iterator(pieces), fs::directory_iterator()), 1);
  EXPECT_EQ(doneCount(id), 0u);
}

// The caller of a cancel only flags and reports: it does not wait for the
// download's own thread (held here inside a progress report) nor delete
// the pieces itself.
TEST_F(HlsDownloadTest, CancelReturnsWhileTheDownloadsThreadIsBusy) {
  const HlsStream stream = testkit::hlsFixture(HlsFixture::Ts12);
  HttpServer server;
  testkit::serveHls(server, "/v/", stream);
  const int id = cancelHeldAt(
      [](const CallbackEvent& e) { return e.kind == CallbackKind::Downloading; },
      [&] { return download(server.url("/v/index.m3u8"), dir.file("clip.mp4")); });
  ASSERT_FALSE(HasFailure());
  EXPECT_EQ(recorder->count(testkit::isEvent(CallbackKind::DownloadOperateState, id, 4)), 1u);
  EXPECT_TRUE(testkit::waitFor([&] { return fs::is_empty(dir.path()); }, 30s))
      << "pieces, resume list, output and piece folder all go";
  EXPECT_EQ(doneCount(id), 0u) << recorder->dump();
}

TEST_F(HlsDownloadTest, VideoAndAudioPlaylistsAreJoined) {
  const HlsStream video = testkit::hlsFixture(HlsFixture::Fmp4);
  const HlsStream audio = testkit::hlsFixture(HlsFixture::AudioTs4);
  HttpServer server;
  testkit::serveHls(server, "/v/", video);
  testkit::serveHls(server, "/a/", audio);
  const std::string out = dir.file("clip.mp4");
  const int id = download(server.url("/v/index.m3u8") + ";" + server.url("/a/index.m3u8"), out);
  expectDoneOnce(id);
  const auto probe = testkit::probeMedia(out);
  ASSERT_TRUE(probe.opened);
  EXPECT_EQ(probe.count("video"), 1);
  EXPECT_EQ(probe.count("audio"), 1);
  EXPECT_FALSE(fs::exists(out + ".mp3"));
  EXPECT_FALSE(fs::exists(dir.file("clip.mp4.parts")));
}

TEST_F(HlsDownloadTest, PauseDuringTheJoinKeepsTheDownloadResumable) {
  const HlsStream video = testkit::hlsFixture(HlsFixture::Fmp4);
  const HlsStream audio = testkit::hlsFixture(HlsFixture::AudioTs60);
  HttpServer server;
  testkit::serveHls(server, "/v/", video);
  testkit::serveHls(server, "/a/", audio);
  const std::string out = dir.file("clip.mp4");
  const int id = download(server.url("/v/index.m3u8") + ";" + server.url("/a/index.m3u8"), out);
  // The join converts the minute of audio first and reports as it goes.
  ASSERT_TRUE(recorder->waitForEvent(testkit::isEvent(CallbackKind::ConvertProgress, id), 60s))
      << recorder->dump();
  pauseDownload(id);
  ASSERT_TRUE(recorder->waitForEvent(testkit::isEvent(CallbackKind::DownloadOperateState, id, 2)));
  EXPECT_FALSE(recorder->waitForEvent(testkit::isEvent(CallbackKind::DownloadDone, id, -1), 500ms))
      << "done while paused";
  goonDownload(id);
  expectDoneOnce(id);
  const auto probe = testkit::probeMedia(out);
  ASSERT_TRUE(probe.opened);
  EXPECT_EQ(probe.count("video"), 1);
  EXPECT_EQ(probe.count("audio"), 1);
  for (const auto& p : audio.pieces) EXPECT_EQ(requestsOf(server, "/a/" + p.name), 1u) << p.name;
}

pid_t startDriver(const std::string& url, const std::string& target) {
  return testkit::startProgram({HLS_DRIVER, url, target});
}

int waitExit(pid_t pid) { return testkit::waitProgram(pid); }

TEST_F(HlsDownloadTest, KilledProcessResumesFromItsListAndGivesTheSameFile) {
  const HlsStream stream = testkit::hlsFixture(HlsFixture::Ts12);
  HttpServer reference;
  testkit::serveHls(reference, "/v/", stream);
  const std::string want = dir.file("reference.mp4");
  ASSERT_EQ(waitExit(startDriver(reference.url("/v/index.m3u8"), want)), 0);

  HttpServer server;
  testkit::serveHls(server, "/v/", stream);
  const std::string seventh = hangOnce(server, stream, 6);
  const std::string out = dir.file("clip.mp4");
  const pid_t first = startDriver(server.url("/v/index.m3u8"), out);
  ASSERT_TRUE(testkit::waitFor([&] { return requestsOf(server, seventh) == 1; }, 30s));
  ASSERT_EQ(::kill(first, SIGKILL), 0);
  EXPECT_EQ(waitExit(first), 128 + SIGKILL);
  ASSERT_EQ(waitExit(startDriver(server.url("/v/index.m3u8"), out)), 0);
  expectFetchedOnceBut(server, stream, 6);
  EXPECT_EQ(testkit::readFile(out), testkit::readFile(want));
}


// Makes the first request for piece i of /v/ wait, its head unsent, until
// the server releases it; returns its path.
std::string holdOnce(HttpServer& server, const HlsStream& stream, size_t i) {
  FaultPlan hold;
  hold.holdAfter = 0;
  hold.times = 1;
  const std::string path = "/v/" + stream.pieces[i].name;
  server.setFaults(path, hold);
  return path;
}

// The bytes of a download of the whole Ts12 stream, made in a folder of its
// own.
std::string referenceOutput(const HlsStream& stream, const testkit::TempDir& dir) {
  HttpServer plain;
  testkit::serveHls(plain, "/v/", stream);
  fs::create_directories(dir.path() / "ref");
  const std::string path = (dir.path() / "ref" / "reference.mp4").string();
  return waitExit(startDriver(plain.url("/v/index.m3u8"), path)) == 0 ? testkit::readFile(path)
                                                                       : std::string();
}

// The save path takes the output only once it is whole: what happens at
// that name while the pieces come in (the file there removed, or renamed
// away) leaves the done report with the whole stream at it.
TEST_F(HlsDownloadTest, SavePathHoldsTheWholeStreamWhateverHappenedThereMidway) {
  const HlsStream stream = testkit::hlsFixture(HlsFixture::Ts12);
  const std::string want = referenceOutput(stream, dir);
  ASSERT_FALSE(want.empty());
  struct Case {
    const char* name;
    void (*act)(const std::string& out);
  };
  const Case cases[] = {
      {"removed", [](const std::string& out) { fs::remove(out); }},
      {"renamed", [](const std::string& out) {
         std::error_code ec;
         fs::rename(out, out + ".moved", ec);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpServer server;
    testkit::serveHls(server, "/v/", stream);
    const std::string sixth = holdOnce(server, stream, 5);
    const std::string out = dir.file(std::string(c.name) + ".mp4");
    const int id = download(server.url("/v/index.m3u8"), out);
    // Five pieces are in and the first of them joined.
    ASSERT_TRUE(testkit::waitFor([&] { return requestsOf(server, sixth) == 1; }, 30s));
    c.act(out);
    server.releaseHeld();
    expectDoneOnce(id);
    EXPECT_TRUE(fs::exists(out) && testkit::readFile(out) == want)
        << "not the whole stream at the save path";
  }
}

// A download that fails leaves nothing at its save path. What stays in
// the piece folder is what a later download of the link to that path goes
// on from (the pieces and their list); with nothing to go on from, the
// folder goes too.
TEST_F(HlsDownloadTest, FailedDownloadLeavesNothingAtItsSavePath) {
  const HlsStream stream = testkit::hlsFixture(HlsFixture::Ts12);
  const std::string want = referenceOutput(stream, dir);
  ASSERT_FALSE(want.empty());
  struct Case {
    const char* name;
    std::string faulty;  // the path that answers 404 ten times
    bool piecesKept;
  };
  const Case cases[] = {
      {"seventh-piece-missing", "/v/" + stream.pieces[6].name, true},
      {"playlist-missing", "/v/index.m3u8", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpServer server;
    testkit::serveHls(server, "/v/", stream);
    FaultPlan gone;
    gone.statuses = std::vector<int>(10, 404);
    server.setFaults(c.faulty, gone);
    const std::string out = dir.file(std::string(c.name) + ".mp4");
    const fs::path pieces = out + ".parts";
    expectFailsOnce(download(server.url("/v/index.m3u8"), out), 404, 60s);
    EXPECT_FALSE(fs::exists(out)) << "a partial output at the save path";
    // The failure is reported once the working files are settled.
    auto onlyPiecesLeft = [&] {
      if (!fs::exists(pieces)) return !c.piecesKept;
      if (!c.piecesKept) return false;
      for (const auto& entry : fs::directory_iterator(pieces)) {
        const std::string name = entry.path().filename().string();
        const std::string ext = entry.path().extension().string();
        if (name.size() != 32 + ext.size() || (ext != ".ts" && ext != ".rec")) return false;
      }
      return true;
    };
    EXPECT_TRUE(onlyPiecesLeft()) << "something beside the pieces";
    if (!c.piecesKept) continue;
    // The next download to that path fetches only what it lacks.
    expectDoneOnce(download(server.url("/v/index.m3u8"), out));
    for (size_t i = 0; i < stream.pieces.size(); ++i) {
      EXPECT_EQ(requestsOf(server, "/v/" + stream.pieces[i].name), i == 6 ? 11u : 1u) << i;
    }
    EXPECT_TRUE(fs::exists(out) && testkit::readFile(out) == want) << "not the whole stream";
  }
}

// A second download to a save path that a run (of this process or another)
// is downloading to is refused before it touches anything, and its cancel
// deletes nothing of the first run: that one ends with the whole stream.
TEST_F(HlsDownloadTest, SecondRunOnASavePathInUseIsRefusedAndTouchesNothing) {
  const HlsStream stream = testkit::hlsFixture(HlsFixture::Ts12);
  const std::string want = referenceOutput(stream, dir);
  ASSERT_FALSE(want.empty());
  for (const bool otherProcess : {false, true}) {
    SCOPED_TRACE(otherProcess ? "first run in another process" : "both runs in this process");
    HttpServer server;
    testkit::serveHls(server, "/v/", stream);
    const std::string sixth = holdOnce(server, stream, 5);
    const std::string out = dir.file(otherProcess ? "other.mp4" : "same.mp4");
    const std::string url = server.url("/v/index.m3u8");
    pid_t driver = -1;
    int first = -1;
    if (otherProcess) {
      driver = startDriver(url, out);
    } else {
      first = download(url, out);
    }
    ASSERT_TRUE(testkit::waitFor([&] { return requestsOf(server, sixth) == 1; }, 30s));
    const int second = download(url, out);
    expectFailsOnce(second, kTargetInUse, 30s);
    cancelDownoad(second);
    server.releaseHeld();
    if (otherProcess) {
      EXPECT_EQ(waitExit(driver), 0);
    } else {
      expectDoneOnce(first);
    }
    EXPECT_TRUE(fs::exists(out) && testkit::readFile(out) == want) << "not the whole stream";
    for (const auto& p : stream.pieces) EXPECT_EQ(requestsOf(server, "/v/" + p.name), 1u) << p.name;
    EXPECT_FALSE(fs::exists(out + ".parts"));
  }
}

// On a disk that takes the writes into its cache but cannot write them
// back, the download fails with a write error (23) instead of reporting
// done, and its save path holds nothing: for an output joined packet by
// packet and for one made of appended bytes.
TEST_F(HlsDownloadTest, DiskThatCannotWriteBackFailsTheDownload) {
  for (const HlsFixture fixture : {HlsFixture::Ts12, HlsFixture::Fmp4}) {
    const HlsStream stream = testkit::hlsFixture(fixture);
    SCOPED_TRACE(fixture == HlsFixture::Ts12 ? "joined" : "appended");
    testkit::LoopMount disk(std::uint64_t(32) << 20);
    if (!disk.problem().empty()) GTEST_SKIP() << disk.problem();
    ASSERT_TRUE(disk.fillBacking());
    HttpServer server;
    testkit::serveHls(server, "/s/", stream);
    const std::string out = disk.file("clip.mp4");
    expectFailsOnce(download(server.url("/s/index.m3u8"), out), CURLE_WRITE_ERROR, 60s);
    EXPECT_FALSE(fs::exists(out));
  }
}

// A live recording whose playlist stops answering: the eleventh failed
// refresh ends it. The application hears the failure (10404: a 404 of a
// live stream), then the done report of what was recorded, one of each.
TEST_F(HlsDownloadTest, LiveRecordingEndedByFailedRefreshesReportsTheFailureThenDone) {
  const HlsStream stream = testkit::hlsFixture(HlsFixture::Ts12);
  HttpServer server;
  testkit::LivePlaylist live(server, "/l/", stream, 3, 2, 1000ms);
  const std::string out = dir.file("live.mp4");
  int id = -1;
  ASSERT_NO_FATAL_FAILURE(startRecording(server, id));
  live.hold();
  FaultPlan gone;
  gone.statuses = std::vector<int>(100, 404);
  server.setFaults("/l/live.m3u8", gone);
  ASSERT_TRUE(recorder->waitForEvent(testkit::isEvent(CallbackKind::DownloadDone, id, -1), 90s))
      << recorder->dump();
  // Nothing more follows the done report.
  EXPECT_FALSE(saysMoreAfter(
      id, [](const CallbackEvent& e) { return e.kind == CallbackKind::DownloadDone; }))
      << recorder->dump();
  EXPECT_EQ(failureCodes(id), std::vector<int64_t>{10404}) << recorder->dump();
  EXPECT_EQ(doneCount(id), 1u) << recorder->dump();
  // The failure comes first, the done report last.
  const auto all = recorder->events();
  std::vector<std::string> order;
  for (const auto& e : all) {
    if (e.id != id) continue;
    if (e.kind == CallbackKind::DownloadDone) order.push_back("done");
    if (isFailure(e)) order.push_back("failure");
  }
  EXPECT_EQ(order, (std::vector<std::string>{"failure", "done"})) << recorder->dump();
  const auto probe = testkit::probeMedia(out);
  ASSERT_TRUE(probe.opened);
  EXPECT_GE(probe.duration, 1.5);
  EXPECT_FALSE(fs::exists(out + ".lock"));
  EXPECT_FALSE(fs::exists(out + ".parts"));
}

// A file named like the lock that was there before the download is not the
// download's: it is still there, as it was, after the download is done. The
// lock file a killed run left is the engine's own, and the rerun removes it.
TEST_F(HlsDownloadTest, FileNamedLikeTheLockThatIsNotOursStays) {
  const HlsStream stream = testkit::hlsFixture(HlsFixture::Ts12);
  HttpServer server;
  testkit::serveHls(server, "/v/", stream);
  const std::string out = dir.file("clip.mp4");
  testkit::writeFile(out + ".lock", "");
  expectDoneOnce(download(server.url("/v/index.m3u8"), out));
  ASSERT_TRUE(fs::exists(out)) << recorder->dump();
  EXPECT_TRUE(fs::exists(out + ".lock")) << "the user's file was deleted";
  EXPECT_EQ(fs::file_size(out + ".lock"), 0u);
}

// A save path without an extension: the output is joined in the pieces'
// own container (MPEG-TS) at that very name, each piece fetched once.
TEST_F(HlsDownloadTest, SavePathWithoutAnExtensionGetsThePiecesOwnContainer) {
  const HlsStream stream = testkit::hlsFixture(HlsFixture::Ts12);
  HttpServer server;
  testkit::serveHls(server, "/v/", stream);
  const std::string out = dir.file("clip");
  expectDoneOnce(download(server.url("/v/index.m3u8"), out));
  for (const auto& p : stream.pieces) EXPECT_EQ(requestsOf(server, "/v/" + p.name), 1u) << p.name;
  const auto probe = testkit::probeMedia(out);
  ASSERT_TRUE(probe.opened);
  EXPECT_EQ(probe.format, "mpegts");
  ASSERT_NE(probe.first("video"), nullptr);
  ASSERT_NE(probe.first("audio"), nullptr);
  EXPECT_NEAR(probe.duration, stream.seconds, 0.25);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1)
      << "only the output is left";
}

// A run killed midway, rerun on the same save path through another link to
// the same stream (a renewed signed link names every piece anew): the rerun
// gives the whole stream once, and the pieces, lists and lock of the killed
// run go with the piece folder.
TEST_F(HlsDownloadTest, RerunThroughAnotherLinkLeavesNoPieceOfTheFirst) {
  const HlsStream stream = testkit::hlsFixture(HlsFixture::Ts12);
  const std::string want = referenceOutput(stream, dir);
  ASSERT_FALSE(want.empty());
  HttpServer server;
  testkit::serveHls(server, "/v/", stream);
  testkit::serveHls(server, "/w/", stream);
  const std::string seventh = hangOnce(server, stream, 6);
  const std::string out = dir.file("clip.mp4");
  const pid_t first = startDriver(server.url("/v/index.m3u8"), out);
  ASSERT_TRUE(testkit::waitFor([&] { return requestsOf(server, seventh) == 1; }, 30s));
  ASSERT_EQ(::kill(first, SIGKILL), 0);
  EXPECT_EQ(waitExit(first), 128 + SIGKILL);
  ASSERT_TRUE(fs::exists(out + ".parts"));
  expectDoneOnce(download(server.url("/w/index.m3u8"), out));
  EXPECT_TRUE(testkit::readFile(out) == want) << "not the stream, once";
  EXPECT_FALSE(fs::exists(out + ".parts"));
  EXPECT_FALSE(fs::exists(out + ".lock"));
}

using testkit::entriesUnder;

// The file at path is there and holds exactly text.
bool holds(const std::string& path, const std::string& text) {
  std::error_code ec;
  return fs::is_regular_file(path, ec) && testkit::readFile(path) == text;
}

// The last stage of a download that has one: the join of a video and an
// audio playlist, or the MP3 conversion of an audio playlist. Its job
// reports its progress, so a test can hold it there (or kill it there).
struct LastStageCase {
  const char* name;
  bool join;
  const char* target;
  // What the working folder holds besides the pieces and their lists while
  // the job has not made its result: the playlists' outputs it reads.
  std::vector<std::string> inputs;
};

void PrintTo(const LastStageCase& c, std::ostream* os) { *os << c.name; }

class HlsLastStageTest : public HlsDownloadTest,
                         public ::testing::WithParamInterface<LastStageCase> {
 protected:
  // A minute of audio, so that the job is long enough to be met.
  void SetUp() override {
    HlsDownloadTest::SetUp();
    video = testkit::hlsFixture(HlsFixture::Fmp4);
    audio = testkit::hlsFixture(HlsFixture::AudioTs60);
    testkit::serveHls(server, "/v/", video);
    testkit::serveHls(server, "/a/", audio);
  }

  std::string links() const {
    return GetParam().join ? server.url("/v/index.m3u8") + ";" + server.url("/a/index.m3u8")
                           : server.url("/a/index.m3u8");
  }
  // A video download, or an audio download converted to MP3.
  int flags() const { return GetParam().join ? kHlsVideo : 1 | 4; }
  int quality() const { return GetParam().join ? 720 : 128; }
  int start(const std::string& out) { return download(links(), out, quality(), flags()); }

  void expectResultAt(const std::string& out) {
    const auto probe = testkit::probeMedia(out);
    ASSERT_TRUE(probe.opened);
    ASSERT_EQ(probe.count("audio"), 1);
    EXPECT_EQ(probe.count("video"), GetParam().join ? 1 : 0);
    if (!GetParam().join) {
      EXPECT_EQ(probe.first("audio")->codec, "mp3");
    }
    EXPECT_NEAR(probe.duration, audio.seconds, 0.5);
  }

  void expectEachPieceFetchedOnce() {
    if (GetParam().join) {
      for (const auto& p : video.pieces) EXPECT_EQ(requestsOf(server, "/v/" + p.name), 1u) << p.name;
    }
    for (const auto& p : audio.pieces) EXPECT_EQ(requestsOf(server, "/a/" + p.name), 1u) << p.name;
  }

  // The working folder's files that are no piece and no list.
  static std::vector<std::string> outputsIn(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& name : entriesUnder(folder)) {
      const bool digest = name.size() > 32 && name.find_first_not_of("0123456789abcdef") == 32;
      if (!digest) names.push_back(name);
    }
    return names;
  }

  static bool isConvertProgress(const CallbackEvent& e) {
    return e.kind == CallbackKind::ConvertProgress;
  }

  static bool isCancelReport(const CallbackEvent& e) {
    return e.kind == CallbackKind::DownloadOperateState && e.arg(0) == 4;
  }

  HlsStream video;
  HlsStream audio;
  HttpServer server;
};

// A cancel while the join or the conversion runs ends the job there: the
// cancel is reported once and is the last word on the download (the job
// reports no more progress), nothing of the download is left at the save
// path or beside it, a user's file at the save path is as it was, and the
// same download added again once the cancel's clean-up is over is not
// refused: it runs to its end.
TEST_P(HlsLastStageTest, CancelStopsTheJobAndLeavesTheUsersFile) {
  const std::string out = dir.file(GetParam().target);
  testkit::writeFile(out, "mine");
  const int id = cancelHeldAt(isConvertProgress, [&] { return start(out); });
  ASSERT_FALSE(HasFailure());
  EXPECT_EQ(recorder->count(testkit::isEvent(CallbackKind::DownloadOperateState, id, 4)), 1u)
      << recorder->dump();
  // The clean-up is over once the working folder and the lock are gone.
  EXPECT_TRUE(testkit::waitFor(
      [&] { return !fs::exists(out + ".parts") && !fs::exists(out + ".lock"); }, 60s))
      << ::testing::PrintToString(entriesUnder(dir.path()));
  EXPECT_EQ(recorder->events(CallbackKind::ConvertProgress, id).size(), 1u)
      << "the job went on after the cancel\n" << recorder->dump();
  EXPECT_FALSE(waitForEnd(id, 1s)) << "a done or a failure after the cancel\n" << recorder->dump();
  EXPECT_TRUE(holds(out, "mine")) << "the user's file was replaced";
  EXPECT_EQ(entriesUnder(dir.path()), std::vector<std::string>{GetParam().target});

  expectDoneOnce(start(out));
  expectResultAt(out);
  EXPECT_EQ(entriesUnder(dir.path()), std::vector<std::string>{GetParam().target});
}

// A pause and then a cancel while the job's own thread is in one of its
// reports: the cancel is the last word on the download. The job ends at its
// next step without a report of its own (neither progress nor its pause).
TEST_P(HlsLastStageTest, PausedAndCancelledInTheJobSaysNothingAfterTheCancel) {
  const std::string out = dir.file(GetParam().target);
  recorder->closeGate(isConvertProgress);
  const int id = start(out);
  const bool reached =
      recorder->waitForEvent([id](const CallbackEvent& e) { return e.id == id && isConvertProgress(e); },
                             60s)
          .has_value();
  pauseDownload(id);
  cancelDownoad(id);
  recorder->openGate();
  ASSERT_TRUE(reached) << recorder->dump();
  EXPECT_EQ(recorder->count(testkit::isEvent(CallbackKind::DownloadOperateState, id, 4)), 1u)
      << recorder->dump();
  EXPECT_FALSE(saysMoreAfter(id, isCancelReport)) << recorder->dump();
  EXPECT_TRUE(testkit::waitFor(
      [&] { return !fs::exists(out + ".parts") && !fs::exists(out + ".lock"); }, 60s))
      << ::testing::PrintToString(entriesUnder(dir.path()));
}

// A cancel that comes once the done is being said changes nothing: no
// cancel is reported, and the whole result stays at the save path.
TEST_P(HlsLastStageTest, CancelOnceTheDoneIsSaidChangesNothing) {
  const std::string out = dir.file(GetParam().target);
  testkit::writeFile(out, "mine");
  const int id = cancelHeldAt(
      [](const CallbackEvent& e) {
        return e.kind == CallbackKind::DownloadDone && e.arg(0) == -1;
      },
      [&] { return start(out); });
  ASSERT_FALSE(HasFailure());
  expectDoneOnce(id);
  EXPECT_EQ(recorder->count(testkit::isEvent(CallbackKind::DownloadOperateState, id, 4)), 0u)
      << "a cancel after the done\n" << recorder->dump();
  expectResultAt(out);
  EXPECT_EQ(entriesUnder(dir.path()), std::vector<std::string>{GetParam().target});
}

// The program's shut-down while the join or the conversion runs stops the
// job where it is instead of waiting for its end: the job's result is never
// made (what it reads stays in the working folder for the next start of the
// program) and a user's file at the save path is as it was.
TEST_P(HlsLastStageTest, ShutDownStopsTheJobInsteadOfWaitingForIt) {
  const std::string out = dir.file(GetParam().target);
  testkit::writeFile(out, "mine");
  recorder->closeGate(isConvertProgress);
  const int id = start(out);
  const bool reached = recorder->waitForEvent(isConvertProgress, 60s).has_value();
  const auto began = std::chrono::steady_clock::now();
  auto ended = std::async(std::launch::async, [] { terminationAll(); });
  // The job goes on from where it was held and meets the shut-down.
  recorder->openGate();
  ASSERT_TRUE(reached) << recorder->dump();
  // Within its bound, with room for a slow (sanitizer) build.
  ASSERT_EQ(ended.wait_until(began + common::helper::kShutDownBound + 3s),
            std::future_status::ready)
      << "the shut-down passed its bound";
  EXPECT_TRUE(holds(out, "mine")) << "the user's file was replaced";
  EXPECT_EQ(doneCount(id), 0u) << recorder->dump();
  const fs::path folder = out + ".parts";
  EXPECT_EQ(outputsIn(folder), GetParam().inputs) << "the job made its result";
  if (!GetParam().join) {
    const auto probe = testkit::probeMedia((folder / GetParam().inputs.front()).string());
    ASSERT_NE(probe.first("audio"), nullptr);
    EXPECT_EQ(probe.first("audio")->codec, "aac") << "the conversion ran to its end";
  }
}

// A process killed while the job runs leaves nothing of the download at the
// save path (the user's file there is as it was), and the next run on the
// same save path is done with the whole result, fetches no piece again and
// leaves nothing of the killed run beside its result.
TEST_P(HlsLastStageTest, KilledInTheJobTheRerunEndsWithTheWholeFileAlone) {
  const std::string out = dir.file(GetParam().target);
  testkit::writeFile(out, "mine");
  testkit::TempDir marks;
  const std::string held = marks.file("held");
  const pid_t first = testkit::startProgram({LAST_STAGE_DRIVER, links(), out,
                                             std::to_string(flags()), std::to_string(quality()),
                                             held});
  ASSERT_GT(first, 0);
  const bool reached = testkit::waitFor([&] { return fs::exists(held); }, 60s);
  ASSERT_EQ(::kill(first, SIGKILL), 0);
  EXPECT_EQ(waitExit(first), 128 + SIGKILL);
  ASSERT_TRUE(reached) << "the job never began";
  EXPECT_TRUE(holds(out, "mine"))
      << "something of the download at the save path before its job ended\n"
      << ::testing::PrintToString(entriesUnder(dir.path()));

  expectDoneOnce(start(out));
  expectResultAt(out);
  expectEachPieceFetchedOnce();
  EXPECT_EQ(entriesUnder(dir.path()), std::vector<std::string>{GetParam().target});
}

INSTANTIATE_TEST_SUITE_P(
    Stages, HlsLastStageTest,
    ::testing::Values(LastStageCase{"Join", true, "clip.mp4", {"audio.mp3", "output.mp4"}},
                      LastStageCase{"Mp3", false, "h3.mp3", {"output.mp3"}}),
    [](const ::testing::TestParamInfo<LastStageCase>& info) {
      return std::string(info.param.name);
    });

// A save path without a '.' is the very name the download ends at, whatever
// its flags: nothing is added to it, and a user's file named like it with
// ".mp4" beside it is not touched.
TEST_F(HlsDownloadTest, SavePathWithoutADotIsTheNameUnderEveryFlag) {
  HttpServer server;
  testkit::serveHls(server, "/v/", testkit::hlsFixture(HlsFixture::Ts12));
  testkit::serveHls(server, "/f/", testkit::hlsFixture(HlsFixture::Fmp4));
  testkit::serveHls(server, "/a/", testkit::hlsFixture(HlsFixture::AudioTs4));
  struct Case {
    const char* name;
    std::string links;
    int flags;
    int quality;
    int videos;
    const char* audioCodec;
  };
  const Case cases[] = {
      {"plain", server.url("/v/index.m3u8"), 4, 720, 1, "aac"},
      {"video", server.url("/v/index.m3u8"), kHlsVideo, 720, 1, "aac"},
      {"mp3", server.url("/a/index.m3u8"), 1 | 4, 128, 0, "mp3"},
      {"video-and-audio", server.url("/f/index.m3u8") + ";" + server.url("/a/index.m3u8"),
       kHlsVideo, 720, 1, "aac"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path folder = dir.path() / c.name;
    fs::create_directories(folder);
    testkit::writeFile((folder / "clip.mp4").string(), "mine");
    const std::string out = (folder / "clip").string();
    expectDoneOnce(download(c.links, out, c.quality, c.flags));
    EXPECT_EQ(entriesUnder(folder), (std::vector<std::string>{"clip", "clip.mp4"}));
    EXPECT_TRUE(holds((folder / "clip.mp4").string(), "mine"));
    const auto probe = testkit::probeMedia(out);
    ASSERT_TRUE(probe.opened);
    EXPECT_EQ(probe.count("video"), c.videos);
    ASSERT_EQ(probe.count("audio"), 1);
    EXPECT_EQ(probe.first("audio")->codec, c.audioCodec);
  }
}

// A piece that arrives empty is a failed piece: it is asked for again like
// one whose transfer failed, and one that stays empty fails the download
// instead of leaving a hole in a file reported done. A run that got nothing
// but empty pieces leaves nothing behind.
TEST_F(HlsDownloadTest, EmptyPieceIsRetriedAndNeverLeavesAHole) {
  const HlsStream stream = testkit::hlsFixture(HlsFixture::Ts12);
  HttpServer server;
  struct Case {
    const char* name;
    std::vector<size_t> empty;  // the pieces that come empty
    int emptyAnswers;           // the first answers of each that are empty; -1: all
    int64_t failure;            // 0: done
    size_t requestsOfFirstEmpty;
  };
  const Case cases[] = {
      {"middle-empty-once", {1}, 1, 0, 2},
      {"middle-always-empty", {1}, -1, kPiecesNotMerged, 10},
      {"all-always-empty", {0, 1, 2}, -1, kPiecesNotMerged, 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string base = std::string("/") + c.name + "/";
    const double seconds = serveThreePieces(server, base, stream, c.empty, c.emptyAnswers, "");
    const std::string out = dir.file(std::string(c.name) + ".mp4");
    const int id = download(server.url(base + "index.m3u8"), out);
    if (c.failure == 0) {
      expectDoneOnce(id);
      const auto probe = testkit::probeMedia(out);
      ASSERT_TRUE(probe.opened);
      EXPECT_NEAR(probe.duration, seconds, 0.25) << "a hole in the output";
    } else {
      expectFailsOnce(id, c.failure, 120s);
      EXPECT_FALSE(fs::exists(out));
    }
    EXPECT_EQ(requestsOf(server, base + stream.pieces[c.empty.front()].name),
              c.requestsOfFirstEmpty);
    if (c.empty.size() == 3) {
      EXPECT_TRUE(testkit::waitFor([&] { return !fs::exists(out + ".parts"); }, 30s))
          << ::testing::PrintToString(entriesUnder(out + ".parts"));
    }
  }
}

// A link that is no playlist is fetched in the working folder too: while it
// comes, a user's file at the save path is as it was; done puts the whole
// file there, and a cancel leaves the user's file and nothing else.
TEST_F(HlsDownloadTest, FileBehindTheLinkTakesTheSavePathOnlyWhenWhole) {
  const std::uint64_t size = std::uint64_t(24) << 20;
  for (const bool cancel : {false, true}) {
    SCOPED_TRACE(cancel ? "cancelled" : "done");
    HttpServer server;
    const std::string path = "/v/big.m3u8";
    server.serveGenerated(path, size);
    FaultPlan held;
    held.holdAfter = 1 << 20;
    server.setFaults(path, held);
    const fs::path folder = dir.path() / (cancel ? "cancelled" : "done");
    fs::create_directories(folder);
    const std::string out = (folder / "big.mp4").string();
    testkit::writeFile(out, "mine");
    const int id = download(server.url(path), out);
    ASSERT_TRUE(recorder->waitForEvent(progressPast(id, int64_t(2) << 20), 30s))
        << recorder->dump();
    EXPECT_TRUE(holds(out, "mine")) << "the save path took a part of the file";
    if (cancel) {
      cancelDownoad(id);
      server.releaseHeld();
      EXPECT_TRUE(testkit::waitFor(
          [&] { return entriesUnder(folder) == std::vector<std::string>{"big.mp4"}; }, 30s))
          << ::testing::PrintToString(entriesUnder(folder));
      EXPECT_TRUE(holds(out, "mine"));
      EXPECT_EQ(doneCount(id), 0u);
    } else {
      server.releaseHeld();
      expectDoneOnce(id);
      EXPECT_TRUE(testkit::readFile(out) == HttpServer::pattern(0, size)) << "not the served bytes";
      EXPECT_EQ(entriesUnder(folder), std::vector<std::string>{"big.mp4"});
    }
  }
}

}  // namespace
