// Download-format request documents: the compact request text, quality
// texts and the exact request document.
#include "scripts/download_format_request.h"

#include <gtest/gtest.h>

#include <string>

#include "core/fetchengine.h"

namespace {

using Request = DownloadFormatRequest;

// The text is cut at the quotation marks. A piece without a star is the link, a piece with one
// star is a name and a value, both trimmed, and a later piece replaces an earlier one of its kind.
// The type is 1 for music in exactly that spelling and 2 otherwise, so Music gives 2.
TEST(DownloadFormatRequest, RemoteRequestTextFields) {
  const struct {
    std::string text;
    int filetype;
    std::string link, quality, param, subtitleLan;
  } rows[] = {
      {"http://a/v\"quality*720p\"type*music", 1, "http://a/v", "720p", "", ""},
      {"http://a/v\"quality * low \"param*\t42\n\"subtitleLan*en", 2, "http://a/v", "low", "42", "en"},
      {"http://a/v\"type*Music", 2, "http://a/v", "", "", ""},
      {"http://a/v\"", 2, "", "", "", ""},                         // empty last piece wins
      {"http://a/v\"quality*1*2\"unknown*x", 2, "http://a/v", "", "", ""},  // two stars: skipped
      {"\"http://first\"http://second\"quality*1\"quality*2", 2, "http://second", "2", "", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    const auto remote = Request::parseRemoteRequestText(row.text);
    EXPECT_EQ(remote.filetype, row.filetype);
    EXPECT_EQ(remote.link, row.link);
    EXPECT_EQ(remote.qualityText, row.quality);
    EXPECT_EQ(remote.param, row.param);
    EXPECT_EQ(remote.subtitleLan, row.subtitleLan);
  }
  // A name that no member takes is still kept in fields; the link u does not count as a field.
  EXPECT_EQ(Request::parseRemoteRequestText("u\"unknown * x").fields.size(), 1u);
}

// Number texts give their whole part in both modes: 720.9 gives 720, and 1e3 gives 1 because the
// exponent is not applied. Words depend on the mode, so low is 480 for video and 128 for audio,
// and unknown ones such as best, or 720P with its capital, fall back to 720 and 192.
TEST(DownloadFormatRequest, QualityText) {
  const struct {
    std::string text;
    int video, audio;
  } rows[] = {
      {"1080", 1080, 1080}, {"720.9", 720, 720}, {"1e3", 1, 1},     {"-5", -5, -5},
      {"128k", 128, 128},   {"720p", 720, 720},  {" 480p", 480, 480}, {"xp", 0, 0},
      {"720P", 720, 192},   {"low", 480, 128},   {"high", 1080, 320}, {"height", 1080, 320},
      {"best", 720, 192},   {"", 0, 0},          {".5", 0, 0},
      {"5.", 5, 5},         {"1e", 720, 192},    {"+.e3", 720, 192},
      {"12e+3", 12, 12},    {"99999999999", 0, 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(Request::qualityFromText(row.text, Request::kVideo), row.video);
    EXPECT_EQ(Request::qualityFromText(row.text, Request::kAudio), row.audio);
  }
}

// A hostile page's quality text of 30,000 digits (and its p-suffixed form)
// is read in one pass: too large for a number, so 0; nothing recurses.
TEST(DownloadFormatRequest, HugeQualityTextsThroughTheExport) {
  const std::string digits(30000, '7');
  for (const std::string& quality : {digits, digits + "p", digits + ".5e9"}) {
    SCOPED_TRACE(quality.size());
    EXPECT_EQ(Request::qualityFromText(quality, Request::kVideo), 0);
    const std::string text = "http://127.0.0.1/v\"quality*" + quality;
    EXPECT_GT(requestFromRemoteWwebServer(text.c_str(), ""), 0);
  }
  // With an x at the end the text is no number, so its length does not matter and the video
  // fallback applies.
  EXPECT_EQ(Request::qualityFromText(digits + "x", Request::kVideo), 720);
  // Ends the requests made above, whose answers the test does not wait for.
  terminationAll();
}

TEST(DownloadFormatRequest, ParseRequestDocumentIsStyled) {
  // Compared as text, so the key names count exactly as they are spelled here. jsoncpp writes
  // members sorted by name, and the quotation marks in the cookie text come out escaped.
  const std::string expected =
      "{\n"
      "   \"cookiesfile\" : \"SID=1; a=\\\"b\\\"\",\n"
      "   \"filetpye\" : 2,\n"
      "   \"param\" : \"17\",\n"
      "   \"quality\" : 720,\n"
      "   \"savelocation\" : \"/home/u/Videos\",\n"
      "   \"sourceUrl\" : \"http://127.0.0.1/watch?v=1\",\n"
      "   \"subtitleFormat\" : \"vtt\",\n"
      "   \"subtitleLan\" : \"\",\n"
      "   \"usehightquality\" : true\n"
      "}\n";
  EXPECT_EQ(Request::buildParseRequestDocument(2, "http://127.0.0.1/watch?v=1", 720, "vtt", "",
                                               "/home/u/Videos", "SID=1; a=\"b\"", true, "17"),
            expected);
}

}  // namespace
