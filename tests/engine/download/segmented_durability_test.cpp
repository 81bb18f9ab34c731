// What a segmented download leaves on a real disk when the machine crashes
// under it, on an ext4 of the test's own in a loop-mounted image file: the
// crash is emulated (the record file reached the disk, the data written
// since the last sync did not, and the next start runs in another boot),
// and the resumed file must be the served one, byte for byte.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <string>

#include "engine/engine_download_test.h"
#include "record_bytes.h"
#include "support/loop_mount.h"

namespace {

constexpr int kNotRun = 126;

// The download driver on url into target, in a process of its own. With
// bootId set it runs as after a restart of the machine: it sees that boot
// id (bound over the kernel's, in a mount namespace of its own).
pid_t startDriver(const std::string& url, const std::string& target,
                  const std::string& bootIdFile = std::string()) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (!bootIdFile.empty() &&
        (::unshare(CLONE_NEWNS) != 0 ||
         ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
         ::mount(bootIdFile.c_str(), "/proc/sys/kernel/random/boot_id", nullptr, MS_BIND,
                 nullptr) != 0)) {
      ::_exit(kNotRun);
    }
    ::execl(DOWNLOAD_DRIVER, DOWNLOAD_DRIVER, url.c_str(), target.c_str(), "high",
            static_cast<char*>(nullptr));
    ::_exit(kNotRun);
  }
  return pid;
}

int waitExit(pid_t pid) {
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// What record i of the written table claims (-1: no such record yet).
int64_t claimOf(const std::string& records, int i) {
  const size_t at = 4 + 32 * static_cast<size_t>(i) + 24;
  if (records.size() < at + 8) return -1;
  return static_cast<int64_t>(leAt(records, at, 8));
}

size_t bytesThatDiffer(const std::string& a, const std::string& b) {
  size_t n = a.size() > b.size() ? a.size() - b.size() : b.size() - a.size();
  for (size_t i = 0; i < std::min(a.size(), b.size()); ++i) n += a[i] != b[i];
  return n;
}

class SegmentedDurabilityTest : public testkit::EngineDownloadTest {};

TEST_F(SegmentedDurabilityTest, AfterACrashOfTheMachineTheResumedFileIsTheServedOne) {
  // A power loss closes no file: the write-back that ext4 starts when a
  // file that was emptied is closed (the killed process's) must not happen.
  testkit::LoopImage disk(dir.file("before.img"), testkit::LoopImage::Image::Make, 48 << 20, {},
                          "noauto_da_alloc");
  if (!disk.problem().empty()) GTEST_SKIP() << disk.problem();

  // Three segments of eight million bytes. The second and third stop after
  // kHeld bytes, so that the first runs to its end alone: the records then
  // claim the first whole, though only what came before the last sync of
  // the data is on the disk.
  constexpr uint64_t kSize = 24000000;
  constexpr uint64_t kHeld = 600000;
  server.serveGenerated("/f", kSize);
  FaultPlan held;
  held.holdAfter = kHeld;
  held.holdRangesFrom = kSize / 3;
  // Slow enough that blocks still come after the sync at the end of the
  // first eight MiB: a sync at loopback speed would find them all written.
  held.bytesPerSecond = 4000000;
  server.setFaults("/f", held);
  const std::string target = disk.file("f.bin");
  const std::string recordPath = target + ".new1";

  const pid_t first = startDriver(server.url("/f"), target);
  ASSERT_GT(first, 0);
  const auto plan = planFor(static_cast<int64_t>(kSize), 3);
  const bool settled = testkit::waitFor(
      [&] {
        if (!fs::exists(recordPath)) return false;
        const std::string records = testkit::readFile(recordPath);
        return claimOf(records, 0) == plan[0].stop - plan[0].start + 1 &&
               claimOf(records, 1) == static_cast<int64_t>(kHeld) &&
               claimOf(records, 2) == static_cast<int64_t>(kHeld);
      },
      60s);
  ASSERT_EQ(::kill(first, SIGKILL), 0);
  EXPECT_EQ(waitExit(first), 128 + SIGKILL);
  ASSERT_TRUE(settled) << "the first segment never ended alone";

  // The machine goes down: the record file had reached the disk; the data
  // written since the last sync had not. The disk as it was is the image
  // as the loop device has it now.
  {
    const int records = ::open(recordPath.c_str(), O_RDONLY);
    ASSERT_GE(records, 0);
    EXPECT_EQ(::fsync(records), 0);
    ::close(records);
  }
  fs::copy_file(dir.file("before.img"), dir.file("after.img"));
  testkit::LoopImage rebooted(dir.file("after.img"), testkit::LoopImage::Image::Existing);
  ASSERT_TRUE(rebooted.problem().empty()) << rebooted.problem();

  // The next boot resumes the download from what is on that disk.
  const std::string bootId = dir.file("boot_id");
  testkit::writeFile(bootId, "0b1d2c3e-4f50-4617-8829-3a4b5c6d7e8f\n");
  server.releaseHeld();
  server.setFaults("/f", FaultPlan{});
  const pid_t second = startDriver(server.url("/f"), rebooted.file("f.bin"), bootId);
  ASSERT_GT(second, 0);
  const int status = waitExit(second);
  if (status == kNotRun) GTEST_SKIP() << "cannot run a process under another boot id here";
  ASSERT_EQ(status, 0) << "the resumed download failed";
  const std::string resumed = testkit::readFile(rebooted.file("f.bin"));
  EXPECT_TRUE(resumed == HttpServer::pattern(0, kSize))
      << bytesThatDiffer(resumed, HttpServer::pattern(0, kSize)) << " bytes differ";
}

}  // namespace
