/*
 * Runs the join of a video file and an audio file on copies of media fixtures in a temporary
 * folder, then checks three things: the job's result, the reports it sent, and the exact files
 * left in the folder. A successful join puts its output at the video input's path and removes the
 * audio input; a failed, paused or cancelled one leaves both inputs. The recorder must be
 * installed before a job runs, and the report mode is set before run(), since it decides whether a
 * failure is reported or only readable from lastResult(). Inputs are probed or read beforehand,
 * because a join replaces them.
 */
#include "media/combine_video.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "engine/media/media_checks.h"
#include "engine/media/media_events.h"
#include "media/engine_codes.h"
#include "support/media_fixtures.h"
#include "support/temp_dir.h"

using namespace mediatest;
using testkit::MediaFixture;

namespace {

// The id handed to the jobs and expected back in their reports. The pause test uses 55 instead.
constexpr int kId = 10000;

// Progress of a join: every conversion report (filetype 1) comes before the
// first join report (filetype 2), and each series is sane on its own.
void expectJoinProgress(const MediaEvents& events, bool converted) {
  // Stays true from the first join report on, so a conversion report anywhere later in the series
  // fails, not just one directly after it.
  bool joining = false;
  for (const auto& e : events.of(MediaEvent::Progress)) {
    EXPECT_TRUE(e.a == 1 || e.a == 2);
    if (e.a == 2) joining = true;
    if (e.a == 1) {
      EXPECT_FALSE(joining) << "conversion report after the join began";
    }
  }
  // Conversion reports must be there exactly when the audio was converted: a copied track with
  // such reports fails just as a converted one without them.
  EXPECT_EQ(!events.percents(1).empty(), converted);
  EXPECT_FALSE(events.percents(2).empty());
  expectSaneProgress(events.percents(1));
  expectSaneProgress(events.percents(2));
}

// One successful join. videoName is also the name the output must have afterwards, whatever its
// extension says; converted decides both how the audio packets are compared and whether conversion
// reports are expected.
struct JoinCase {
  const char* name;
  MediaFixture video;
  const char* videoName;
  MediaFixture audio;
  const char* audioName;
  bool converted;  // false: the audio packets are copied as they are
  // false: the video changes its H.264 framing (Annex B in AVI, length
  // prefixes in MP4), so only its packets are counted.
  bool videoBitIdentical = true;
};

// Gives GoogleTest the case's name to print in place of the struct's raw bytes.
void PrintTo(const JoinCase& c, std::ostream* os) { *os << c.name; }

class JoinTable : public ::testing::TestWithParam<JoinCase> {};

TEST_P(JoinTable, OutputTakesTheVideoPathAndTheInputsGo) {
  const JoinCase& c = GetParam();
  MediaEvents& events = MediaEvents::install();
  testkit::TempDir dir;
  const std::string video = testkit::copyMediaFixture(c.video, dir.file(c.videoName));
  const std::string audio = testkit::copyMediaFixture(c.audio, dir.file(c.audioName));
  // Probed before the run: afterwards the video path holds the output and the audio file is gone,
  // so nothing would be left to compare with.
  const auto videoIn = testkit::probeMedia(video);
  const auto audioIn = testkit::probeMedia(audio);

  CombineVideo job(video, audio, kId);
  job.setReportMode(kReportStandalone);
  job.run();

  EXPECT_EQ(job.lastResult(), MediaResult::Succeeded);
  EXPECT_TRUE(job.isFinished());
  // One entry under the video's name proves three things at once: the output took that path, the
  // audio input was removed, and no working file stayed behind.
  EXPECT_EQ(folderEntries(dir), std::vector<std::string>{c.videoName});
  const auto out = testkit::probeMedia(video);
  ASSERT_TRUE(out.opened);
  // Holds for v.avi too: the output keeps the input's name, but its content is MP4.
  EXPECT_NE(out.format.find("mp4"), std::string::npos);
  ASSERT_EQ(out.count("video"), 1);
  ASSERT_EQ(out.count("audio"), 1);
  // Every video packet, the tail after the audio has ended included, is
  // carried over bit for bit.
  if (c.videoBitIdentical) {
    EXPECT_EQ(out.first("video")->packetHashes, videoIn.first("video")->packetHashes);
  } else {
    EXPECT_EQ(out.first("video")->packetHashes.size(), videoIn.first("video")->packetHashes.size());
  }
  // The packet checks do not cover timing: the same packets with wrong timestamps would show up
  // here, as a duration off by more than 50 ms.
  EXPECT_NEAR(out.first("video")->duration, videoIn.first("video")->duration, 0.05);
  const auto* a = out.first("audio");
  if (c.converted) {
    EXPECT_EQ(a->codec, "aac");
    EXPECT_EQ(a->channels, 2);
    // Differing hashes show that the audio was really encoded again; an AAC input would pass the
    // codec check even if its packets had been copied.
    EXPECT_NE(a->packetHashes, audioIn.first("audio")->packetHashes);
    // Only a lower bound: the encoded track may run longer than its source, but may lose at most
    // 10 ms of it.
    EXPECT_GE(a->duration, audioIn.first("audio")->duration - 0.01);
  } else {
    EXPECT_EQ(a->codec, audioIn.first("audio")->codec);
    EXPECT_EQ(a->packetHashes, audioIn.first("audio")->packetHashes);
  }

  const auto all = events.all();
  ASSERT_FALSE(all.empty());
  // Done has to be the last report of all, so no progress may follow it. Its first argument is -1,
  // and a success sends no Begin, which is the report used for failures.
  EXPECT_EQ(all.back().kind, MediaEvent::Done);
  EXPECT_EQ(all.back().a, -1);
  EXPECT_EQ(events.count(MediaEvent::Done), 1u);
  EXPECT_EQ(events.count(MediaEvent::Begin), 0u);
  for (const auto& e : all) EXPECT_EQ(e.id, kId);
  expectJoinProgress(events, c.converted);
}

// Whether the audio is converted depends on more than its codec: of the AAC inputs AacM4a2 is
// converted and AacM4a5 is copied, while MP3 is copied into the MP4 as it is.
INSTANTIATE_TEST_SUITE_P(
    Inputs, JoinTable,
    ::testing::Values(
        JoinCase{"opus_converted", MediaFixture::H264Mp4, "v.mp4", MediaFixture::OpusWebm,
                 "a.webm", true},
        JoinCase{"aac_2_byte_converted", MediaFixture::H264Mp4, "v.mp4", MediaFixture::AacM4a2,
                 "a.m4a", true},
        JoinCase{"aac_5_byte_copied", MediaFixture::H264Mp4, "v.mp4", MediaFixture::AacM4a5,
                 "a.m4a", false},
        JoinCase{"mp3_copied", MediaFixture::H264Mp4, "v.mp4", MediaFixture::Mp3, "a.mp3", false},
        // 4 s of video, 2 s of audio: the last 2 s of video are still written.
        JoinCase{"video_tail_after_audio_ends", MediaFixture::H264Mp4, "v.mp4",
                 MediaFixture::AacM4a2Short, "a.m4a", true},
        // AVI packets carry only a dts: the join orders them by it.
        JoinCase{"video_without_pts", MediaFixture::H264Avi, "v.avi", MediaFixture::AacM4a5,
                 "a.m4a", false, false}),
    CaseName());

// The first input may lack a video stream. Its own AAC audio is then not used: the output's single
// track is the MP3 of the second input, although the file is still called v.m4a.
TEST(CombineVideo, VideoInputWithoutVideoGivesAnAudioOnlyOutput) {
  MediaEvents& events = MediaEvents::install();
  testkit::TempDir dir;
  const std::string video = testkit::copyMediaFixture(MediaFixture::AacM4a5, dir.file("v.m4a"));
  const std::string audio = testkit::copyMediaFixture(MediaFixture::Mp3, dir.file("a.mp3"));

  CombineVideo job(video, audio, kId);
  job.run();

  EXPECT_EQ(job.lastResult(), MediaResult::Succeeded);
  EXPECT_EQ(folderEntries(dir), std::vector<std::string>{"v.m4a"});
  const auto out = testkit::probeMedia(video);
  EXPECT_EQ(out.count("video"), 0);
  ASSERT_EQ(out.count("audio"), 1);
  EXPECT_EQ(out.first("audio")->codec, "mp3");
  // Post-processing mode: the download task reports the result.
  EXPECT_EQ(events.count(MediaEvent::Done) + events.count(MediaEvent::Begin), 0u);
}

// One join that must fail. With a present flag false the file is never created, and the fixture
// beside it is not used.
struct JoinFailureCase {
  const char* name;
  bool videoPresent;
  MediaFixture video;
  bool audioPresent;
  MediaFixture audio;
};

void PrintTo(const JoinFailureCase& c, std::ostream* os) { *os << c.name; }

class JoinFailure : public ::testing::TestWithParam<JoinFailureCase> {};

// The export answers a failed join with DownloadBegin(10000, 3013, 0) and no
// done; inside a download task the job reports nothing and the task learns
// the failure from lastResult(). Both inputs stay, nothing else is left.
TEST_P(JoinFailure, IsReportedAsFailureAndKeepsTheInputs) {
  const JoinFailureCase& c = GetParam();
  // Each mode gets a new folder and a new install(). The second pass expects no Begin at all, so
  // it relies on install() starting without the report of the first.
  for (int mode : {kReportStandalone, kReportPostProcessing}) {
    SCOPED_TRACE(mode);
    MediaEvents& events = MediaEvents::install();
    testkit::TempDir dir;
    const std::string video = dir.file("v.mp4");
    const std::string audio = dir.file("a.webm");
    std::vector<std::string> inputs;
    if (c.videoPresent) {
      testkit::copyMediaFixture(c.video, video);
      inputs.push_back("v.mp4");
    }
    if (c.audioPresent) {
      testkit::copyMediaFixture(c.audio, audio);
      // Put in front because the expected list is compared in order and folderEntries gives the
      // names sorted: a.webm before v.mp4, though the video was copied first.
      inputs.insert(inputs.begin(), "a.webm");
    }
    // Taken before the run, so that an input rewritten in place is noticed; the folder listing
    // would show only that the name is still there.
    const std::string videoBytes = c.videoPresent ? testkit::readFile(video) : "";
    const std::string audioBytes = c.audioPresent ? testkit::readFile(audio) : "";

    CombineVideo job(video, audio, kId);
    job.setReportMode(mode);
    job.run();

    EXPECT_EQ(job.lastResult(), MediaResult::Failed);
    EXPECT_FALSE(job.isFinished());
    EXPECT_EQ(folderEntries(dir), inputs);
    if (c.videoPresent) {
      EXPECT_EQ(testkit::readFile(video), videoBytes);
    }
    if (c.audioPresent) {
      EXPECT_EQ(testkit::readFile(audio), audioBytes);
    }
    EXPECT_EQ(events.count(MediaEvent::Done), 0u);
    const auto begins = events.of(MediaEvent::Begin);
    if (mode == kReportStandalone) {
      ASSERT_EQ(begins.size(), 1u);
      EXPECT_EQ(begins[0].id, kId);
      EXPECT_EQ(begins[0].a, 3013);
      EXPECT_EQ(begins[0].b, 0);
    } else {
      EXPECT_TRUE(begins.empty());
    }
  }
}

// Both sides are tried as missing and as unreadable text. In audio_without_audio the second file
// is sound media but has no audio stream, so opening it successfully is not enough for a join.
INSTANTIATE_TEST_SUITE_P(
    Inputs, JoinFailure,
    ::testing::Values(
        JoinFailureCase{"video_missing", false, MediaFixture::Empty, true, MediaFixture::OpusWebm},
        JoinFailureCase{"audio_missing", true, MediaFixture::H264Mp4, false, MediaFixture::Empty},
        JoinFailureCase{"video_empty", true, MediaFixture::Empty, true, MediaFixture::OpusWebm},
        JoinFailureCase{"video_text", true, MediaFixture::Text, true, MediaFixture::AacM4a5},
        JoinFailureCase{"audio_text", true, MediaFixture::H264Mp4, true, MediaFixture::Text},
        JoinFailureCase{"audio_without_audio", true, MediaFixture::H264Mp4, true,
                        MediaFixture::H264Mp4}),
    CaseName());

TEST(CombineVideo, OneFileAsBothInputsIsRefusedAndKept) {
  for (int mode : {kReportStandalone, kReportPostProcessing}) {
    SCOPED_TRACE(mode);
    MediaEvents& events = MediaEvents::install();
    testkit::TempDir dir;
    // Video and audio in one file: a join of it with itself would succeed.
    const std::string video = testkit::copyMediaFixture(MediaFixture::TwoAudio, dir.file("v.mp4"));
    // Compared again after each of the three attempts, so damage done by one of them is caught in
    // that attempt's trace.
    const std::string bytes = testkit::readFile(video);
    // The same name, another spelling of it, and a second name (hard link).
    ASSERT_EQ(::link(video.c_str(), dir.file("same.mp4").c_str()), 0);
    // Comparing path strings would catch the first spelling only, and resolving the paths would
    // still miss the hard link: same.mp4 is a name of its own for the same file. A join would
    // remove the audio input after writing the output, so the check has to go by the file itself.
    for (const std::string& audio : {video, dir.file("./v.mp4"), dir.file("same.mp4")}) {
      SCOPED_TRACE(audio);
      CombineVideo job(video, audio, kId);
      job.setReportMode(mode);
      job.run();
      EXPECT_EQ(job.lastResult(), MediaResult::Failed);
      EXPECT_EQ(testkit::readFile(video), bytes);
      EXPECT_EQ(folderEntries(dir), (std::vector<std::string>{"same.mp4", "v.mp4"}));
    }
    EXPECT_EQ(events.count(MediaEvent::Done), 0u);
    // One recorder serves all three attempts of a mode, and each refusal sends one Begin: 3 in
    // standalone mode, 0 in post-processing mode.
    EXPECT_EQ(events.count(MediaEvent::Begin), mode == kReportStandalone ? 3u : 0u);
  }
}

TEST(CombineVideo, AFileAtTheOldWorkingNameIsNeverTouched) {
  for (const bool succeeds : {true, false}) {
    SCOPED_TRACE(succeeds ? "join succeeds" : "join fails");
    MediaEvents::install();
    testkit::TempDir dir;
    const std::string video = testkit::copyMediaFixture(MediaFixture::H264Mp4, dir.file("v.mp4"));
    const std::string audio = testkit::copyMediaFixture(
        succeeds ? MediaFixture::AacM4a5 : MediaFixture::Text, dir.file("a.m4a"));
    // The two bystanders are named as an input's name with an extension added. The job may neither
    // write to such a name nor delete it, whether the join succeeds or fails.
    const std::string bystander = dir.file("v.mp4.mp4");
    testkit::writeFile(bystander, "the user's own file");
    const std::string audioBystander = dir.file("a.m4a.aac");
    testkit::writeFile(audioBystander, "also the user's");
    CombineVideo job(video, audio, kId);
    job.run();
    EXPECT_EQ(job.lastResult(), succeeds ? MediaResult::Succeeded : MediaResult::Failed);
    EXPECT_EQ(testkit::readFile(bystander), "the user's own file");
    EXPECT_EQ(testkit::readFile(audioBystander), "also the user's");
    // Success removes a.m4a and leaves three entries, while failure keeps it and leaves four. An
    // additional entry would be a working file left by the job.
    const std::vector<std::string> left =
        succeeds ? std::vector<std::string>{"a.m4a.aac", "v.mp4", "v.mp4.mp4"}
                 : std::vector<std::string>{"a.m4a", "a.m4a.aac", "v.mp4", "v.mp4.mp4"};
    EXPECT_EQ(folderEntries(dir), left) << "no working file is left behind";
  }
}

TEST(CombineVideo, FailedWriteRemovesThePartialOutputAndKeepsTheInputs) {
  MediaEvents& events = MediaEvents::install();
  testkit::TempDir dir;
  const std::string video = testkit::copyMediaFixture(MediaFixture::H264Mp4, dir.file("v.mp4"));
  const std::string audio = testkit::copyMediaFixture(MediaFixture::AacM4a5, dir.file("a.m4a"));
  const std::string videoBytes = testkit::readFile(video);

  CombineVideo job(video, audio, kId);
  job.setReportMode(kReportStandalone);
  {
    // Caps files at 32768 bytes, so the join starts well and then fails in the middle of writing
    // its output. The inner block ends the limit before the checks and their file reads begin.
    FileSizeLimit limit(32 * 1024);  // well below video + audio
    job.run();
  }

  EXPECT_EQ(job.lastResult(), MediaResult::Failed);
  EXPECT_EQ(folderEntries(dir), (std::vector<std::string>{"a.m4a", "v.mp4"}));
  EXPECT_EQ(testkit::readFile(video), videoBytes);
  EXPECT_EQ(events.count(MediaEvent::Done), 0u);
  EXPECT_EQ(events.count(MediaEvent::Begin), 1u);
}

TEST(CombineVideo, PausedJoinStopsAndARerunJoinsEverything) {
  MediaEvents& events = MediaEvents::install();
  testkit::TempDir dir;
  const std::string video = testkit::copyMediaFixture(MediaFixture::H264Mp4, dir.file("v.mp4"));
  const std::string audio = testkit::copyMediaFixture(MediaFixture::OpusWebm, dir.file("a.webm"));
  const std::string videoBytes = testkit::readFile(video);
  const std::string audioBytes = testkit::readFile(audio);
  const auto videoHashes = testkit::probeMedia(video).first("video")->packetHashes;

  auto job = std::make_shared<CombineVideo>(video, audio, 55);
  CombineVideo* raw = job.get();
  events.setProgressHook([raw](int, int filetype, int percent) {
    // Pauses the job from within its own progress report. Join reports come after the conversion,
    // so the audio is already converted by then; >= is used because a report may step over exactly
    // 30.
    if (filetype == 2 && percent >= 30) raw->setPause(true);
  });
  job->run();

  EXPECT_EQ(job->lastResult(), MediaResult::Paused);
  EXPECT_TRUE(job->isPaused());
  EXPECT_EQ(testkit::readFile(video), videoBytes);
  EXPECT_EQ(testkit::readFile(audio), audioBytes);
  const auto states = events.of(MediaEvent::OperateState);
  // A pause is announced once, as an OperateState with state 2, even though this job is in
  // post-processing mode and sends neither Done nor Begin.
  ASSERT_EQ(states.size(), 1u);
  EXPECT_EQ(states[0].id, 55);
  EXPECT_EQ(states[0].a, 2);
  // The last join percent of the first run, at least 30, since the hook pauses no earlier. It is
  // read before the rerun adds to the same series.
  const int pausedAt = events.percents(2).back();

  // Without this the rerun would be paused again at its first join report of 30 or more.
  events.setProgressHook(nullptr);
  // The same object is run again; its pause has to be lifted first.
  job->setPause(false);
  job->run();

  EXPECT_EQ(job->lastResult(), MediaResult::Succeeded);
  EXPECT_EQ(folderEntries(dir), std::vector<std::string>{"v.mp4"});
  const auto out = testkit::probeMedia(video);
  ASSERT_EQ(out.count("video"), 1);
  // Compared with the hashes taken before the first run: the paused attempt may leave no packet
  // missing or doubled in the final file.
  EXPECT_EQ(out.first("video")->packetHashes, videoHashes);
  ASSERT_EQ(out.count("audio"), 1);
  // The rerun converts again, but no series of reports goes backwards.
  expectSaneProgress(events.percents(1));
  // The recorder was not reinstalled, so this series holds the reports of both runs. A rerun that
  // reported from 0 again would make it go backwards.
  expectSaneProgress(events.percents(2));
  EXPECT_GT(events.percents(2).back(), pausedAt);
  EXPECT_EQ(events.count(MediaEvent::Done) + events.count(MediaEvent::Begin), 0u);
}

TEST(CombineVideo, CancelRemovesWhatTheJobWroteAndKeepsTheInputs) {
  // The values are report file types: 1 cancels while the Opus audio is being converted, 2 once
  // the join itself is writing.
  for (int filetype : {1, 2}) {
    SCOPED_TRACE(filetype == 1 ? "during the conversion" : "during the join");
    MediaEvents& events = MediaEvents::install();
    testkit::TempDir dir;
    const std::string video = testkit::copyMediaFixture(MediaFixture::H264Mp4, dir.file("v.mp4"));
    const std::string audio =
        testkit::copyMediaFixture(MediaFixture::OpusWebm, dir.file("a.webm"));
    const std::string videoBytes = testkit::readFile(video);

    CombineVideo job(video, audio, kId);
    // Standalone mode makes the silence checked below mean something: in post-processing mode Done
    // and Begin would be absent anyway.
    job.setReportMode(kReportStandalone);
    events.setProgressHook([&job, filetype](int, int type, int percent) {
      if (type == filetype && percent >= 10) job.cancel();
    });
    job.run();
    // The hook refers to job, which is destroyed at the end of this pass, so it is taken out while
    // the job still exists.
    events.setProgressHook(nullptr);

    EXPECT_EQ(job.lastResult(), MediaResult::Cancelled);
    EXPECT_EQ(folderEntries(dir), (std::vector<std::string>{"a.webm", "v.mp4"}));
    EXPECT_EQ(testkit::readFile(video), videoBytes);
    // A cancel is neither success, failure nor pause, so none of the three reports may be sent;
    // the caller learns of it from lastResult().
    EXPECT_EQ(events.count(MediaEvent::Done) + events.count(MediaEvent::Begin) +
                  events.count(MediaEvent::OperateState),
              0u);
    // A cancel during the conversion must end the whole job: a join report here would mean that it
    // went on to the next stage.
    if (filetype == 1) {
      EXPECT_TRUE(events.percents(2).empty());
    }
  }
}

}  // namespace
