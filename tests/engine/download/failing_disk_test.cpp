// Downloads onto a disk that takes the writes and loses them at write-back
// (an ext4 whose image lies on a full tmpfs): a done report comes only once
// the finished file is synced, so such a download fails with the
// write-failure code instead.
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "core/fetchengine.h"
#include "engine/engine_download_test.h"
#include "support/callback_recorder.h"
#include "support/http_server.h"
#include "support/loop_mount.h"

namespace {

constexpr uint64_t kNominal = 64ull << 20;
constexpr uint64_t kFileSize = 21ull << 20;

class FailingDiskTest : public testkit::EngineDownloadTest {};

TEST_F(FailingDiskTest, PlainDownloadFailsWithAWriteFailure) {
  testkit::LoopMount disk(kNominal);
  if (!disk.problem().empty()) GTEST_SKIP() << disk.problem();
  ASSERT_TRUE(disk.fillBacking());
  server.serveGenerated("/f", kFileSize);
  const std::string target = disk.file("f.bin");
  const int id = downloadFile(server.url("/f").c_str(), target.c_str(), 1, 0, 0, "");
  ASSERT_TRUE(recorder->waitForEvent(testkit::isDownloadEnd(id, {200, 206}), 60s).has_value())
      << recorder->dump();
  EXPECT_EQ(doneCount(id), 0u) << recorder->dump();
  ASSERT_FALSE(beginCodes(id).empty());
  EXPECT_EQ(beginCodes(id).back(), CURLE_WRITE_ERROR) << recorder->dump();
  EXPECT_FALSE(fs::exists(target)) << "a file the disk lost is no result";
  terminationAll();
}

}  // namespace
