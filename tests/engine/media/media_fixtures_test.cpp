// The fixtures are what the media tests take them for; a change in Debian's
// ffmpeg that made them otherwise would turn the other tests meaningless.
#include "support/media_fixtures.h"

#include <gtest/gtest.h>

#include <filesystem>

using testkit::MediaFixture;

namespace {

// The two AAC inputs must differ in their extradata, 5 bytes against 2. If both had the same size,
// tests that pick one or the other would exercise the same case.
TEST(MediaFixtures, AacExtradataSizesDifferAsTheCopyRuleNeeds) {
  const auto five = testkit::probeMedia(testkit::mediaFixture(MediaFixture::AacM4a5));
  const auto two = testkit::probeMedia(testkit::mediaFixture(MediaFixture::AacM4a2));
  ASSERT_NE(five.first("audio"), nullptr);
  ASSERT_NE(two.first("audio"), nullptr);
  EXPECT_EQ(five.first("audio")->codec, "aac");
  EXPECT_EQ(five.first("audio")->extradataSize, 5);
  EXPECT_EQ(two.first("audio")->codec, "aac");
  EXPECT_EQ(two.first("audio")->extradataSize, 2);
}

TEST(MediaFixtures, CodecsAndStreams) {
  struct Expect {
    MediaFixture kind;
    const char* videoCodec;  // null: no video stream
    const char* audioCodec;  // null: no audio stream
    int audioStreams;
  };
  const Expect table[] = {
      {MediaFixture::OpusWebm, nullptr, "opus", 1},
      {MediaFixture::Mp3, nullptr, "mp3", 1},
      {MediaFixture::AacMono, nullptr, "aac", 1},
      {MediaFixture::H264Mp4, "h264", nullptr, 0},
      {MediaFixture::H264Avi, "h264", nullptr, 0},
      {MediaFixture::TwoAudio, "h264", "aac", 2},
  };
  for (const auto& e : table) {
    const auto probe = testkit::probeMedia(testkit::mediaFixture(e.kind));
    // Adds the fixture's path to any failure inside the loop, since the rows share the same
    // checks.
    SCOPED_TRACE(testkit::mediaFixture(e.kind));
    ASSERT_TRUE(probe.opened);
    // A row with 0 audio streams is fully checked here, so a null audioCodec needs no further test
    // below.
    EXPECT_EQ(probe.count("audio"), e.audioStreams);
    if (e.videoCodec) {
      ASSERT_NE(probe.first("video"), nullptr);
      EXPECT_EQ(probe.first("video")->codec, e.videoCodec);
      // Tests that depend on the length may count on 4 seconds, give or take 0.05.
      EXPECT_NEAR(probe.first("video")->duration, 4.0, 0.05);
    }
    if (e.audioCodec) {
      EXPECT_EQ(probe.first("audio")->codec, e.audioCodec);
    }
  }
  // Streams are addressed by index here, so the order matters too: the two audio streams sit at 1
  // and 2, the first 44100 Hz stereo and the second 22050 Hz mono.
  const auto two = testkit::probeMedia(testkit::mediaFixture(MediaFixture::TwoAudio));
  EXPECT_EQ(two.streams[1].sampleRate, 44100);
  EXPECT_EQ(two.streams[1].channels, 2);
  EXPECT_EQ(two.streams[2].sampleRate, 22050);
  EXPECT_EQ(two.streams[2].channels, 1);
}

TEST(MediaFixtures, EmptyAndTextFilesAreNotMedia) {
  EXPECT_EQ(std::filesystem::file_size(testkit::mediaFixture(MediaFixture::Empty)), 0u);
  EXPECT_FALSE(testkit::probeMedia(testkit::mediaFixture(MediaFixture::Empty)).opened);
  const auto text = testkit::probeMedia(testkit::mediaFixture(MediaFixture::Text));
  // Whether the text file opens is left open; what counts is that no audio stream is found in it.
  EXPECT_EQ(text.count("audio"), 0);
}

}  // namespace
