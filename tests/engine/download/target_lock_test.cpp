// The lock a run takes on its target (the file S.lock beside S): it appears
// at its name already marked, one run holds it at a time, it goes with the
// run that made it, and whatever else stands at its name stays as it was.
// On a local disk, on a FUSE pass-through (no files without a name there),
// on one that has no hard links either, and on a full one where removing an
// open file fails. A run killed while it makes the lock or while it holds
// it leaves no empty file at the lock's name, and the next run on the
// target is done and leaves no lock behind, nor anything the killed run
// left; a user's files at look-alike names beside the target stay as they
// were.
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
  // Nothing but the lock is left of its making; without files that have no
  // name it is made by way of the target's working folder, empty again.
  if (GetParam() == Disk::Local) {
    EXPECT_EQ(namesIn(folder()), std::vector<std::string>{"clip.mp4.lock"});
  } else {
    EXPECT_EQ(namesIn(folder()), (std::vector<std::string>{"clip.mp4.lock", "clip.mp4.parts"}));
    EXPECT_TRUE(fs::is_empty(target + ".parts"));
  }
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

// Files of a user's at names of the form a lock's working file once had
// beside its target (the lock's name, a dot, six letters or digits), and
// near it: no run made them, so every run leaves them as they are, whoever
// owns them and whatever they hold.
enum class LookAlikeKind { Plain, Empty, AnotherUsers, HardLink, Folder, LinkToAFile };

struct LookAlike {
  const char* name;
  LookAlikeKind kind;
};

const LookAlike kLookAlikes[] = {
    {"clip.mp4.lock.Ab12Cd", LookAlikeKind::Plain},
    {"clip.mp4.lock.000000", LookAlikeKind::Empty},
    {"clip.mp4.lock.zzzzzz", LookAlikeKind::AnotherUsers},
    {"clip.mp4.lock.Hl1nk9", LookAlikeKind::HardLink},
    {"clip.mp4.lock.Qq11Qq", LookAlikeKind::Folder},
    {"clip.mp4.lock.Zz99Zz", LookAlikeKind::LinkToAFile},
    {"clip.mp4.lock.Ab12C", LookAlikeKind::Plain},
    {"clip.mp4.lock.Ab12Cd.x", LookAlikeKind::Plain},
    {"clip.mp4.lock.Ab-2Cd", LookAlikeKind::Plain},
    {"other.mp4.lock.Ab12Cd", LookAlikeKind::Plain},
};

// The user's file that the hard link and the link lead to.
constexpr char kUsersFileName[] = "mine.txt";
constexpr uid_t kAnotherUser = 65534;

// What an entry is, in one line: its kind, owner, identity and links, and
// its bytes or where it leads.
std::string entryState(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return "nothing";
  std::ostringstream state;
  state << "mode " << std::oct << st.st_mode << std::dec << " owner " << st.st_uid << " inode "
        << st.st_ino << " links " << st.st_nlink;
  if (S_ISREG(st.st_mode)) state << " bytes \"" << testkit::readFile(path) << "\"";
  if (S_ISLNK(st.st_mode)) state << " to " << fs::read_symlink(path).string();
  return state.str();
}

struct PlantedEntry {
  std::string path;
  std::string state;
};

// Plants the look-alikes and the user's file in folder; returns each with
// what it is.
std::vector<PlantedEntry> plantLookAlikes(const std::string& folder) {
  const std::string mine = folder + "/" + kUsersFileName;
  testkit::writeFile(mine, "the user's own file\n");
  for (const LookAlike& entry : kLookAlikes) {
    const std::string path = folder + "/" + entry.name;
    switch (entry.kind) {
      case LookAlikeKind::Plain:
        testkit::writeFile(path, "the user's");
        break;
      case LookAlikeKind::Empty:
        testkit::writeFile(path, "");
        break;
      case LookAlikeKind::AnotherUsers:
        testkit::writeFile(path, "another user's");
        EXPECT_EQ(::chown(path.c_str(), kAnotherUser, kAnotherUser), 0)
            << "cannot give " << entry.name << " to another user";
        break;
      case LookAlikeKind::HardLink:
        fs::create_hard_link(mine, path);
        break;
      case LookAlikeKind::Folder:
        fs::create_directory(path);
        break;
      case LookAlikeKind::LinkToAFile:
        fs::create_symlink(mine, path);
        break;
    }
  }
  std::vector<PlantedEntry> planted = {{mine, entryState(mine)}};
  for (const LookAlike& entry : kLookAlikes) {
    const std::string path = folder + "/" + entry.name;
    planted.push_back({path, entryState(path)});
  }
  return planted;
}

void expectAsPlanted(const std::vector<PlantedEntry>& planted) {
  for (const PlantedEntry& entry : planted) {
    EXPECT_EQ(entryState(entry.path), entry.state) << entry.path;
  }
}

// The names of the planted entries, with more, sorted.
std::vector<std::string> plantedNamesWith(const std::vector<PlantedEntry>& planted,
                                          const std::vector<std::string>& more) {
  std::vector<std::string> names = more;
  for (const PlantedEntry& entry : planted) names.push_back(fs::path(entry.path).filename());
  std::sort(names.begin(), names.end());
  return names;
}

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
  const std::string parts = out + ".parts";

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
      // Without files that have no name, the lock is made in the working
      // folder first.
      args.push_back("FETCHORA_STOP_FOLDER=" + (GetParam() == Disk::Local ? folder() : parts));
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
      // The lock's working file, alone in the working folder.
      EXPECT_EQ(namesIn(folder()), std::vector<std::string>{"clip.mp4.parts"});
      const auto names = namesIn(parts);
      EXPECT_TRUE(names.size() == 1 && fs::is_regular_file(fs::symlink_status(parts + "/" + names[0])))
          << "the kill left no working file of the lock: " << ::testing::PrintToString(names);
    }
    // Files of the user's at names of the lock's own form, which no run
    // made: they stay as they were.
    const std::vector<PlantedEntry> planted = plantLookAlikes(folder());
    const int id = downloadFile(url.c_str(), out.c_str(), 1, kHlsVideo, 720, "");
    ASSERT_TRUE(recorder->waitForEvent(testkit::isDownloadEnd(id, {200}), 60s))
        << recorder->dump();
    EXPECT_EQ(doneCount(id), 1u) << recorder->dump();
    EXPECT_TRUE(fs::is_regular_file(out));
    EXPECT_FALSE(fs::exists(fs::symlink_status(lock))) << "the lock stayed after the next run";
    // Without files that have no name, the lock is made under a working
    // name of its own in the working folder first: a kill in that moment
    // leaves that name (never an empty file at the lock's), and the next
    // run removes it, and the folder with it.
    EXPECT_EQ(namesIn(folder()), plantedNamesWith(planted, {"clip.mp4"}));
    expectAsPlanted(planted);
    for (const auto& name : namesIn(folder())) fs::remove_all(file(name));
  }
}

INSTANTIATE_TEST_SUITE_P(Disks, KilledRunTest, ::testing::Values(Disk::Local, Disk::Fuse),
                         diskName);

}  // namespace
