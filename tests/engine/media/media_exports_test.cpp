// The media exports as the application calls them.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>

#include "core/fetchengine.h"
#include "engine/media/media_checks.h"
#include "engine/media/media_events.h"
#include "support/media_fixtures.h"
#include "support/temp_dir.h"
#include "support/wait_for.h"

using namespace mediatest;
using testkit::MediaFixture;

namespace {

// One conversion has a real input and two have a missing one, so the id rules are checked on both
// success and failure. A failed conversion still answers, with an empty path.
TEST(MediaExports, ConvertVideoToMp3KeepsAPositiveIdAndHandsOutOneOtherwise) {
  MediaEvents& events = MediaEvents::install();
  testkit::TempDir dir;
  const std::string in = testkit::copyMediaFixture(MediaFixture::AacM4a2, dir.file("a.m4a"));
  const std::string missing = dir.file("missing.m4a");

  const int kept = convertVideoToMp3(42, in.c_str(), 320);
  const int fromZero = convertVideoToMp3(0, missing.c_str(), 128);
  const int fromNegative = convertVideoToMp3(-5, missing.c_str(), 128);

  EXPECT_EQ(kept, 42);
  EXPECT_GT(fromZero, 0);
  EXPECT_GT(fromNegative, 0);
  EXPECT_NE(fromZero, fromNegative);
  EXPECT_NE(fromZero, 42);
  ASSERT_TRUE(testkit::waitFor([&] { return events.count(MediaEvent::Mp3Result) == 3; }));
  // The three answers may come in any order, so the ids are gathered in a set and compared as a
  // whole. An id answered twice would leave another one out and fail the comparison.
  std::set<int> answered;
  for (const auto& e : events.of(MediaEvent::Mp3Result)) {
    answered.insert(e.id);
    EXPECT_EQ(e.text, e.id == 42 ? in + ".mp3" : std::string());
  }
  EXPECT_EQ(answered, (std::set<int>{42, fromZero, fromNegative}));
  for (const auto& e : events.of(MediaEvent::Progress)) EXPECT_EQ(e.id, 42);
  EXPECT_EQ(testkit::probeMedia(in + ".mp3").first("audio")->bitRate, 320000);
}

TEST(MediaExports, CombineVideoAnswersTenThousandAndJoinsUnderIt) {
  MediaEvents& events = MediaEvents::install();
  testkit::TempDir dir;
  const std::string video = testkit::copyMediaFixture(MediaFixture::H264Mp4, dir.file("v.mp4"));
  const std::string audio = testkit::copyMediaFixture(MediaFixture::OpusWebm, dir.file("a.webm"));

  EXPECT_EQ(combineVideo(video.c_str(), audio.c_str()), 10000);

  // The id comes back before the join is done, so the files may be looked at only after this
  // report.
  ASSERT_TRUE(testkit::waitFor([&] { return events.count(MediaEvent::Done) == 1; }));
  EXPECT_EQ(events.of(MediaEvent::Done)[0].id, 10000);
  EXPECT_EQ(events.of(MediaEvent::Done)[0].a, -1);
  EXPECT_EQ(folderEntries(dir), std::vector<std::string>{"v.mp4"});
  const auto out = testkit::probeMedia(video);
  EXPECT_EQ(out.count("video"), 1);
  EXPECT_EQ(out.count("audio"), 1);
}

TEST(MediaExports, TerminationAllCancelsARunningJoin) {
  MediaEvents& events = MediaEvents::install();
  testkit::TempDir dir;
  const std::string video = testkit::copyMediaFixture(MediaFixture::H264Mp4, dir.file("v.mp4"));
  const std::string audio = testkit::copyMediaFixture(MediaFixture::OpusWebm, dir.file("a.webm"));
  // The join waits inside its first report until the shut-down is through,
  // so it is surely running when its cancel arrives.
  std::mutex m;
  std::condition_variable cv;
  bool held = false;
  bool released = false;
  events.setProgressHook([&](int, int filetype, int) {
    // Reports with another filetype pass straight through; the job is held at the first one of
    // type 2.
    if (filetype != 2) return;
    std::unique_lock<std::mutex> lock(m);
    if (held) return;
    held = true;
    cv.notify_all();
    // Waiting gives up the mutex, which lets the test thread see held and later set released.
    cv.wait(lock, [&] { return released; });
  });

  EXPECT_EQ(combineVideo(video.c_str(), audio.c_str()), 10000);
  {
    std::unique_lock<std::mutex> lock(m);
    // The bound turns a join that makes no such report into a failed test instead of a hang.
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return held; }));
  }
  // The join's working file beside the video ("v.mp4.join-XXXXXX.mp4") and
  // the audio conversion's beside the audio ("a.webm.conv-XXXXXX.aac").
  auto workingFiles = [&] {
    size_t n = 0;
    for (const auto& name : folderEntries(dir)) {
      n += name.rfind("v.mp4.join-", 0) == 0 || name.rfind("a.webm.conv-", 0) == 0 ? 1 : 0;
    }
    return n;
  };
  // Both working files must exist at this point, or finding them gone later would prove nothing.
  EXPECT_EQ(workingFiles(), 2u);
  // The shut-down has to return while the join is still held. The join is released only
  // afterwards, so it goes on with its cancel already set.
  terminationAll();
  {
    std::lock_guard<std::mutex> lock(m);
    released = true;
    cv.notify_all();
  }

  // Every working file (the join's, the audio conversion's) goes.
  const std::vector<std::string> inputsOnly = {"a.webm", "v.mp4"};
  EXPECT_TRUE(testkit::waitFor([&] { return folderEntries(dir) == inputsOnly; }));
  EXPECT_EQ(workingFiles(), 0u);
  // A cancelled join is silent: it reports neither success nor failure, and both inputs stay.
  EXPECT_EQ(events.count(MediaEvent::Done) + events.count(MediaEvent::Begin), 0u);
  EXPECT_EQ(folderEntries(dir), inputsOnly);
}

}  // namespace
