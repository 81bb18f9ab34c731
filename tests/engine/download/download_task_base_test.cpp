// The task base's own rules: connection quota arithmetic, the piece folder,
// the request-type tag and the progress clock.
#include "download/download_task_base.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "download/download_task.h"
#include "gate_task.h"
#include "support/callback_recorder.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

struct QuotaCase {
  const char* name;
  bool firstSwitch;  // the switch every task gets once
  int inUse;         // connections taken before the second switch
  bool secondSwitch;
  int max;
  int available;
};

TEST(DownloadTaskBaseTest, HighSpeedKeepsTheConnectionsInUseOutOfTheAvailableCount) {
  const std::vector<QuotaCase> cases = {
      {"new task switched on", true, 0, true, 16, 16},
      {"new task switched off", false, 0, false, 3, 3},
      {"16 with 10 in use switched off", true, 10, false, 3, 0},
      {"16 with none in use switched off", true, 0, false, 3, 3},
      {"3 with 1 in use switched on", false, 1, true, 16, 15},
      {"3 with all in use switched on", false, 3, true, 16, 13},
  };
  for (const auto& c : cases) {
    GateTask task(1);
    task.setHighSpeed(c.firstSwitch);
    for (int i = 0; i < c.inUse; ++i) ASSERT_TRUE(task.takeConnection()) << c.name;
    task.setHighSpeed(c.secondSwitch);
    EXPECT_EQ(task.connectionsMax(), c.max) << c.name;
    EXPECT_EQ(task.connectionsAvailable(), c.available) << c.name;
  }
}

TEST(DownloadTaskBaseTest, QuotaUnitsNeverGoBelowZeroOrAboveTheMaximum) {
  GateTask task(1);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(task.takeConnection());
  EXPECT_FALSE(task.takeConnection());
  for (int i = 0; i < 5; ++i) task.returnConnection();
  EXPECT_EQ(task.connectionsAvailable(), 3);
}

TEST(DownloadTaskBaseTest, SegmentFolderComesFromTheFirstFileNameOnly) {
  testkit::TempDir tmp;
  const std::string base = tmp.path().string();
  fs::create_directory(base + "/v.x");
  struct Case {
    std::string paths;
    std::string folder;
  };
  const std::vector<Case> cases = {
      {base + "/clip.mp4;" + base + "/other.m4a", base + "/clip.mp4.parts/"},
      // Two paths with one stem are two downloads.
      {base + "/clip.mkv", base + "/clip.mkv.parts/"},
      {base + "/v.x/clip", base + "/v.x/clip.parts/"},
      {base + "/v.x/archive.tar.gz", base + "/v.x/archive.tar.gz.parts/"},
      {base + "/.hidden", base + "/.hidden.parts/"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DownloadTaskBase::createSegmentFolder(c.paths), c.folder) << c.paths;
    EXPECT_TRUE(fs::is_directory(c.folder)) << c.folder;
  }
  EXPECT_FALSE(fs::exists(base + "/other.m4a.parts")) << "later paths pick no folder";
  // An earlier run's folder is taken again (a resume).
  EXPECT_EQ(DownloadTaskBase::createSegmentFolder(base + "/clip.mp4"), base + "/clip.mp4.parts/");

  // No file name, or something not ours at the folder's name: no folder.
  fs::create_directory(base + "/elsewhere");
  fs::create_directory_symlink(base + "/elsewhere", base + "/linked.mp4.parts");
  testkit::writeFile(base + "/file.mp4.parts", "a file");
  for (const std::string& paths : {std::string(), base + "/", base + "/linked.mp4",
                                   base + "/file.mp4"}) {
    EXPECT_EQ(DownloadTaskBase::createSegmentFolder(paths), "") << paths;
  }
}

TEST(DownloadTaskBaseTest, SplitUrlTypeMovesTheTagOut) {
  std::string url = "http://h/v.m3u8?a=1&quorvextype={\"headers\":{}}";
  std::string type;
  DownloadTaskBase::splitUrlType(url, type);
  EXPECT_EQ(url, "http://h/v.m3u8?a=1");
  EXPECT_EQ(type, "{\"headers\":{}}");

  std::string plain = "http://h/v.mp4?a=1";
  std::string untouched = "keep";
  DownloadTaskBase::splitUrlType(plain, untouched);
  EXPECT_EQ(plain, "http://h/v.mp4?a=1");
  EXPECT_EQ(untouched, "keep");
}

TEST(DownloadTaskBaseTest, ProgressClockReportsFirstAtOnceThenNotWithinTwoSeconds) {
  GateTask task(1);
  EXPECT_EQ(task.progressInterval(), 1);
  EXPECT_EQ(task.progressInterval(), 0);
  EXPECT_EQ(task.progressInterval(), 0);
}

TEST(DownloadTaskBaseTest, RunSlotIsNotTakenTwice) {
  GateTask task(1);
  task.resume();
  ASSERT_TRUE(task.acquireRunSlot());
  const int slot = task.runSlotIndex();
  EXPECT_GE(slot, 0);
  EXPECT_FALSE(task.acquireRunSlot()) << "a task holding a slot asks for none";
  EXPECT_EQ(task.runSlotIndex(), slot);
  task.pause();
  EXPECT_FALSE(task.hasRunSlot());
  // A paused task takes a free slot when its turn comes and gives it back.
  EXPECT_FALSE(task.acquireRunSlot());
  EXPECT_FALSE(task.hasRunSlot());
}

TEST(DownloadTaskBaseTest, AFailureIsReportedOncePerRun) {
  using testkit::CallbackKind;
  auto& recorder = testkit::CallbackRecorder::instance();
  constexpr int kId = 424242;
  // No children: every call finds nothing still working. Children (and the
  // connections of one child) can give up at the same moment.
  auto task = std::make_shared<DownloadTask>(kId, 2, 0, "", "", "", false);
  std::vector<std::thread> givingUp;
  for (int i = 0; i < 8; ++i) givingUp.emplace_back([task] { task->onThreadError(0, 503); });
  for (auto& t : givingUp) t.join();
  auto begins = recorder.events(CallbackKind::DownloadBegin, kId);
  ASSERT_EQ(begins.size(), 1u) << recorder.dump();
  EXPECT_EQ(begins[0].arg(0), 503);
  EXPECT_FALSE(task->isActive());

  // Queued again, the next run's failure is reported again.
  task->resume();
  task->onThreadError(0, 504);
  task->onThreadError(0, 504);
  begins = recorder.events(CallbackKind::DownloadBegin, kId);
  ASSERT_EQ(begins.size(), 2u) << recorder.dump();
  EXPECT_EQ(begins[1].arg(0), 504);
}

}  // namespace
