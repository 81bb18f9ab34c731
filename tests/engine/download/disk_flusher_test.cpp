// The flusher that syncs a download's data file while it is written, on a
// real file: a full unit brings a sync while the file is still being
// written, and after a pause (the file closed and opened again) the new
// descriptor is synced the same way. What a sync covered is handed back
// only after it succeeded; a refused sync is remembered and reported.
#include "download/disk_flusher.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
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

TEST(DiskFlusherTest, ASyncHandsBackItsSnapshotOnlyWhenItSucceeded) {
  // A regular file takes its syncs; a pipe refuses every one.
  struct Case {
    const char* name;
    bool pipe;
  };
  for (const Case c : {Case{"a file", false}, Case{"a pipe", true}}) {
    SCOPED_TRACE(c.name);
    testkit::TempDir dir;
    int fds[2] = {-1, -1};
    if (c.pipe) {
      ASSERT_EQ(::pipe(fds), 0);
    } else {
      fds[0] = ::open(dir.file("data.bin").c_str(), O_CREAT | O_RDWR, 0600);
      ASSERT_GE(fds[0], 0);
    }
    std::atomic<int> snapshots{0};
    std::atomic<int> covered{0};
    std::atomic<int> refused{0};
    download::DiskFlusher flusher(kUnit);
    flusher.setHooks(
        [&]() -> std::function<void()> {
          ++snapshots;
          return [&] { ++covered; };
        },
        [&] { ++refused; });
    flusher.follow(fds[0]);
    flusher.written(kUnit);
    ASSERT_TRUE(waitForSyncs(flusher, 1));
    ASSERT_TRUE(testkit::waitFor([&] { return covered + refused == 1; }, std::chrono::seconds(20)));
    EXPECT_EQ(snapshots.load(), 1);
    EXPECT_EQ(covered.load(), c.pipe ? 0 : 1);
    EXPECT_EQ(refused.load(), c.pipe ? 1 : 0);
    EXPECT_EQ(flusher.failed(), c.pipe);
    flusher.follow(-1);
    for (int fd : fds) {
      if (fd >= 0) ::close(fd);
    }
  }
}

TEST(DiskFlusherTest, AHookMayLetGoOfTheFlusher) {
  // The owner of a flusher may go while a hook of its runs on the
  // flusher's thread: the thread then ends on its own.
  testkit::TempDir dir;
  const int fd = ::open(dir.file("data.bin").c_str(), O_CREAT | O_RDWR, 0600);
  ASSERT_GE(fd, 0);
  auto flusher = std::make_shared<download::DiskFlusher>(kUnit);
  std::weak_ptr<download::DiskFlusher> gone = flusher;
  auto holder = std::make_shared<std::shared_ptr<download::DiskFlusher>>(flusher);
  std::atomic<bool> released{false};
  flusher->setHooks(
      [holder, &released]() -> std::function<void()> {
        return [holder, &released] {
          holder->reset();
          released = true;
        };
      },
      nullptr);
  flusher->follow(fd);
  flusher->written(kUnit);
  flusher.reset();
  EXPECT_TRUE(testkit::waitFor([&] { return released.load(); }, std::chrono::seconds(20)));
  EXPECT_TRUE(testkit::waitFor([&] { return gone.expired(); }, std::chrono::seconds(20)));
  ::close(fd);
}

}  // namespace
