// The flusher that syncs a download's data file while it is written, on a
// real file: a full unit brings a sync while the file is still being
// written, and after a pause (the file closed and opened again) the new
// descriptor is synced the same way.
#include "download/disk_flusher.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "support/temp_dir.h"
#include "support/wait_for.h"

namespace {

constexpr int64_t kUnit = 256 * 1024;

bool waitForSyncs(const download::DiskFlusher& flusher, int count) {
  return testkit::waitFor([&] { return flusher.syncsDone() >= count; }, std::chrono::seconds(20));
}

void writeUnit(int fd, int64_t at) {
  const std::vector<char> block(static_cast<size_t>(kUnit), 'x');
  ASSERT_EQ(::pwrite(fd, block.data(), block.size(), static_cast<off_t>(at)),
            static_cast<ssize_t>(block.size()));
}

TEST(DiskFlusherTest, EachFullUnitIsSyncedWhileTheFileIsWrittenAlsoAfterAReopen) {
  testkit::TempDir dir;
  const std::string path = dir.file("data.bin");
  download::DiskFlusher flusher(kUnit);

  int fd = ::open(path.c_str(), O_CREAT | O_RDWR, 0600);
  ASSERT_GE(fd, 0);
  flusher.follow(fd);
  // Half a unit is not yet worth a sync; the second half completes one.
  flusher.written(kUnit / 2);
  writeUnit(fd, 0);
  flusher.written(kUnit / 2);
  ASSERT_TRUE(waitForSyncs(flusher, 1));

  // A pause: the flusher lets go, the file is closed and opened again.
  flusher.follow(-1);
  ::close(fd);
  fd = ::open(path.c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  flusher.follow(fd);
  const int before = flusher.syncsDone();
  writeUnit(fd, kUnit);
  flusher.written(kUnit);
  EXPECT_TRUE(waitForSyncs(flusher, before + 1));
  flusher.follow(-1);
  ::close(fd);
}

}  // namespace
