// Our own site scripts on yt-dlp, end to end through the exports and the
// embedded interpreter, against pages on the loopback server.
#include <gtest/gtest.h>
#include <json/json.h>

#include <string>

#include "core/fetchengine.h"
#include "engine/scripts/script_env.h"
#include "support/http_server.h"
#include "support/audio_pages.h"
#include "support/temp_dir.h"

namespace {

using testkit::CallbackKind;
using testkit::CallbackRecorder;
using testkit::HttpServer;
using scripttest::ScriptEnv;
using scripttest::parseJson;
using scripttest::waitAnswer;

// Every member the application reads as a text is a JSON string.
void expectTexts(const Json::Value& object, std::initializer_list<const char*> names) {
  // Looking up a missing member of a const value gives null, which is no string, so an absent name
  // fails just like one of the wrong type.
  for (const char* name : names) {
    EXPECT_TRUE(object[name].isString()) << name << " in " << object.toStyledString();
  }
}

// Checks the shape of a data part and not its contents. The three arrays must be there even when
// empty, so a page with sound alone passes without a video row. A failed ASSERT leaves this
// function only; the calling test goes on.
void expectMediaRows(const Json::Value& data) {
  expectTexts(data["info"], {"title", "thumbnail", "description", "duration", "view_count",
                             "publishedAt"});
  EXPECT_TRUE(data["meta"].isObject());
  ASSERT_TRUE(data["videos"].isArray());
  ASSERT_TRUE(data["audios"].isArray());
  ASSERT_TRUE(data["subtitles"].isArray());
  for (const auto& row : data["videos"]) {
    expectTexts(row, {"ext", "fileSize", "url", "origin_audio_url", "formatNote"});
    EXPECT_TRUE(row["hd"].isBool());
    EXPECT_TRUE(row["standby_items"].isArray());
  }
}

// Drives the exports with the real site scripts while server_ plays the sites. An export returns
// an id at once, and its answer is picked out of the CallbackRecorder by kind and id.
class Quorvex : public ::testing::Test {
 protected:
  void SetUp() override {
    CallbackRecorder::instance();
    // Starts the engine with this environment before a test asks for anything;
    // SiteListsArriveAtStartUp rests on this call alone for its event.
    checkUpdateYoutbueDl(env_.spec().c_str());
  }
  // Ends the engine while the server and the environment it works with still exist, as members are
  // destroyed after TearDown.
  void TearDown() override { terminationAll(); }

  // Parses link and returns the answer's document. expectedCode is the callback's own code and not
  // the error text inside the document: a missing page has 400 and 10002, a page that asks for a
  // login 200 and 10003.
  Json::Value parsed(const std::string& link, int expectedCode = 200) {
    const int id = parseUtubedlUrl(link.c_str(), "");
    const auto answer = waitAnswer(CallbackKind::ParseUtubedlUrl, id);
    EXPECT_TRUE(answer) << CallbackRecorder::instance().dump();
    // ASSERT cannot be used in a function that returns a value. The null document makes the
    // caller's own checks fail instead of reading an answer that is not there.
    if (!answer) return Json::Value();
    EXPECT_EQ(answer->arg(0), expectedCode) << answer->text;
    return parseJson(answer->text);
  }

  ScriptEnv env_{FETCHORA_SITESCRIPTS_DIR};
  HttpServer server_;
};

TEST_F(Quorvex, DirectMediaLinkIsOneMedium) {
  server_.serveGenerated("/clip.mp4", 4096, "video/mp4");
  const std::string link = server_.url("/clip.mp4");
  const Json::Value doc = parsed(link);
  EXPECT_EQ(doc["code"]["error"].asString(), "0000");
  EXPECT_EQ(doc["code"]["source_url"].asString(), link);
  expectMediaRows(doc["data"]);
  // A bare file has no page title, so its name without the extension is used.
  EXPECT_EQ(doc["data"]["info"]["title"].asString(), "clip");
  ASSERT_EQ(doc["data"]["videos"].size(), 1u);
  EXPECT_EQ(doc["data"]["videos"][0]["url"].asString(), link);
  EXPECT_EQ(doc["data"]["videos"][0]["ext"].asString(), "mp4");
  // asString gives an empty text for null as well, but expectMediaRows has already made sure that
  // the member is a string.
  EXPECT_EQ(doc["data"]["videos"][0]["origin_audio_url"].asString(), "");
}

// A page with a <video> of two sources: one row per height; the download
// format of the lower one names its link, which the engine then fetches.
TEST_F(Quorvex, PageWithVideoElementGivesRowsAndTheChosenQualityDownloads) {
  const std::uint64_t size = 300000;
  server_.serveGenerated("/v360.mp4", size, "video/mp4");
  // Seven bytes longer than the other file, so the comparison at the end would notice if the 720p
  // file had been fetched.
  server_.serveGenerated("/v720.mp4", size + 7, "video/mp4");
  server_.serve("/watch.html",
                "<html><head><meta property=\"og:title\" content=\"Loopback clip\"></head><body>"
                "<video controls><source src=\"/v360.mp4\" type=\"video/mp4\" label=\"360p\">"
                "<source src=\"/v720.mp4\" type=\"video/mp4\" label=\"720p\"></video></body></html>",
                "text/html");
  const std::string page = server_.url("/watch.html");
  const Json::Value doc = parsed(page);
  expectMediaRows(doc["data"]);
  // The page's one video carries the page's title, not a list number.
  EXPECT_EQ(doc["data"]["info"]["title"].asString(), "Loopback clip");
  EXPECT_EQ(doc["data"]["meta"]["title"].asString(), "Loopback clip");
  const Json::Value& videos = doc["data"]["videos"];
  // Rows run from the highest quality down, the reverse of the order in the page, and hd is true
  // for 720p but not for 360p.
  ASSERT_EQ(videos.size(), 2u) << doc.toStyledString();
  EXPECT_EQ(videos[0]["formatNote"].asString(), "720p");
  EXPECT_TRUE(videos[0]["hd"].asBool());
  EXPECT_EQ(videos[0]["url"].asString(), server_.url("/v720.mp4"));
  EXPECT_EQ(videos[1]["formatNote"].asString(), "360p");
  EXPECT_FALSE(videos[1]["hd"].asBool());

  // Asks for video (2) at 360, which has to pick the second row. The text 42 is the caller's own
  // and comes back unchanged as param.
  const int request = parseUrl(2, page.c_str(), 360, "vtt", "", "", "", 1, "42");
  // The answer to parseUrl arrives under this callback kind, with the id that parseUrl returned.
  const auto answer = waitAnswer(CallbackKind::RequestFromRemoteWwebServer, request);
  ASSERT_TRUE(answer);
  ASSERT_EQ(answer->arg(0), 200);
  const Json::Value format = parseJson(answer->text);
  EXPECT_EQ(format["ext"].asString(), "mp4");
  EXPECT_EQ(format["param"].asString(), "42");
  const Json::Value& info = format["downloadInfo"];
  EXPECT_EQ(info["ext"].asString(), "mp4");
  // Tests the video bit by itself, whatever other bits are set.
  EXPECT_EQ(info["bit"].asInt() & 2, 2);
  EXPECT_EQ(info["video"]["quality"].asInt(), 360);
  const std::string link = info["video"]["link"].asString();
  EXPECT_EQ(link, server_.url("/v360.mp4"));
  // meta is a JSON document held as text, so it takes a second parse.
  EXPECT_EQ(parseJson(info["meta"].asString())["title"].asString(), "Loopback clip");

  testkit::TempDir out;
  const std::string target = out.file("clip.mp4");
  const int download = downloadFile(link.c_str(), target.c_str(), 0, 0, 0, "");
  // The -1 is what a completed download reports, so a failed one does not satisfy this wait.
  ASSERT_TRUE(CallbackRecorder::instance().waitForEvent(
      testkit::isEvent(CallbackKind::DownloadDone, download, -1), std::chrono::seconds(90)));
  EXPECT_EQ(testkit::readFile(target), HttpServer::pattern(0, size));
}

// A page with several videos lists one hit per video; each hit reads as
// its own video (not the page again), and the download of its format gets
// that video's bytes.
TEST_F(Quorvex, PageWithSeveralVideosListsHitsOfTheirOwn) {
  server_.serveGenerated("/first.mp4", 5000, "video/mp4");
  server_.serveGenerated("/second.mp4", 7000, "video/mp4");
  server_.serve("/two.html",
                "<html><head><title>Two clips</title></head><body>"
                "<video src=\"/first.mp4\"></video><video src=\"/second.mp4\"></video>"
                "</body></html>",
                "text/html");
  const Json::Value doc = parsed(server_.url("/two.html"));
  const Json::Value& items = doc["data"]["items"];
  ASSERT_EQ(items.size(), 2u) << doc.toStyledString();
  const std::string own[] = {server_.url("/first.mp4"), server_.url("/second.mp4")};
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    // Hits share the page's title and are numbered from 1 in page order: Two clips (1), then Two
    // clips (2).
    EXPECT_EQ(items[i]["title"].asString(), "Two clips (" + std::to_string(i + 1) + ")");
    const std::string link = items[i]["url"].asString();
    EXPECT_EQ(link, own[i]);
    // Reading the hit's link must give one video row with that same link; getting the page's list
    // again would send the caller in a circle.
    const Json::Value hit = parsed(link);
    ASSERT_EQ(hit["data"]["videos"].size(), 1u) << hit.toStyledString();
    EXPECT_EQ(hit["data"]["videos"][0]["url"].asString(), own[i]);
  }
}

// A page whose one video has a single source: the page's title again.
TEST_F(Quorvex, PageWithOneVideoKeepsThePageTitle) {
  server_.serveGenerated("/only.mp4", 5000, "video/mp4");
  server_.serve("/one.html",
                "<html><head><title>Sunset over the Loopback Bay</title></head><body>"
                "<video src=\"/only.mp4\"></video></body></html>",
                "text/html");
  const Json::Value doc = parsed(server_.url("/one.html"));
  // A single video gets no number, unlike the hits of a page with several.
  EXPECT_EQ(doc["data"]["info"]["title"].asString(), "Sunset over the Loopback Bay");
  ASSERT_EQ(doc["data"]["videos"].size(), 1u) << doc.toStyledString();
  EXPECT_EQ(doc["data"]["videos"][0]["url"].asString(), server_.url("/only.mp4"));
}

// Sound alone: a page whose only medium is an <audio> element, and direct
// links to an m4a and an mp3 file. Each is one medium with an audio row and
// no video row; the audio download format names the file, whose bytes arrive
// as the server holds them.
TEST_F(Quorvex, AudioOnlyMediaGiveAudioRowsAndTheirFileDownloads) {
  using testkit::AudioPages;
  const AudioPages pages(server_);
  const struct {
    const char* page;
    const char* file;
    const char* ext;
    const char* title;
    // A reference into pages, which therefore has to outlive the table.
    const std::string& bytes;
  } cases[] = {
      {AudioPages::page, AudioPages::m4a, "m4a", "Loopback song", pages.m4aBytes},
      {AudioPages::m4a, AudioPages::m4a, "m4a", "song", pages.m4aBytes},
      {AudioPages::mp3, AudioPages::mp3, "mp3", "song", pages.mp3Bytes},
  };
  testkit::TempDir out;
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.page);
    const std::string page = server_.url(c.page);
    const Json::Value doc = parsed(page);
    EXPECT_EQ(doc["code"]["error"].asString(), "0000");
    expectMediaRows(doc["data"]);
    EXPECT_EQ(doc["data"]["info"]["title"].asString(), c.title);
    EXPECT_EQ(doc["data"]["videos"].size(), 0u) << doc.toStyledString();
    const Json::Value& audios = doc["data"]["audios"];
    ASSERT_EQ(audios.size(), 1u) << doc.toStyledString();
    expectTexts(audios[0], {"ext", "fileSize", "url", "formatNote"});
    EXPECT_TRUE(audios[0]["hd"].isBool());
    EXPECT_EQ(audios[0]["url"].asString(), server_.url(c.file));
    EXPECT_EQ(audios[0]["ext"].asString(), c.ext);

    // Asks for audio (1) at 192. The format still names the file as the server has it, with its
    // own extension, and the number brings no conversion.
    const int request = parseUrl(1, page.c_str(), 192, "vtt", "", "", "", 1, "7");
    const auto answer = waitAnswer(CallbackKind::RequestFromRemoteWwebServer, request);
    ASSERT_TRUE(answer);
    ASSERT_EQ(answer->arg(0), 200);
    const Json::Value format = parseJson(answer->text);
    EXPECT_EQ(format["ext"].asString(), c.ext);
    const Json::Value& info = format["downloadInfo"];
    // The whole value is compared here: the audio bit is set and the video bit, 2, is not.
    EXPECT_EQ(info["bit"].asInt(), 1);
    const std::string link = info["audio"]["link"].asString();
    EXPECT_EQ(link, server_.url(c.file));

    // The counter keeps the targets apart, as two rows share an extension: song1.m4a, song2.m4a,
    // song3.mp3.
    const std::string target = out.file("song" + std::to_string(++n) + "." + c.ext);
    const int download = downloadFile(link.c_str(), target.c_str(), 0, 0, 0, "");
    ASSERT_TRUE(CallbackRecorder::instance().waitForEvent(
        testkit::isEvent(CallbackKind::DownloadDone, download, -1), std::chrono::seconds(90)));
    // Compared inside EXPECT_TRUE, so a mismatch does not print two binary files into the log.
    EXPECT_TRUE(testkit::readFile(target) == c.bytes) << "the downloaded file differs from the server's";
  }
}

TEST_F(Quorvex, HlsLinkIsMarkedM3u8) {
  // The segment seg0.ts is not served, so the answer has to come from the playlist alone.
  server_.serve("/live/list.m3u8",
                "#EXTM3U\n#EXT-X-TARGETDURATION:2\n#EXTINF:2,\nseg0.ts\n#EXT-X-ENDLIST\n",
                "application/vnd.apple.mpegurl");
  const std::string link = server_.url("/live/list.m3u8");
  const Json::Value doc = parsed(link);
  expectMediaRows(doc["data"]);
  ASSERT_EQ(doc["data"]["videos"].size(), 1u);
  // The ext names the playlist format, which tells the caller that the link leads to a list and
  // not to a media file.
  EXPECT_EQ(doc["data"]["videos"][0]["ext"].asString(), "m3u8");
  EXPECT_EQ(doc["data"]["videos"][0]["url"].asString(), link);
}

TEST_F(Quorvex, RssFeedGivesTheListDocument) {
  // The enclosures need full links with the server's port, so these are built first. The files
  // themselves are not served: listing a feed must not depend on fetching them.
  const std::string a = server_.url("/a.mp3");
  const std::string b = server_.url("/b.mp3");
  server_.serve("/feed.rss",
                "<?xml version=\"1.0\"?><rss version=\"2.0\"><channel><title>Feed</title>"
                "<item><title>One</title><enclosure url=\"" + a + "\" type=\"audio/mpeg\" length=\"10\"/></item>"
                "<item><title>Two</title><enclosure url=\"" + b + "\" type=\"audio/mpeg\" length=\"10\"/></item>"
                "</channel></rss>",
                "application/rss+xml");
  const Json::Value doc = parsed(server_.url("/feed.rss"));
  EXPECT_EQ(doc["code"]["error"].asString(), "0000");
  const Json::Value& items = doc["data"]["items"];
  ASSERT_EQ(items.size(), 2u) << doc.toStyledString();
  for (const auto& item : items) {
    // The feed gives no thumbnail, duration or view count, yet each item must carry them as texts.
    expectTexts(item, {"title", "thumbnail", "description", "duration", "url", "view_count",
                       "publishedAt"});
  }
  EXPECT_EQ(items[0]["title"].asString(), "One");
  EXPECT_EQ(items[0]["url"].asString(), a);
  EXPECT_EQ(items[1]["url"].asString(), b);
  EXPECT_LE(doc["data"]["next_page"].asString().size(), 5u);  // no further page
}

// Failing pages: the engine's 400 document, the rate limit, the login answer.
TEST_F(Quorvex, FailingPagesAnswerByKind) {
  for (int status : {429, 401}) {
    // status is captured by value, as the handler is called after the loop variable is gone.
    server_.handle("/status" + std::to_string(status), [status](const testkit::RequestRecord&) {
      testkit::Reply reply;
      reply.status = status;
      reply.body = "no";
      reply.contentType = "text/html";
      return reply;
    });
  }
  // No page is set up under this path, so the server answers 404.
  const std::string missing = server_.url("/nothing.html");
  Json::Value doc = parsed(missing, 400);
  EXPECT_EQ(doc["code"]["error"].asString(), "10002");
  EXPECT_NE(doc["code"]["msg"].asString().find("HTTP Error 404"), std::string::npos);
  // The data part is there in the failure document too, with an empty title and a videos array, so
  // a reader finds the usual members.
  EXPECT_EQ(doc["data"]["info"]["title"].asString(), "");
  EXPECT_TRUE(doc["data"]["videos"].isArray());

  const std::string limited = server_.url("/status429");
  // Asked without parsed, because the text of a 429 answer is the link itself and not a JSON
  // document.
  const int id = parseUtubedlUrl(limited.c_str(), "");
  const auto answer = waitAnswer(CallbackKind::ParseUtubedlUrl, id);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->arg(0), 429);
  EXPECT_EQ(answer->text, limited);

  const std::string closed = server_.url("/status401");
  // The callback code is the usual 200 here; that a login is needed shows in the error text 10003
  // inside the document.
  doc = parsed(closed);
  EXPECT_EQ(doc["code"]["error"].asString(), "10003");
  EXPECT_EQ(doc["code"]["source_url"].asString(), closed);
  EXPECT_TRUE(doc["code"]["redirect_url"].isString());

  // A download-format request for a missing page answers with an empty ext.
  const int request = parseUrl(2, missing.c_str(), 720, "vtt", "", "", "", 1, "9");
  const auto format = waitAnswer(CallbackKind::RequestFromRemoteWwebServer, request);
  ASSERT_TRUE(format);
  // The code is 200 although the page is missing: the failure shows in the empty ext and in the
  // 10002 nested under downloadInfo.
  EXPECT_EQ(format->arg(0), 200);
  const Json::Value formatDoc = parseJson(format->text);
  EXPECT_EQ(formatDoc["ext"].asString(), "");
  // param comes back on a failure as well, so the caller can still match the answer to its
  // request.
  EXPECT_EQ(formatDoc["param"].asString(), "9");
  EXPECT_EQ(formatDoc["downloadInfo"]["code"]["error"].asString(), "10002");
}

TEST_F(Quorvex, SiteListsArriveAtStartUp) {
  // The test makes no request of its own, so there is no id to wait for and the event is matched
  // by kind alone.
  const auto sites = CallbackRecorder::instance().waitForEvent(
      [](const testkit::CallbackEvent& e) { return e.kind == CallbackKind::SitesLoginUrlInfo; },
      std::chrono::seconds(90));
  ASSERT_TRUE(sites);
  const Json::Value logins = parseJson(sites->text);
  ASSERT_TRUE(logins.isArray());
  // Each entry is a pair of texts. An empty list passes too, as the loop then checks nothing.
  for (const auto& pair : logins) {
    ASSERT_EQ(pair.size(), 2u);
    EXPECT_TRUE(pair[0].isString() && pair[1].isString());
  }
  // Asked after the event above, since these exports give their result directly, with no callback
  // to wait for; asked earlier, they could run before the start-up is through.
  EXPECT_TRUE(isSearchlistUrl("https://www.youtube.com/playlist?list=PL1"));
  EXPECT_TRUE(isSearchMixedUlr("https://www.youtube.com/watch?v=1&list=PL1"));
  EXPECT_TRUE(isUrlInSupportedSites("https://vimeo.com/1"));
  EXPECT_TRUE(isLoginCookiesTagMatched("https://www.youtube.com/", "LOGIN_INFO"));
}

}  // namespace
