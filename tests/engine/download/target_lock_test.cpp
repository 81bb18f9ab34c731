// The lock a run takes on its target (the file S.lock beside S): it appears
// at its name already marked, one run holds it at a time, it goes with the
// run that made it, and whatever else stands at its name stays as it was.
// On a local disk, on a FUSE pass-through (no files without a name there),
// on one that has no hard links either, and on a full one where removing an
// open file fails. A run killed while it makes the lock or while it holds
// it leaves no empty file at the lock's name, and the next run on the
// target is done and leaves no lock behind.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "download/target_lock.h"
#include "engine/engine_download_test.h"
#include "support/failing_fs.h"
#include "support/hls_fixtures.h"
#include "support/run_program.h"

namespace {

enum class Disk {
  Local,
  Fuse,
  FuseWithoutLinks,
  // Full: every rename fails, and a file removed while open is renamed
  // aside until it is closed (libfuse's way, and NFS's), so that such a
  // removal fails too.
  FullFuse,
};

void PrintTo(Disk disk, std::ostream* os) {
  switch (disk) {
    case Disk::Local: *os << "Local"; return;
    case Disk::Fuse: *os << "Fuse"; return;
    case Disk::FuseWithoutLinks: *os << "FuseWithoutLinks"; return;
    case Disk::FullFuse: *os << "FullFuse"; return;
  }
}

std::string diskName(const ::testing::TestParamInfo<Disk>& info) {
  std::ostringstream name;
  PrintTo(info.param, &name);
  return name.str();
}

constexpr int kHlsVideo = 2 | 4;

// The names in a folder, sorted.
std::vector<std::string> namesIn(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// An empty plain file at path (not through a link).
bool emptyFileAt(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 0;
}

class TargetLockTest : public testkit::EngineDownloadTest,
                       public ::testing::WithParamInterface<Disk> {
 protected:
  void SetUp() override {
    EngineDownloadTest::SetUp();
    if (GetParam() == Disk::Local) return;
    // Every link made onto a lock's name is logged; without hard links it
    // is refused as FAT refuses it.
    std::vector<std::string> rules = {"link:*.lock:pass"};
    auto removal = testkit::FailingFs::OpenRemoval::AtOnce;
    if (GetParam() == Disk::FuseWithoutLinks) rules = {"link:*.lock:EPERM"};
    if (GetParam() == Disk::FullFuse) {
      rules.push_back("rename:*:ENOSPC");
      removal = testkit::FailingFs::OpenRemoval::HiddenUntilClosed;
    }
    fuse = std::make_unique<testkit::FailingFs>(rules, removal);
    if (!fuse->problem().empty()) GTEST_SKIP() << fuse->problem();
  }

  std::string folder() const { return fuse ? fuse->path() : dir.path().string(); }
  std::string file(const std::string& name) const { return folder() + "/" + name; }

  // The links onto a lock's name that the disk saw, with how each ended.
  std::vector<std::string> linksOntoLocks() const {
    std::vector<std::string> found;
    if (!fuse) return found;
    for (const auto& c : fuse->calls()) {
      if (c.operation == "link") found.push_back(c.name + " " + c.outcome);
    }
    return found;
  }

  std::unique_ptr<testkit::FailingFs> fuse;
};

TEST_P(TargetLockTest, MarkedLockIsHeldOnceAndGoesWithItsRelease) {
  const std::string target = file("clip.mp4");
  const std::string lock = target + ".lock";
  TargetLock first;
  ASSERT_EQ(first.acquire(target), TargetLock::Result::Held);
  ASSERT_TRUE(fs::is_regular_file(fs::symlink_status(lock)));
  EXPECT_GT(fs::file_size(lock), 0u) << "the lock is not marked";
  // Nothing but the lock is left of its making.
  EXPECT_EQ(namesIn(folder()), std::vector<std::string>{"clip.mp4.lock"});
  TargetLock second;
  EXPECT_EQ(second.acquire(target), TargetLock::Result::InUse);
  first.release();
  EXPECT_FALSE(fs::exists(fs::symlink_status(lock))) << "the lock stayed after its release";
  EXPECT_EQ(second.acquire(target), TargetLock::Result::Held);
  second.release();
  EXPECT_TRUE(namesIn(folder()).empty());

  // The disk's way was taken: a link onto the lock's name, or the lock made
  // at its name where links are refused.
  switch (GetParam()) {
    case Disk::Local:
      break;
    case Disk::Fuse:
    case Disk::FullFuse:
      EXPECT_EQ(linksOntoLocks(), (std::vector<std::string>{"clip.mp4.lock ok",
                                                             "clip.mp4.lock ok"}));
      break;
    case Disk::FuseWithoutLinks:
      EXPECT_EQ(linksOntoLocks(), (std::vector<std::string>{"clip.mp4.lock EPERM",
                                                             "clip.mp4.lock EPERM"}));
      break;
  }
}

// What may stand at the lock's name before a run, and what the run makes
// of it: a user's empty file serves as the lock and stays; anything else
// is no lock, and stays as it was.
struct ForeignEntry {
  const char* name;
  TargetLock::Result result;
};

const ForeignEntry kForeignEntries[] = {
    {"EmptyFile", TargetLock::Result::Held},
    {"FileWithText", TargetLock::Result::Unusable},
    {"LinkToAFile", TargetLock::Result::Unusable},
    {"DanglingLink", TargetLock::Result::Unusable},
    {"Folder", TargetLock::Result::Unusable},
};

TEST_P(TargetLockTest, WhatStoodAtTheLocksNameStaysAsItWas) {
  for (const ForeignEntry& entry : kForeignEntries) {
    SCOPED_TRACE(entry.name);
    testkit::TempDir elsewhere;
    const std::string outside = elsewhere.file("mine.txt");
    testkit::writeFile(outside, "mine");
    const std::string target = file(std::string(entry.name) + ".mp4");
    const std::string lock = target + ".lock";
    const std::string kind = entry.name;
    if (kind == "EmptyFile") testkit::writeFile(lock, "");
    if (kind == "FileWithText") testkit::writeFile(lock, "mine");
    if (kind == "LinkToAFile") fs::create_symlink(outside, lock);
    if (kind == "DanglingLink") fs::create_symlink(elsewhere.file("nothing"), lock);
    if (kind == "Folder") fs::create_directory(lock);
    const auto before = namesIn(folder());
    {
      TargetLock run;
      EXPECT_EQ(run.acquire(target), entry.result);
      if (entry.result == TargetLock::Result::Held) {
        // It is the lock all the same.
        TargetLock second;
        EXPECT_EQ(second.acquire(target), TargetLock::Result::InUse);
      }
    }
    EXPECT_EQ(namesIn(folder()), before) << "something was made or removed beside the target";
    EXPECT_EQ(testkit::readFile(outside), "mine");
    EXPECT_FALSE(fs::exists(elsewhere.file("nothing"))) << "made through a dangling link";
    if (kind == "EmptyFile") {
      EXPECT_TRUE(emptyFileAt(lock));
    } else if (kind == "FileWithText") {
      EXPECT_EQ(testkit::readFile(lock), "mine");
    } else if (kind == "Folder") {
      EXPECT_TRUE(fs::is_directory(fs::symlink_status(lock)));
    }
    fs::remove(lock);
  }
}

INSTANTIATE_TEST_SUITE_P(Disks, TargetLockTest,
                         ::testing::Values(Disk::Local, Disk::Fuse, Disk::FuseWithoutLinks,
                                           Disk::FullFuse),
                         diskName);

// Where a run is killed: right after it made the first file beside its
// target (the lock, or what becomes the lock), or while it downloads with
// the lock held.
struct KillPoint {
  const char* name;
  bool whileMakingTheLock;
};

const KillPoint kKillPoints[] = {
    {"WhileMakingTheLock", true},
    {"WhileHoldingIt", false},
};

// A disk without hard links has no way to make the lock in one step: the
// lock is made at its name and marked there, and a kill in between still
// leaves it empty. These runs are on the disks that have one.
class KilledRunTest : public TargetLockTest {};

TEST_P(KilledRunTest, LeavesNoEmptyLockAndTheNextRunIsDoneWithoutOne) {
  const testkit::HlsStream stream = testkit::hlsFixture(testkit::HlsFixture::Ts12);
  testkit::serveHls(server, "/v/", stream);
  const std::string url = server.url("/v/index.m3u8");
  const std::string sixth = "/v/" + stream.pieces[5].name;
  const std::string out = file("clip.mp4");
  const std::string lock = out + ".lock";

  for (const KillPoint& point : kKillPoints) {
    SCOPED_TRACE(point.name);
    testkit::TempDir marks;
    const std::string stopped = marks.file("stopped");
    // The address sanitizer's runtime asks to come first among the preloaded
    // libraries; the stopping library comes before it here.
    const char* asan = std::getenv("ASAN_OPTIONS");
    std::vector<std::string> args = {
        "env", "ASAN_OPTIONS=" + (asan ? std::string(asan) + ":" : std::string()) +
                   "verify_asan_link_order=0"};
    if (point.whileMakingTheLock) {
      args.push_back(std::string("LD_PRELOAD=") + STOP_AT_CREATE_LIBRARY);
      args.push_back("FETCHORA_STOP_FOLDER=" + folder());
      args.push_back("FETCHORA_STOP_MARK=" + stopped);
    }
    // The killed run's sixth piece, when it gets there, waits until the end
    // of the test; the next run's comes.
    FaultPlan hold;
    if (!point.whileMakingTheLock) {
      hold.holdAfter = 0;
      hold.times = 1;
    }
    server.setFaults(sixth, hold);
    for (const std::string& a :
         {std::string(LAST_STAGE_DRIVER), url, out, std::to_string(kHlsVideo),
          std::string("720"), marks.file("never")}) {
      args.push_back(a);
    }
    const size_t asked = requestsUnder(sixth);
    const pid_t driver = testkit::startProgram(args);
    ASSERT_GT(driver, 0);
    const bool reached = testkit::waitFor(
        [&] {
          if (point.whileMakingTheLock) return fs::exists(stopped);
          return requestsUnder(sixth) > asked;
        },
        60s);
    ASSERT_EQ(::kill(driver, SIGKILL), 0);
    EXPECT_EQ(testkit::waitProgram(driver), 128 + SIGKILL);
    ASSERT_TRUE(reached) << "the run never got there";

    EXPECT_FALSE(emptyFileAt(lock)) << "an empty file was left at the lock's name";
    if (GetParam() == Disk::Fuse && point.whileMakingTheLock) {
      const auto names = namesIn(folder());
      EXPECT_TRUE(std::any_of(names.begin(), names.end(), [](const std::string& n) {
        return n.rfind("clip.mp4.lock.", 0) == 0 && n.size() == std::string("clip.mp4.lock.").size() + 6;
      })) << "the kill left no working name of the lock: " << ::testing::PrintToString(names);
    }
    // Look-alikes of the lock's working name, which no run made: they stay.
    testkit::TempDir elsewhere;
    testkit::writeFile(elsewhere.file("mine"), "mine");
    const std::vector<std::string> lookAlikes = {"clip.mp4.lock.Ab12C", "clip.mp4.lock.Ab12Cd.x",
                                                 "clip.mp4.lock.Ab-2Cd", "other.mp4.lock.Ab12Cd",
                                                 "clip.mp4.lock.Qq11Qq", "clip.mp4.lock.Zz99Zz"};
    for (size_t i = 0; i < 4; ++i) testkit::writeFile(file(lookAlikes[i]), "the user's");
    fs::create_directory(file(lookAlikes[4]));
    fs::create_symlink(elsewhere.file("mine"), file(lookAlikes[5]));
    const int id = downloadFile(url.c_str(), out.c_str(), 1, kHlsVideo, 720, "");
    ASSERT_TRUE(recorder->waitForEvent(testkit::isDownloadEnd(id, {200}), 60s))
        << recorder->dump();
    EXPECT_EQ(doneCount(id), 1u) << recorder->dump();
    EXPECT_TRUE(fs::is_regular_file(out));
    EXPECT_FALSE(fs::exists(fs::symlink_status(lock))) << "the lock stayed after the next run";
    // Without files that have no name, the lock is made under a working
    // name of its own first: a kill in that moment leaves that name (never
    // an empty file at the lock's), and the next run removes it.
    std::vector<std::string> want = lookAlikes;
    want.push_back("clip.mp4");
    std::sort(want.begin(), want.end());
    EXPECT_EQ(namesIn(folder()), want);
    for (size_t i = 0; i < 4; ++i) EXPECT_EQ(testkit::readFile(file(lookAlikes[i])), "the user's");
    EXPECT_EQ(testkit::readFile(elsewhere.file("mine")), "mine");
    for (const auto& name : lookAlikes) fs::remove(file(name));
    fs::remove(out);
  }
}

INSTANTIATE_TEST_SUITE_P(Disks, KilledRunTest, ::testing::Values(Disk::Local, Disk::Fuse),
                         diskName);

}  // namespace
