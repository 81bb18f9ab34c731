// The engine's shut-down keeps its one bound when a cancelled download's
// clean-up is slow: the FUSE layer holds every unlink of a piece until the
// test lets it go, as a disk that is slow to remove files does. The
// shut-down stops waiting at its bound instead of adding a second wait for
// the pools' threads after it; the clean-up ends on its own once the disk
// answers.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "engine/engine_download_test.h"
#include "helper/shut_down_deadline.h"
#include "support/failing_fs.h"
#include "support/hls_fixtures.h"

namespace {

constexpr int kHlsVideo = 2 | 4;

class HlsShutDownTest : public testkit::EngineDownloadTest {};

TEST_F(HlsShutDownTest, ACleanUpHeldInUnlinkDoesNotStretchItsBound) {
  testkit::FailingFs disk({"unlink:*.ts:hold"});
  if (!disk.problem().empty()) GTEST_SKIP() << disk.problem();
  const testkit::HlsStream stream = testkit::hlsFixture(testkit::HlsFixture::Ts12);
  testkit::serveHls(server, "/v/", stream);
  // The sixth piece's answer waits: the download is under way with five
  // pieces on the disk when it is cancelled.
  const std::string sixth = "/v/" + stream.pieces[5].name;
  FaultPlan hold;
  hold.holdAfter = 0;
  hold.times = 1;
  server.setFaults(sixth, hold);
  const std::string out = disk.file("clip.mp4");
  const int id =
      downloadFile(server.url("/v/index.m3u8").c_str(), out.c_str(), 1, kHlsVideo, 720, "");
  ASSERT_TRUE(testkit::waitFor([&] { return requestsUnder(sixth) == 1; }, 30s));
  cancelDownoad(id);
  server.releaseHeld();
  const bool heldInUnlink = testkit::waitFor(
      [&] {
        for (const auto& call : disk.calls()) {
          if (call.operation == "unlink" && call.outcome == "held") return true;
        }
        return false;
      },
      30s);

  const auto began = std::chrono::steady_clock::now();
  terminationAll();
  const auto took = std::chrono::steady_clock::now() - began;
  disk.release();
  ASSERT_TRUE(heldInUnlink) << "no removal of a piece came to the disk";
  // Its bound, with room for a slow (sanitizer) build; the two bounds one
  // after the other would take 8 s.
  EXPECT_LT(took, common::helper::kShutDownBound + 2500ms)
      << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
  // The clean-up ends once the disk answers.
  EXPECT_TRUE(testkit::waitFor([&] { return !fs::exists(out + ".parts"); }, 30s));
}

}  // namespace
