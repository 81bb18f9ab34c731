/*
 * Runs the MP3 encoder through its exported calls: a case begins an instance on a handle, feeds it
 * blocks of generated PCM, closes it and waits for the report -1 that marks the end. The encoder
 * finishes after the close has returned, so output files are probed once that report is in the
 * shared callback recorder. The recorder outlives a case, which is why the fixtures clear it
 * first. Failure, handle reuse and shut-down are covered as well, and the last test checks the
 * hidden output path as plain string work.
 */
#include "media/lame_obj_manage.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "core/fetchengine.h"
#include "engine/media/media_checks.h"
#include "support/callback_recorder.h"
#include "support/media_fixtures.h"
#include "support/temp_dir.h"
#include "support/wait_for.h"

using mediatest::CaseName;
using testkit::CallbackKind;
using testkit::CallbackRecorder;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int kRate = 44100;
constexpr int kBlock = 64 * 1024;

// Interleaved 16-bit PCM of a tone, `seconds` long.
std::vector<char> tone(int channels, double seconds) {
  // The cast drops any part of a frame. Three seconds give 132300 frames, so stereo has 264600
  // samples, or 529200 bytes.
  const auto frames = static_cast<size_t>(seconds * kRate);
  std::vector<int16_t> samples(frames * static_cast<size_t>(channels));
  for (size_t f = 0; f < frames; ++f) {
    for (int c = 0; c < channels; ++c) {
      const double t = static_cast<double>(f) / kRate;
      // Channel 0 carries 440 Hz and channel 1 carries 660 Hz. The amplitude of 8000 stays well
      // inside the int16_t range, so the cast cannot overflow.
      samples[f * channels + c] =
          static_cast<int16_t>(8000.0 * std::sin(2 * M_PI * (440.0 + 220.0 * c) * t));
    }
  }
  const auto* bytes = reinterpret_cast<const char*>(samples.data());
  return std::vector<char>(bytes, bytes + samples.size() * sizeof(int16_t));
}

// Hands the PCM over in blocks; each block's position is the bytes handed
// over so far.
void feed(int handle, const std::vector<char>& pcm, int block = kBlock) {
  // The last block may be short: 529200 bytes make eight blocks of 65536 and one of 4912, whose
  // position is then exactly 529200. Empty PCM hands over nothing. A failed ASSERT here leaves
  // feed() but not the test that called it.
  for (size_t at = 0; at < pcm.size(); at += static_cast<size_t>(block)) {
    const int length = static_cast<int>(std::min(pcm.size() - at, static_cast<size_t>(block)));
    ASSERT_EQ(encodeMp3FromPcmdata(handle, pcm.data() + at, length, static_cast<int>(at + length)),
              0);
  }
}

// The percents reported for a handle, in order (the end's -1 included).
std::vector<int64_t> reports(int handle) {
  std::vector<int64_t> out;
  for (const auto& e : CallbackRecorder::instance().events(CallbackKind::Mp3ConvertProgress, handle)) {
    out.push_back(e.arg(0));
  }
  return out;
}

// Counts the end reports instead of looking at the last one, because a handle that was begun twice
// gets two of them. Such tests pass times = 2.
bool ended(int handle, size_t times = 1) {
  size_t n = 0;
  for (int64_t p : reports(handle)) n += p == -1 ? 1 : 0;
  return n >= times;
}

void expectRisingThenEnd(const std::vector<int64_t>& percents) {
  ASSERT_FALSE(percents.empty());
  EXPECT_EQ(percents.back(), -1);
  // Writing the bound as i + 1 < size leaves out the closing -1, which would break both the range
  // check and the strictly rising order.
  for (size_t i = 0; i + 1 < percents.size(); ++i) {
    EXPECT_GE(percents[i], 0);
    EXPECT_LE(percents[i], 100);
    if (i > 0) {
      EXPECT_GT(percents[i], percents[i - 1]);
    }
  }
}

// Every case starts from an empty record of callbacks.
template <class Base = ::testing::Test>
class FreshRecord : public Base {
 protected:
  // The recorder is one shared instance, so reports left by an earlier case on the same handle
  // would satisfy ended() too early.
  void SetUp() override { CallbackRecorder::instance().clear(); }
};

using LameInstances = FreshRecord<>;

struct ChannelCase {
  const char* name;
  int channels;
};

// GoogleTest finds this by argument lookup and prints the row's name in place of its raw bytes.
void PrintTo(const ChannelCase& c, std::ostream* os) { *os << c.name; }

using LameChannels = FreshRecord<::testing::TestWithParam<ChannelCase>>;

// The old target has exactly as many bytes as the PCM, so the last block's position lands on 100
// percent. For stereo the first block is 65536 of 529200 bytes, or 12 percent; for mono it is
// 65536 of 264600, or 24 percent.
TEST_P(LameChannels, TheTargetBecomesAnMp3OfTheRightLengthAndChannels) {
  const ChannelCase& c = GetParam();
  testkit::TempDir dir;
  const std::string target = dir.file("song.mp3");
  const auto pcm = tone(c.channels, 3.0);
  // The file being replaced: its size is 100 percent of the progress.
  testkit::writeFile(target, std::string(pcm.size(), 'x'));

  EXPECT_EQ(beginLameMp3Coder(7, target.c_str(), kRate, c.channels, 0, 0), 7);
  feed(7, pcm);
  closeLameMp3Coder(7);
  ASSERT_TRUE(testkit::waitFor([] { return ended(7); }, 30s));

  const auto probe = testkit::probeMedia(target);
  ASSERT_TRUE(probe.opened);
  const auto* audio = probe.first("audio");
  ASSERT_NE(audio, nullptr);
  EXPECT_EQ(audio->codec, "mp3");
  EXPECT_EQ(audio->channels, c.channels);
  EXPECT_EQ(audio->sampleRate, kRate);
  // LAME adds up to one frame of padding at each end.
  EXPECT_NEAR(audio->duration, 3.0, 0.1);
  EXPECT_FALSE(fs::exists(dir.file(".song.mp3")));
  // The last entry is the end's -1, so the final percent sits one before it, at size() - 2.
  const auto percents = reports(7);
  expectRisingThenEnd(percents);
  EXPECT_GE(percents.size(), 3u);
  EXPECT_EQ(percents[percents.size() - 2], 100);
}

INSTANTIATE_TEST_SUITE_P(Channels, LameChannels,
                         ::testing::Values(ChannelCase{"stereo", 2}, ChannelCase{"mono", 1}),
                         CaseName());

// Nothing was begun on handle 8, so the block is refused with -1, and the close must neither
// create an instance nor send an end report.
TEST_F(LameInstances, AnUnknownHandleTakesNoBlockAndItsCloseDoesNothing) {
  const auto pcm = tone(2, 0.1);
  EXPECT_EQ(encodeMp3FromPcmdata(8, pcm.data(), static_cast<int>(pcm.size()), 0), -1);
  closeLameMp3Coder(8);
  EXPECT_EQ(LameObjManage::instance()->findCoder(8), nullptr);
  EXPECT_TRUE(reports(8).empty());
}

TEST_F(LameInstances, EachIntegerPercentIsReportedOnce) {
  testkit::TempDir dir;
  const std::string target = dir.file("steps.mp3");
  // With a target of 200 bytes, position 2 is one percent.
  testkit::writeFile(target, std::string(200, 'x'));
  const auto pcm = tone(2, 0.5);
  beginLameMp3Coder(3, target.c_str(), kRate, 2, 0, 0);
  // 400 small blocks; the positions climb half a percent per block.
  const int block = static_cast<int>(pcm.size() / 400) & ~3;
  // The position (i + 1) / 2 runs 0, 1, 1, 2, 2 and so on up to 200, so several blocks in a row
  // fall on the same percent and repeats must be swallowed. The block size is 88200 / 400 = 220
  // bytes, and the mask keeps it a multiple of 4, so a stereo frame is not split between blocks.
  for (int i = 0; i < 400; ++i) {
    ASSERT_EQ(encodeMp3FromPcmdata(3, pcm.data() + i * block, block, (i + 1) / 2), 0);
  }
  closeLameMp3Coder(3);
  ASSERT_TRUE(testkit::waitFor([] { return ended(3); }, 30s));
  std::vector<int64_t> expected;
  for (int p = 0; p <= 100; ++p) expected.push_back(p);
  expected.push_back(-1);
  EXPECT_EQ(reports(3), expected);
}

// Percents are measured against the size of the file being replaced. With no such file there is
// nothing to measure against, and the non-zero last argument of the begin does not bring percents
// back.
TEST_F(LameInstances, WithoutATargetFileThereIsNoProgressOnlyTheEnd) {
  testkit::TempDir dir;
  const std::string target = dir.file("new.mp3");
  beginLameMp3Coder(4, target.c_str(), kRate, 2, 0, 12345);
  feed(4, tone(2, 1.0));
  closeLameMp3Coder(4);
  ASSERT_TRUE(testkit::waitFor([] { return ended(4); }, 30s));
  EXPECT_EQ(reports(4), (std::vector<int64_t>{-1}));
  EXPECT_EQ(testkit::probeMedia(target).first("audio")->codec, "mp3");
}

TEST_F(LameInstances, ABeginOnAHandleInUseEndsTheOldInstanceFirst) {
  testkit::TempDir dir;
  const std::string first = dir.file("first.mp3");
  const std::string second = dir.file("second.mp3");
  beginLameMp3Coder(9, first.c_str(), kRate, 2, 0, 0);
  feed(9, tone(2, 1.0));
  beginLameMp3Coder(9, second.c_str(), kRate, 2, 0, 0);
  feed(9, tone(2, 2.0));
  closeLameMp3Coder(9);
  // Two ends are awaited, one per instance. The first was not closed by the test, yet its file
  // must still hold the full second it was fed.
  ASSERT_TRUE(testkit::waitFor([] { return ended(9, 2); }, 30s));
  EXPECT_NEAR(testkit::probeMedia(first).first("audio")->duration, 1.0, 0.1);
  EXPECT_NEAR(testkit::probeMedia(second).first("audio")->duration, 2.0, 0.1);
}

TEST_F(LameInstances, ABeginOnAHandleInUseWithTheSameTargetKeepsBothParts) {
  testkit::TempDir dir;
  const std::string target = dir.file("same.mp3");
  beginLameMp3Coder(5, target.c_str(), kRate, 2, 0, 0);
  feed(5, tone(2, 2.0));
  // Same hidden file, same target: the new instance waits for the old one.
  beginLameMp3Coder(5, target.c_str(), kRate, 2, 0, 0);
  feed(5, tone(2, 1.0));
  closeLameMp3Coder(5);
  // Both instances must have ended before the file is probed, or the first one's output could
  // still be in place. The second replaces it, so the length is the 1 second fed last, not 2 or 3.
  ASSERT_TRUE(testkit::waitFor([] { return ended(5, 2); }, 30s));
  EXPECT_NEAR(testkit::probeMedia(target).first("audio")->duration, 1.0, 0.1);
  EXPECT_FALSE(fs::exists(dir.file(".same.mp3")));
}

struct FailureCase {
  const char* name;
  int channels;
  bool blockHiddenFile;  // a folder where the hidden output would go
};

void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

using LameFailures = FreshRecord<::testing::TestWithParam<FailureCase>>;

// No block is fed and no close is made: the instance has to end by itself when its set-up fails,
// with -1 as its single report.
TEST_P(LameFailures, TheInstanceEndsAndTheTargetStaysAsItWas) {
  const FailureCase& c = GetParam();
  testkit::TempDir dir;
  const std::string target = dir.file("keep.mp3");
  testkit::writeFile(target, "the user's file\n");
  // A folder at the hidden path keeps the output file from being opened there. It is not the
  // encoder's to remove, so it must still exist afterwards, while in the other case nothing may be
  // left at that path.
  if (c.blockHiddenFile) fs::create_directories(dir.file(".keep.mp3"));

  beginLameMp3Coder(6, target.c_str(), kRate, c.channels, 0, 0);
  ASSERT_TRUE(testkit::waitFor([] { return ended(6); }, 30s));
  EXPECT_EQ(reports(6), (std::vector<int64_t>{-1}));
  EXPECT_EQ(testkit::readFile(target), "the user's file\n");
  EXPECT_EQ(fs::exists(dir.file(".keep.mp3")), c.blockHiddenFile);
  // The ended instance no longer answers to its handle.
  ASSERT_TRUE(testkit::waitFor([] { return LameObjManage::instance()->findCoder(6) == nullptr; }));
  const auto pcm = tone(1, 0.1);
  EXPECT_EQ(encodeMp3FromPcmdata(6, pcm.data(), static_cast<int>(pcm.size()), 0), -1);
}

INSTANTIATE_TEST_SUITE_P(Cases, LameFailures,
                         ::testing::Values(FailureCase{"output_cannot_be_opened", 2, true},
                                           FailureCase{"encoder_refuses_channels", 3, false}),
                         CaseName());

// There is no wait after terminationAll(), so the hidden file must already be gone when it
// returns. The shut-down also lasts: later begins in the same process start nothing, so cases that
// need a working encoder cannot follow this one there.
TEST_F(LameInstances, ShutDownStopsAnInstanceWithoutTouchingItsTarget) {
  testkit::TempDir dir;
  const std::string target = dir.file("kept.mp3");
  testkit::writeFile(target, "the user's file\n");
  beginLameMp3Coder(11, target.c_str(), kRate, 2, 0, 0);
  feed(11, tone(2, 1.0));
  terminationAll();
  EXPECT_EQ(testkit::readFile(target), "the user's file\n");
  EXPECT_FALSE(fs::exists(dir.file(".kept.mp3")));
  // Percents may or may not have been reported before the stop; either way no end report may be
  // among them.
  for (int64_t p : reports(11)) EXPECT_NE(p, -1);
  // After the shut-down nothing starts any more.
  EXPECT_EQ(beginLameMp3Coder(12, target.c_str(), kRate, 2, 0, 0), 12);
  const auto pcm = tone(2, 0.1);
  // The begin still returns its handle after the shut-down, so the refusal shows here, where the
  // block gets -1.
  EXPECT_EQ(encodeMp3FromPcmdata(12, pcm.data(), static_cast<int>(pcm.size()), 0), -1);
}

// The dot goes in front of the file name, after the last slash. The dot in the folder v1.0 must
// not mislead it, and a path without a slash simply gets the dot at its start.
TEST(LameObject, TheHiddenFileSitsBesideTheTarget) {
  EXPECT_EQ(LameObject::hiddenPathFor("D:/music/song.mp3"), "D:/music/.song.mp3");
  EXPECT_EQ(LameObject::hiddenPathFor("/m/v1.0/a.mp3"), "/m/v1.0/.a.mp3");
  EXPECT_EQ(LameObject::hiddenPathFor("song.mp3"), ".song.mp3");
}

}  // namespace
