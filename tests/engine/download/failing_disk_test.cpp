// Downloads onto a disk that takes the writes and loses them at write-back
// (an ext4 whose image lies on a full tmpfs): a done report comes only once
// the finished file is synced, and every sync's result counts, so such a
// download fails with the write-failure code instead.
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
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

struct DiskCase {
  const char* name;
  int flags;
  // A segmented download keeps its file and records for a later start; the
  // records then claim only what a sync covered.
  bool keepsFile;
};

void PrintTo(const DiskCase& c, std::ostream* os) { *os << c.name; }

class FailingDiskCases : public FailingDiskTest, public ::testing::WithParamInterface<DiskCase> {};

TEST_P(FailingDiskCases, DownloadFailsWithAWriteFailure) {
  const DiskCase& c = GetParam();
  testkit::LoopMount disk(kNominal);
  if (!disk.problem().empty()) GTEST_SKIP() << disk.problem();
  ASSERT_TRUE(disk.fillBacking());
  server.serveGenerated("/f", kFileSize);
  const std::string target = disk.file("f.bin");
  const int id = downloadFile(server.url("/f").c_str(), target.c_str(), 1, c.flags, 0, "");
  ASSERT_TRUE(recorder->waitForEvent(testkit::isDownloadEnd(id, {200, 206}), 60s).has_value())
      << recorder->dump();
  EXPECT_EQ(doneCount(id), 0u) << recorder->dump();
  ASSERT_FALSE(beginCodes(id).empty());
  EXPECT_EQ(beginCodes(id).back(), CURLE_WRITE_ERROR) << recorder->dump();
  if (!c.keepsFile) {
    EXPECT_FALSE(fs::exists(target)) << "a file the disk lost is no result";
  }
  terminationAll();
}

const DiskCase kDiskCases[] = {
    {"Plain", 0, false},
    // In segments over several connections, synced as it is written.
    {"Segmented", 16, true},
};

INSTANTIATE_TEST_SUITE_P(Disks, FailingDiskCases, ::testing::ValuesIn(kDiskCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
