/*
 * Runs ConvertMp3 on copies of media fixtures and checks the resulting file, the folder around it
 * and the events sent. A job is set up through its setters, then run() does the work before it
 * returns, and lastResult() holds the outcome. The report mode decides where the result goes:
 * stand-alone writes a new file beside the input and sends one Mp3Result, post-processing replaces
 * the input and sends progress but no result, embedded leaves the file at outputPath() for the
 * caller. Pause and cancel are requested from the progress hook, which is called while run() is at
 * work.
 */
#include "media/convert_mp3.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "engine/media/media_checks.h"
#include "engine/media/media_events.h"
#include "support/media_fixtures.h"
#include "support/temp_dir.h"

using namespace mediatest;
using testkit::MediaFixture;

namespace {

namespace fs = std::filesystem;

struct ConvertCase {
  const char* name;
  MediaFixture input;
  const char* fileName;
  bool mp3;
  // The requested rate in kbit/s, which need not be the one used: 0 and 96 both end at 128000
  // bit/s in the table.
  int bitRateChoice;
  const char* codec;
  int64_t bitRate;  // 0: not checked (ADTS states none)
  int sampleRate;
};

void PrintTo(const ConvertCase& c, std::ostream* os) { *os << c.name; }

class ConvertTable : public ::testing::TestWithParam<ConvertCase> {};

TEST_P(ConvertTable, StandaloneConversionWritesItsFileBesideTheInput) {
  const ConvertCase& c = GetParam();
  MediaEvents& events = MediaEvents::install();
  testkit::TempDir dir;
  const std::string in = testkit::copyMediaFixture(c.input, dir.file(c.fileName));
  const std::string original = testkit::readFile(in);
  const auto source = testkit::probeMedia(in);
  // The duration checks below dereference this stream, so a fixture without audio has to stop the
  // test here.
  ASSERT_NE(source.first("audio"), nullptr);

  ConvertMp3 job(in, 42, c.bitRateChoice);
  job.setMp3(c.mp3);
  job.setReportMode(kReportStandalone);
  job.run();

  EXPECT_EQ(job.lastResult(), MediaResult::Succeeded);
  EXPECT_TRUE(job.isFinished());
  // The suffix is added to the full name and replaces nothing, so a.mp3 gives a.mp3.mp3 and an MP3
  // input does not collide with its own output.
  const std::string out = in + (c.mp3 ? ".mp3" : ".aac");
  const auto probe = testkit::probeMedia(out);
  ASSERT_TRUE(probe.opened);
  ASSERT_EQ(probe.streams.size(), 1u);
  const auto& audio = probe.streams[0];
  EXPECT_EQ(audio.codec, c.codec);
  // Two channels are expected in each case, the mono source included.
  EXPECT_EQ(audio.channels, 2);
  EXPECT_EQ(audio.sampleRate, c.sampleRate);
  if (c.bitRate != 0) {
    EXPECT_EQ(audio.bitRate, c.bitRate);
  }
  // Nothing of the end is lost: the resampler and the encoder are drained.
  EXPECT_GE(audio.duration, source.first("audio")->duration - 0.01);
  // The upper bound leaves room for the padding an encoder adds to fill its last frame.
  EXPECT_LE(audio.duration, source.first("audio")->duration + 0.1);
  EXPECT_EQ(testkit::readFile(in), original);
  EXPECT_EQ(folderEntries(dir), (std::vector<std::string>{c.fileName, std::string(c.fileName) + (c.mp3 ? ".mp3" : ".aac")}));

  // Progress first, then exactly one result naming the output.
  const auto all = events.all();
  // Calling back() on an empty list is undefined, so this must stop the test first.
  ASSERT_FALSE(all.empty());
  EXPECT_EQ(all.back().kind, MediaEvent::Mp3Result);
  EXPECT_EQ(all.back().text, out);
  EXPECT_EQ(events.count(MediaEvent::Mp3Result), 1u);
  EXPECT_EQ(events.count(MediaEvent::Done), 0u);
  EXPECT_EQ(events.count(MediaEvent::Begin), 0u);
  for (const auto& e : all) EXPECT_EQ(e.id, 42);
  EXPECT_FALSE(events.percents(1).empty());
  expectSaneProgress(events.percents(1));
}

INSTANTIATE_TEST_SUITE_P(
    Inputs, ConvertTable,
    ::testing::Values(
        ConvertCase{"aac5_128", MediaFixture::AacM4a5, "a.m4a", true, 128, "mp3", 128000, 44100},
        ConvertCase{"opus_192", MediaFixture::OpusWebm, "a.webm", true, 192, "mp3", 192000, 48000},
        ConvertCase{"mp3_320", MediaFixture::Mp3, "a.mp3", true, 320, "mp3", 320000, 44100},
        ConvertCase{"mono_96_is_128_stereo", MediaFixture::AacMono, "m.m4a", true, 96, "mp3",
                    128000, 22050},
        ConvertCase{"choice_0_is_128", MediaFixture::AacM4a2, "a.m4a", true, 0, "mp3", 128000,
                    44100},
        // The first of two audio streams: 44.1 kHz stereo, not the 22.05 kHz one.
        ConvertCase{"first_of_two_audio_streams", MediaFixture::TwoAudio, "v.mp4", true, 128,
                    "mp3", 128000, 44100},
        ConvertCase{"aac_output", MediaFixture::OpusWebm, "a.webm", false, 128, "aac", 0, 48000}),
    CaseName());

TEST(ConvertMp3, PostProcessingReplacesTheDownloadAndLeavesTheReportToTheTask) {
  MediaEvents& events = MediaEvents::install();
  testkit::TempDir dir;
  const std::string in = testkit::copyMediaFixture(MediaFixture::AacM4a5, dir.file("a.m4a"));
  // A file at the name a conversion once wrote to is someone else's.
  testkit::writeFile(in + ".mp3", "the user's own file");

  // There is no setReportMode() call: post-processing is what a new job starts with, as the next
  // line checks.
  ConvertMp3 job(in, 7, 128);
  ASSERT_EQ(job.reportMode(), kReportPostProcessing);
  job.run();

  EXPECT_EQ(job.lastResult(), MediaResult::Succeeded);
  EXPECT_EQ(folderEntries(dir), (std::vector<std::string>{"a.m4a", "a.m4a.mp3"}));
  EXPECT_EQ(testkit::readFile(in + ".mp3"), "the user's own file");
  // The file keeps its .m4a name although it now holds MP3, so the format has to be read from the
  // content.
  const auto probe = testkit::probeMedia(in);
  ASSERT_TRUE(probe.opened);
  EXPECT_EQ(probe.format, "mp3");
  EXPECT_FALSE(events.percents(1).empty());
  EXPECT_EQ(events.count(MediaEvent::Done), 0u);
  EXPECT_EQ(events.count(MediaEvent::Mp3Result), 0u);
  EXPECT_EQ(events.count(MediaEvent::Begin), 0u);
}

// The rule CombineVideo uses: MP3, and AAC with a long (5-byte) extradata,
// are refused and copied by the join; everything else is converted.
struct AnyCodecCase {
  const char* name;
  MediaFixture input;
  bool converted;
};

void PrintTo(const AnyCodecCase& c, std::ostream* os) { *os << c.name; }

class AnyCodecRule : public ::testing::TestWithParam<AnyCodecCase> {};

TEST_P(AnyCodecRule, RefusedSourcesProduceNoOutput) {
  const AnyCodecCase& c = GetParam();
  MediaEvents& events = MediaEvents::install();
  testkit::TempDir dir;
  // The neutral extension gives no hint of the codec, so the choice has to come from the stream
  // itself.
  const std::string in = testkit::copyMediaFixture(c.input, dir.file("a.in"));

  ConvertMp3 job(in, 3, 128);
  job.setMp3(false);
  job.setAnyCodec(false);
  job.setReportMode(kReportEmbedded);
  job.run();

  // A refusal has the same result as a real failure, and outputPath() is filled in either way. A
  // caller therefore has to look at lastResult() or at the file, not at whether the path is empty.
  EXPECT_EQ(job.lastResult(), c.converted ? MediaResult::Succeeded : MediaResult::Failed);
  const std::string out = job.outputPath();
  ASSERT_FALSE(out.empty());
  EXPECT_EQ(fs::path(out).parent_path(), fs::path(in).parent_path()) << out;
  EXPECT_EQ(fs::path(out).extension(), ".aac") << out;
  EXPECT_EQ(exists(out), c.converted);
  EXPECT_TRUE(exists(in));
  EXPECT_EQ(events.count(MediaEvent::Mp3Result) + events.count(MediaEvent::Done) +
                events.count(MediaEvent::Begin),
            0u);
  if (c.converted) {
    EXPECT_EQ(testkit::probeMedia(out).first("audio")->codec, "aac");
  }
}

INSTANTIATE_TEST_SUITE_P(Sources, AnyCodecRule,
                         ::testing::Values(AnyCodecCase{"mp3", MediaFixture::Mp3, false},
                                           AnyCodecCase{"aac_5_byte", MediaFixture::AacM4a5, false},
                                           AnyCodecCase{"aac_2_byte", MediaFixture::AacM4a2, true},
                                           AnyCodecCase{"opus", MediaFixture::OpusWebm, true}),
                         CaseName());

struct FailureCase {
  const char* name;
  // When false, no file is created and input is not used.
  bool present;
  MediaFixture input;
};

void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class ConvertFailure : public ::testing::TestWithParam<FailureCase> {};

// A failure is a failure in every mode: the stand-alone request answers
// with an empty path, a download task learns it from lastResult(), nothing
// is written and the input stays as it was.
TEST_P(ConvertFailure, IsReportedAsFailureAndLeavesTheInputAlone) {
  const FailureCase& c = GetParam();
  for (int mode : {kReportStandalone, kReportPostProcessing}) {
    SCOPED_TRACE(mode);
    // The stand-alone round records an Mp3Result and the next round expects none, so install() has
    // to start from an empty record each time.
    MediaEvents& events = MediaEvents::install();
    testkit::TempDir dir;
    const std::string in = dir.file("in.m4a");
    if (c.present) testkit::copyMediaFixture(c.input, in);
    const std::string original = c.present ? testkit::readFile(in) : std::string();

    ConvertMp3 job(in, 5, 128);
    job.setReportMode(mode);
    job.run();

    EXPECT_EQ(job.lastResult(), MediaResult::Failed);
    EXPECT_FALSE(job.isFinished());
    EXPECT_EQ(folderEntries(dir), c.present ? std::vector<std::string>{"in.m4a"}
                                            : std::vector<std::string>{});
    if (c.present) {
      EXPECT_EQ(testkit::readFile(in), original);
    }
    // Each of these inputs has to fail before the first progress report.
    EXPECT_EQ(events.count(MediaEvent::Progress), 0u);
    EXPECT_EQ(events.count(MediaEvent::Done), 0u);
    EXPECT_EQ(events.count(MediaEvent::Begin), 0u);
    const auto results = events.of(MediaEvent::Mp3Result);
    if (mode == kReportStandalone) {
      ASSERT_EQ(results.size(), 1u);
      EXPECT_EQ(results[0].id, 5);
      EXPECT_EQ(results[0].text, "");
    } else {
      EXPECT_TRUE(results.empty());
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Inputs, ConvertFailure,
    ::testing::Values(FailureCase{"missing", false, MediaFixture::Empty},
                      FailureCase{"empty", true, MediaFixture::Empty},
                      FailureCase{"text", true, MediaFixture::Text},
                      FailureCase{"no_audio_stream", true, MediaFixture::H264Mp4}),
    CaseName());

TEST(ConvertMp3, FailedWriteRemovesThePartialOutputAndKeepsTheInput) {
  for (int mode : {kReportStandalone, kReportPostProcessing}) {
    SCOPED_TRACE(mode);
    MediaEvents& events = MediaEvents::install();
    testkit::TempDir dir;
    const std::string in = testkit::copyMediaFixture(MediaFixture::AacM4a5, dir.file("a.m4a"));
    const std::string original = testkit::readFile(in);

    ConvertMp3 job(in, 11, 128);
    job.setReportMode(mode);
    {
      // The 4 s at 128 kbit/s need about 64 KiB.
      FileSizeLimit limit(16 * 1024);
      // The output needs 4 s x 128000 / 8 = 64000 bytes against a limit of 16384, so writing
      // breaks off about a quarter of the way in. The block ends the limit's life before the
      // checks.
      job.run();
    }

    EXPECT_EQ(job.lastResult(), MediaResult::Failed);
    EXPECT_EQ(folderEntries(dir), std::vector<std::string>{"a.m4a"});
    EXPECT_EQ(testkit::readFile(in), original);
    EXPECT_EQ(events.count(MediaEvent::Done), 0u);
    EXPECT_EQ(events.count(MediaEvent::Mp3Result), mode == kReportStandalone ? 1u : 0u);
  }
}

TEST(ConvertMp3, PausedJobStopsAndARerunConvertsEverythingWithoutGoingBackwards) {
  MediaEvents& events = MediaEvents::install();
  testkit::TempDir dir;
  const std::string in = testkit::copyMediaFixture(MediaFixture::AacM4a5, dir.file("a.m4a"));
  const std::string original = testkit::readFile(in);
  const double sourceDuration = testkit::probeMedia(in).first("audio")->duration;

  auto job = std::make_shared<ConvertMp3>(in, 9, 128);
  // The hook stays stored in events after the run, so it gets a plain pointer; a captured
  // shared_ptr would keep the job alive for as long as the hook is set.
  ConvertMp3* raw = job.get();
  events.setProgressHook([raw](int, int, int percent) {
    if (percent >= 30) raw->setPause(true);
  });
  job->run();

  EXPECT_EQ(job->lastResult(), MediaResult::Paused);
  EXPECT_TRUE(job->isPaused());
  EXPECT_FALSE(job->isFinished());
  EXPECT_EQ(testkit::readFile(in), original);
  const auto states = events.of(MediaEvent::OperateState);
  ASSERT_EQ(states.size(), 1u);
  EXPECT_EQ(states[0].id, 9);
  EXPECT_EQ(states[0].a, 2);
  const int pausedAt = events.percents(1).back();
  // The pause is requested from inside run(), and the report that triggers it may already be past
  // the threshold; hence the check for at least 30, not exactly 30.
  EXPECT_GE(pausedAt, 30);

  // Removed before the rerun, which otherwise would pause itself again at its first report,
  // already past 30.
  events.setProgressHook(nullptr);
  job->setPause(false);
  job->run();

  EXPECT_EQ(job->lastResult(), MediaResult::Succeeded);
  EXPECT_TRUE(job->isFinished());
  // Any partial output of the paused run must be gone by now as well, with only the replaced input
  // left.
  EXPECT_EQ(folderEntries(dir), std::vector<std::string>{"a.m4a"});
  const auto probe = testkit::probeMedia(in);
  ASSERT_TRUE(probe.opened);
  EXPECT_EQ(probe.format, "mp3");
  // A rerun that wrote only the part after the pause would come out too short here.
  EXPECT_GE(probe.first("audio")->duration, sourceDuration - 0.01);
  // One series over both runs: the rerun reports only past where it paused.
  const auto percents = events.percents(1);
  expectSaneProgress(percents);
  EXPECT_GT(percents.back(), pausedAt);
  EXPECT_EQ(events.count(MediaEvent::OperateState), 1u);
}

TEST(ConvertMp3, CancelledJobRemovesItsPartialOutputAndReportsNothing) {
  for (int mode : {kReportStandalone, kReportPostProcessing}) {
    SCOPED_TRACE(mode);
    MediaEvents& events = MediaEvents::install();
    testkit::TempDir dir;
    const std::string in = testkit::copyMediaFixture(MediaFixture::OpusWebm, dir.file("a.webm"));
    const std::string original = testkit::readFile(in);

    ConvertMp3 job(in, 12, 128);
    job.setReportMode(mode);
    // Captures the local job by reference, so the hook has to be cleared before the round ends and
    // destroys the job.
    events.setProgressHook([&job](int, int, int percent) {
      if (percent >= 10) job.cancel();
    });
    job.run();
    events.setProgressHook(nullptr);

    EXPECT_EQ(job.lastResult(), MediaResult::Cancelled);
    EXPECT_FALSE(job.isFinished());
    EXPECT_EQ(folderEntries(dir), std::vector<std::string>{"a.webm"});
    EXPECT_EQ(testkit::readFile(in), original);
    // A cancelled stand-alone job sends no empty-path result either, which sets it apart from a
    // failed one. Progress is left out of the sum because the hook needs at least one report to
    // cancel.
    EXPECT_EQ(events.count(MediaEvent::Mp3Result) + events.count(MediaEvent::Done) +
                  events.count(MediaEvent::OperateState),
              0u);
  }
}

}  // namespace
