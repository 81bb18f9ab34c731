/*
 * Feeds small playlist texts to HlsParser and checks what it hands out and which flags it sets.
 * The parser reports through the virtual onParsed, so a Recorder derived from it copies the
 * entries, and the tests read that copy once parse has returned. Most checks therefore run in one
 * order: parse, assert the number of entries, then index into the list. The static helpers
 * judgeHead, parseAttributes and mapUri are also called directly, without a Recorder. One fixture
 * changes the locale of the whole process and has to put it back.
 */
#include "hls/hls_parser.h"

#include <gtest/gtest.h>

#include <clocale>
#include <string>
#include <vector>

namespace {

using mediakit::HlsParser;
using mediakit::SegmentMap;

// Keeps what the last parse handed out.
class Recorder : public HlsParser {
 public:
  // Both lists are filled in the map's own order, so keys[i] belongs to list[i]. They are cleared
  // first so that a second parse with the same Recorder shows only its own entries, while calls
  // keeps adding up.
  void onParsed(int64_t sequence, const SegmentMap& entries) override {
    ++calls;
    lastSequence = sequence;
    list.clear();
    for (const auto& e : entries) list.push_back(*e.second);
    keys.clear();
    for (const auto& e : entries) keys.push_back(e.first);
  }
  bool isLive() const { return live; }
  bool map() const { return hasMap; }
  bool isEncrypted() const { return encrypted; }
  bool ranges() const { return byteRange; }
  bool master() const { return isMaster; }
  float total() const { return totalDuration; }

  int calls = 0;
  int64_t lastSequence = 0;
  std::vector<mediakit::TsSegment> list;
  std::vector<int32_t> keys;
};

// The folder is two levels deep, so that "../" still has a level to go up to.
const char* const kBase = "http://127.0.0.1:9/a/b/list.m3u8";

TEST(HlsParser, NotAPlaylistGivesFalseWithoutCallback) {
  Recorder r;
  // The tag on the second line does not help: the first line that is not empty decides.
  EXPECT_FALSE(r.parse(kBase, "<html>not a playlist</html>\n#EXTM3U\n"));
  EXPECT_FALSE(r.parse(kBase, ""));
  EXPECT_EQ(r.calls, 0);
}

// The first bytes of a text never say other than the parse of the whole
// text, at any length, and a playlist's first line decides it at its end.
TEST(HlsParser, FirstBytesJudgeAsTheWholeTextParses) {
  struct Case {
    // A std::string and not a char pointer, because one case starts with NUL bytes and gives its
    // length, 11, explicitly.
    std::string text;
    bool playlist;
  };
  // Empty lines before the tag are skipped, and blanks around it on its own line are allowed. A
  // line holding just a space already counts as the first line, so " \n#EXTM3U\n" is no playlist.
  const std::vector<Case> cases = {
      {"#EXTM3U\n#EXT-X-ENDLIST\n", true},
      {"\n\n  #EXTM3U\t\r\n#EXTINF:1,\na.ts\n", true},
      {"\r#EXTM3U \n", true},
      {"#EXTM3U", true},
      {"#EXTM3", false},
      {"#EXTM3U8\n", false},
      {"#EXTM3U x\n", false},
      {" \n#EXTM3U\n", false},
      {"\xEF\xBB\xBF#EXTM3U\n", false},
      {"#extm3u\n", false},
      {"<html>#EXTM3U</html>\n", false},
      {std::string("\0\0\x01\xBA binary", 11), false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.text));
    Recorder r;
    ASSERT_EQ(r.parse(kBase, c.text), c.playlist);
    for (size_t n = 0; n <= c.text.size(); ++n) {
      const auto head = HlsParser::judgeHead(c.text.substr(0, n));
      // Checks only that the wrong verdict is not given, since a short head may stay undecided.
      // The 7 bytes "#EXTM3U" parse as a playlist when they are the whole text, yet as the head of
      // "#EXTM3U8\n" they must not be judged one.
      EXPECT_NE(head, c.playlist ? HlsParser::Head::NotPlaylist : HlsParser::Head::Playlist) << n;
    }
    // Skips leading empty lines to find the end of the first real one: in the second case the
    // search starts at index 2 and finds the newline at 13, so 14 bytes are judged. A text without
    // that newline gives npos and is left out.
    const size_t firstLineEnd = c.text.find('\n', c.text.find_first_not_of('\n'));
    if (c.playlist && firstLineEnd != std::string::npos) {
      EXPECT_EQ(HlsParser::judgeHead(c.text.substr(0, firstLineEnd + 1)), HlsParser::Head::Playlist);
    }
    // Leaves out the short texts: "#EXTM3" and the empty one could still grow into a playlist.
    if (!c.playlist && c.text.size() > 8) {
      EXPECT_EQ(HlsParser::judgeHead(c.text), HlsParser::Head::NotPlaylist) << "decided early";
    }
  }
}

TEST(HlsParser, MasterKeepsFirstOfEqualBandwidthsInBandwidthOrder) {
  Recorder r;
  ASSERT_TRUE(r.parse(kBase,
                      "#EXTM3U\n"
                      "#EXT-X-STREAM-INF:PROGRAM-ID=1,BANDWIDTH=800000,RESOLUTION=640x360\n"
                      "low.m3u8\n"
                      "#EXT-X-STREAM-INF:BANDWIDTH=1400000,RESOLUTION=1280x720,CODECS=\"avc1.4d401f,mp4a.40.2\"\n"
                      "hd.m3u8\n"
                      "#EXT-X-STREAM-INF:BANDWIDTH=800000,RESOLUTION=320x180\n"
                      "other.m3u8\n"));
  // Three variants, two entries: other.m3u8 repeats the bandwidth 800000 of low.m3u8 and is
  // dropped, which the height of 360 below confirms.
  ASSERT_EQ(r.list.size(), 2u);
  EXPECT_TRUE(r.master());
  // A master playlist reports -1 in place of a media sequence.
  EXPECT_EQ(r.lastSequence, -1);
  EXPECT_EQ(r.list[0].uri, "low.m3u8");
  EXPECT_EQ(r.list[0].bandwidth, 800000);
  EXPECT_EQ(r.list[0].programId, 1);
  EXPECT_EQ(r.list[0].height, 360);
  EXPECT_TRUE(r.list[0].isVariant);
  EXPECT_EQ(r.list[1].uri, "hd.m3u8");
  EXPECT_EQ(r.list[1].width, 1280);
  EXPECT_EQ(r.list[1].height, 720);
}

TEST(HlsParser, QuotedValuesKeepTheirCommas) {
  const auto a = HlsParser::parseAttributes(
      "CODECS=\"avc1.4d401f,mp4a.40.2\",RESOLUTION=1280x720,bandwidth=5");
  // The quotes stay part of the value.
  EXPECT_EQ(a.at("CODECS"), "\"avc1.4d401f,mp4a.40.2\"");
  EXPECT_EQ(a.at("RESOLUTION"), "1280x720");
  EXPECT_EQ(a.at("BANDWIDTH"), "5");  // keys without regard to case

  Recorder r;
  ASSERT_TRUE(r.parse(kBase,
                      "#EXTM3U\n"
                      "#EXT-X-STREAM-INF:CODECS=\"avc1,mp4a\",RESOLUTION=1920x1080,BANDWIDTH=9\n"
                      "full.m3u8\n"));
  ASSERT_EQ(r.list.size(), 1u);
  EXPECT_EQ(r.list[0].height, 1080);
  EXPECT_EQ(r.list[0].bandwidth, 9);
}

TEST(HlsParser, MapEntryComesFirstAndCrLfReadsLikeLf) {
  const std::string lf =
      "#EXTM3U\n#EXT-X-VERSION:7\n#EXT-X-TARGETDURATION:2\n#EXT-X-MEDIA-SEQUENCE:41\n"
      "#EXT-X-MAP:URI=\"init.mp4\"\n#EXTINF:2.0,\nf1.m4s\n#EXTINF:2.0,\nf2.m4s\n#EXT-X-ENDLIST\n";
  // The same text with each "\n" turned into "\r\n"; a "\r" left on a line would show up in the
  // uri comparisons below.
  std::string crlf;
  for (char c : lf) {
    if (c == '\n') crlf += '\r';
    crlf += c;
  }
  for (const auto& text : {lf, crlf}) {
    Recorder r;
    ASSERT_TRUE(r.parse(kBase, text));
    ASSERT_EQ(r.list.size(), 3u);
    EXPECT_TRUE(r.map());
    EXPECT_FALSE(r.isLive());
    EXPECT_EQ(r.lastSequence, 41);
    EXPECT_EQ(r.list[0].uri, "init.mp4");
    EXPECT_EQ(r.list[0].url, "http://127.0.0.1:9/a/b/init.mp4");
    EXPECT_EQ(r.list[1].uri, "f1.m4s");
    EXPECT_EQ(r.list[2].uri, "f2.m4s");
    // Keys count from 0 with the map entry first, not from the media sequence 41.
    EXPECT_EQ(r.keys, (std::vector<int32_t>{0, 1, 2}));
  }
  // URI need not be the first attribute.
  EXPECT_EQ(HlsParser::mapUri("#EXT-X-MAP:BYTERANGE=\"10@0\",URI=\"i.mp4\""), "i.mp4");
}

TEST(HlsParser, EndListAnywhereEndsTheStream) {
  Recorder r;
  ASSERT_TRUE(r.parse(kBase, "#EXTM3U\n#EXT-X-ENDLIST\n#EXTINF:1,\na.ts\n"));
  EXPECT_FALSE(r.isLive());
  EXPECT_EQ(r.list.size(), 1u);
  // Parsing again with the same Recorder shows that the ended state of the first playlist does not
  // stick.
  ASSERT_TRUE(r.parse(kBase, "#EXTM3U\n#EXTINF:1,\na.ts\n"));
  EXPECT_TRUE(r.isLive());
}

// Runs its tests under a locale whose decimal sign is a comma, where strtod stops at the "." of
// "0.5". The locale is process-wide, so TearDown sets "C" again for the tests that follow; it runs
// even when an assertion in SetUp fails.
class DecimalCommaLocale : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* got = std::setlocale(LC_ALL, "de_DE.UTF-8");
    ASSERT_NE(got, nullptr) << "the de_DE.UTF-8 locale is missing (scripts/deps.sh makes it)";
    // Proof that the locale reads "0.5" differently.
    ASSERT_NE(std::strtod("0.5", nullptr), 0.5);
  }
  void TearDown() override { std::setlocale(LC_ALL, "C"); }
};

TEST_F(DecimalCommaLocale, DurationsReadAsWrittenAndZeroLengthPiecesStay) {
  Recorder r;
  ASSERT_TRUE(r.parse(kBase,
                      "#EXTM3U\n#EXTINF:0.5,\nhalf.ts\n#EXTINF:0,\nzero.ts\n"
                      "#EXTINF:2.25,title\nlast.ts\n#EXT-X-ENDLIST\n"));
  ASSERT_EQ(r.list.size(), 3u);
  EXPECT_FLOAT_EQ(r.list[0].duration, 0.5f);
  EXPECT_EQ(r.list[1].uri, "zero.ts");
  EXPECT_FLOAT_EQ(r.list[1].duration, 0.0f);
  EXPECT_FLOAT_EQ(r.list[2].duration, 2.25f);
  // 0.5 + 0 + 2.25: the piece of zero length adds nothing but keeps its place in the list.
  EXPECT_FLOAT_EQ(r.total(), 2.75f);
}

struct ResolveCase {
  // Becomes the last part of the test's name, so it must be unique and hold only letters, digits
  // or underscores.
  const char* name;
  const char* base;
  const char* uri;
  const char* want;
};

class Resolution : public ::testing::TestWithParam<ResolveCase> {};

TEST_P(Resolution, FollowsRfc3986) {
  const auto& c = GetParam();
  Recorder r;
  ASSERT_TRUE(r.parse(c.base, std::string("#EXTM3U\n#EXTINF:1,\n") + c.uri + "\n"));
  ASSERT_EQ(r.list.size(), 1u);
  // uri stays as the playlist wrote it; only url is resolved against the base.
  EXPECT_EQ(r.list[0].uri, c.uri);
  EXPECT_EQ(r.list[0].url, c.want);
}

// For ParentFolder the base's folder is /a/b/, and ".." takes away b, which leaves /a/s1.ts.
// SchemeRelative keeps nothing of the base but "http".
INSTANTIATE_TEST_SUITE_P(
    HlsParser, Resolution,
    ::testing::Values(
        ResolveCase{"Absolute", kBase, "https://cdn.example/x/s.ts", "https://cdn.example/x/s.ts"},
        ResolveCase{"RootPath", kBase, "/v/s1.ts", "http://127.0.0.1:9/v/s1.ts"},
        ResolveCase{"SameFolder", kBase, "s1.ts", "http://127.0.0.1:9/a/b/s1.ts"},
        ResolveCase{"ParentFolder", kBase, "../s1.ts", "http://127.0.0.1:9/a/s1.ts"},
        ResolveCase{"SchemeRelative", kBase, "//cdn.example/s1.ts", "http://cdn.example/s1.ts"},
        ResolveCase{"QueryWithSlash", kBase, "s1.ts?sig=a/b", "http://127.0.0.1:9/a/b/s1.ts?sig=a/b"},
        // A "/" in the playlist's query is no part of its path.
        ResolveCase{"BaseQueryWithSlash", "http://127.0.0.1:9/a/b/list.m3u8?token=x/y/z", "s1.ts",
                    "http://127.0.0.1:9/a/b/s1.ts"}),
    [](const ::testing::TestParamInfo<ResolveCase>& info) { return std::string(info.param.name); });

TEST(HlsParser, KeyAndByteRangeAreDetected) {
  struct Case {
    const char* text;
    bool encrypted;
    bool ranges;
  };
  // METHOD=NONE has a key tag but does not count as encrypted. A byte range counts both as a
  // piece's own tag and as an attribute of the map.
  const Case cases[] = {
      {"#EXTM3U\n#EXT-X-KEY:METHOD=AES-128,URI=\"k.bin\"\n#EXTINF:1,\na.ts\n", true, false},
      {"#EXTM3U\n#EXT-X-KEY:METHOD=SAMPLE-AES,URI=\"k\"\n#EXTINF:1,\na.ts\n", true, false},
      {"#EXTM3U\n#EXT-X-KEY:METHOD=NONE\n#EXTINF:1,\na.ts\n", false, false},
      {"#EXTM3U\n#EXTINF:1,\n#EXT-X-BYTERANGE:1000@0\nall.ts\n", false, true},
      {"#EXTM3U\n#EXT-X-MAP:URI=\"i.mp4\",BYTERANGE=\"100@0\"\n#EXTINF:1,\na.ts\n", false, true},
      {"#EXTM3U\n#EXTINF:1,\na.ts\n", false, false},
  };
  for (const auto& c : cases) {
    // A new Recorder for each case, so no flag can carry over from the one before.
    Recorder r;
    ASSERT_TRUE(r.parse(kBase, c.text)) << c.text;
    EXPECT_EQ(r.isEncrypted(), c.encrypted) << c.text;
    EXPECT_EQ(r.ranges(), c.ranges) << c.text;
  }
}

}  // namespace
