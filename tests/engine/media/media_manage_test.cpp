/*
 * Checks the media job manager: conversions and joins run on a pool thread under the caller's or a
 * fixed id, ten at a time, and stop() cancels what runs and drops what waits. Timing is controlled
 * from the progress hook, which runs on the job's own thread: Gate blocks jobs there, so the test
 * can count them before letting them go on. Results are read from the recorded events and from the
 * files left in a temporary folder.
 */
#include "media/media_manage.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "engine/media/media_checks.h"
#include "engine/media/media_events.h"
#include "media/is_file_exist.h"
#include "support/media_fixtures.h"
#include "support/temp_dir.h"
#include "support/wait_for.h"

using namespace mediatest;
using namespace std::chrono_literals;
using testkit::MediaFixture;

namespace {

// Links are judged by what they lead to, so a link to a folder counts as a folder. An empty file
// still exists, and a path that goes through a file as if it were a folder does not.
TEST(IsFileExist, OnlyExistingEntriesThatAreNotFolders) {
  testkit::TempDir dir;
  testkit::writeFile(dir.file("empty"), "");
  std::filesystem::create_directory(dir.file("folder"));
  std::filesystem::create_symlink(dir.file("folder"), dir.file("link-to-folder"));
  std::filesystem::create_symlink(dir.file("empty"), dir.file("link-to-file"));
  const struct {
    std::string path;
    bool exists;
  } table[] = {
      {dir.file("empty"), true},           {dir.file("link-to-file"), true},
      {dir.file("folder"), false},         {dir.file("link-to-folder"), false},
      {dir.file("missing"), false},        {"", false},
      {dir.file("empty/below"), false},
  };
  for (const auto& row : table) EXPECT_EQ(isFileExist(row.path), row.exists) << row.path;
}

// Holds every job at its first progress report until released, so the test
// sees how many run at once.
class Gate {
 public:
  void arrive(int id) {
    std::unique_lock<std::mutex> lock(m_);
    // A job reports progress many times but is held and counted once; a repeated id returns at
    // once.
    if (!seen_.insert(id).second) return;
    ++waiting_;
    // The wait gives up m_, so further jobs can arrive while others are held. Once the gate is
    // open the predicate is true from the start, and a late job such as the eleventh passes
    // without stopping.
    cv_.wait(lock, [&] { return open_; });
  }
  void open() {
    std::lock_guard<std::mutex> lock(m_);
    open_ = true;
    cv_.notify_all();
  }
  int waiting() {
    std::lock_guard<std::mutex> lock(m_);
    return waiting_;
  }
  std::set<int> seen() {
    std::lock_guard<std::mutex> lock(m_);
    return seen_;
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::set<int> seen_;
  // Counts arrivals and is not lowered when jobs go on, so after the opening it can reach 11.
  int waiting_ = 0;
  bool open_ = false;
};

// Eleven conversions queued on the pool; each one that gets a thread is held
// at its first progress report.
struct ElevenHeldJobs {
  static constexpr int kJobs = 11;

  ElevenHeldJobs() {
    // The hook must be in place before the first job is queued, or a job could pass its first
    // report without being held. It captures this, so the struct has to outlive the reports of its
    // jobs.
    events.setProgressHook([this](int id, int, int) { gate.arrive(id); });
    std::vector<std::string> inputs;
    for (int i = 0; i < kJobs; ++i) {
      inputs.push_back(testkit::copyMediaFixture(MediaFixture::AacM4a5,
                                                 dir.file("a" + std::to_string(i) + ".m4a")));
    }
    for (int i = 0; i < kJobs; ++i) {
      MediaManage::instance()->convertVideoToMp3(100 + i, inputs[i].c_str(), 128);
    }
  }

  // Where job i writes its MP3.
  std::string output(int i) const { return dir.file("a" + std::to_string(i) + ".m4a.mp3"); }

  // These members are initialised before the constructor's body runs, so the record is already
  // cleared and the folder exists when the inputs are copied.
  MediaEvents& events = MediaEvents::install();
  Gate gate;
  testkit::TempDir dir;
};

TEST(MediaManage, ConversionRunsOnThePoolUnderItsIdAndAnswersWithTheOutput) {
  MediaEvents& events = MediaEvents::install();
  testkit::TempDir dir;
  const std::string in = testkit::copyMediaFixture(MediaFixture::OpusWebm, dir.file("a.webm"));
  std::mutex m;
  std::set<std::thread::id> threads;
  events.setProgressHook([&](int, int, int) {
    std::lock_guard<std::mutex> lock(m);
    threads.insert(std::this_thread::get_id());
  });

  MediaManage::instance()->convertVideoToMp3(42, in.c_str(), 192);

  ASSERT_TRUE(testkit::waitFor([&] { return events.count(MediaEvent::Mp3Result) == 1; }));
  const auto result = events.of(MediaEvent::Mp3Result)[0];
  EXPECT_EQ(result.id, 42);
  EXPECT_EQ(result.text, in + ".mp3");
  EXPECT_EQ(testkit::probeMedia(in + ".mp3").first("audio")->bitRate, 192000);
  EXPECT_TRUE(exists(in));
  for (const auto& e : events.all()) EXPECT_EQ(e.id, 42);
  // The set is filled on the job's thread, so it is read under the same mutex. One id that differs
  // from the test's own shows that a single pool thread did the whole conversion.
  std::lock_guard<std::mutex> lock(m);
  ASSERT_EQ(threads.size(), 1u);
  EXPECT_NE(*threads.begin(), std::this_thread::get_id());
}

TEST(MediaManage, CombineReturnsItsFixedIdAtOnceAndReportsAFailedJoin) {
  MediaEvents& events = MediaEvents::install();
  testkit::TempDir dir;
  const std::string video = dir.file("missing.mp4");
  const std::string audio = dir.file("missing.webm");
  EXPECT_EQ(MediaManage::instance()->combineVideo(video.c_str(), audio.c_str()), 10000);
  // Null paths are accepted like missing files: the call still answers 10000, and the failure
  // comes later as a second Begin report with code 3013 and size 0.
  EXPECT_EQ(MediaManage::instance()->combineVideo(nullptr, nullptr), 10000);

  ASSERT_TRUE(testkit::waitFor([&] { return events.count(MediaEvent::Begin) == 2; }));
  for (const auto& e : events.of(MediaEvent::Begin)) {
    EXPECT_EQ(e.id, 10000);
    EXPECT_EQ(e.a, 3013);
    EXPECT_EQ(e.b, 0);
  }
  EXPECT_EQ(events.count(MediaEvent::Done), 0u);
}

TEST(MediaManage, ElevenQueuedJobsRunTenAtATime) {
  ElevenHeldJobs jobs;
  // Ten held jobs fill the pool, and none can finish while the gate is shut, so the state checked
  // below stays put.
  ASSERT_TRUE(testkit::waitFor([&] { return jobs.gate.waiting() == 10; }));
  EXPECT_EQ(MediaManage::instance()->pool->threadCount(), 10);
  EXPECT_EQ(jobs.gate.seen().size(), 10u);
  // The one job without a thread has not begun: it made no output yet.
  int started = 0;
  // The bool adds 0 or 1. A held job has already created its output, so the sum is the number of
  // jobs that have begun.
  for (int i = 0; i < jobs.kJobs; ++i) started += exists(jobs.output(i));
  EXPECT_EQ(started, 10);

  jobs.gate.open();
  ASSERT_TRUE(
      testkit::waitFor([&] { return jobs.events.count(MediaEvent::Mp3Result) == 11; }, 30s));
  for (const auto& e : jobs.events.of(MediaEvent::Mp3Result)) EXPECT_FALSE(e.text.empty());
  // The eleventh job got a thread once another had ended, and so reached the gate too.
  EXPECT_EQ(jobs.gate.seen().size(), 11u);
}

TEST(MediaManage, StopCancelsRunningJobsAndDropsQueuedOnes) {
  ElevenHeldJobs jobs;
  ASSERT_TRUE(testkit::waitFor([&] { return jobs.gate.waiting() == 10; }));

  // The held jobs cannot end, so stop() gives up waiting after its bound;
  // the cancel it set is what they find once they go on.
  MediaManage::instance()->stop();
  jobs.gate.open();

  // A cancelled job deletes its partial output, so the test waits until none of the eleven paths
  // exists.
  ASSERT_TRUE(testkit::waitFor([&] {
    for (int i = 0; i < jobs.kJobs; ++i) {
      if (exists(jobs.output(i))) return false;
    }
    return true;
  }));
  // Still ten: the queued job was dropped and did not start on a thread freed by the cancel. None
  // of the eleven answers with a result.
  EXPECT_EQ(jobs.gate.seen().size(), 10u);
  EXPECT_EQ(jobs.events.count(MediaEvent::Mp3Result), 0u);
}

}  // namespace
