// A headers text from a web page (the tail of a link after "&quorvextype=")
// that is no headers document: nested past any sense, or too long. It adds
// no header, and every kind of download still ends in exactly one report,
// after which cancel and shut-down return.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "core/fetchengine.h"
#include "download/perform_task.h"
#include "support/callback_recorder.h"
#include "support/hls_fixtures.h"
#include "support/http_server.h"
#include "support/media_fixtures.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using testkit::CallbackKind;
using testkit::CallbackRecorder;
using testkit::HttpServer;

// With depth 2 and square brackets this gives "[[]]": the closers balance the openers, so only the
// depth of the text is unusual.
std::string nested(char open, char close, size_t depth) {
  return std::string(depth, open) + std::string(depth, close);
}

// Texts that must count as no headers at all.
std::vector<std::string> hostileTexts() {
  // Each of the 2000 rounds opens an object whose "headers" value is the next one; "{}" is the
  // innermost value and 2000 closing braces balance the rest. The text is well-formed JSON, so a
  // reader can turn it down only for its depth.
  std::string deepObject;
  for (int i = 0; i < 2000; ++i) deepObject += "{\"headers\":";
  deepObject += "{}" + std::string(2000, '}');
  // The third text is shallow and well-formed, with 200000 characters in one value, so only its
  // length is out of bounds. Its X-Long is the name the request test looks for.
  return {nested('[', ']', 2000), deepObject,
          "{\"headers\":{\"X-Long\":\"" + std::string(200000, 'a') + "\"}}"};
}

TEST(HostileHeadersTest, RequestGoesOutWithoutExtraHeaders) {
  HttpServer server;
  server.serve("/api", "ok");
  for (const auto& text : hostileTexts()) {
    // The task must be owned by a shared pointer: a request on an unowned one returns an empty
    // text and sends nothing.
    auto task = std::make_shared<PerformTask>(1);
    EXPECT_EQ(task->request(server.url("/api"), "", text, false), "ok");
    EXPECT_EQ(task->status, 200);
    const auto log = server.requests();
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back().headers.count("X-Long"), 0u);
  }
}

// The test body picks its server set-up by bit 4 (HLS) or bit 8 (DASH); both kinds also carry bit
// 2, which alone is the Segmented case.
constexpr int kHls = 2 | 4;
constexpr int kDash = 2 | 8;

struct TailCase {
  const char* name;
  int flags;
  int links;  // 2: the HLS video and a separate audio playlist
};

void PrintTo(const TailCase& c, std::ostream* os) { *os << c.name; }

class HostileTailTest : public ::testing::TestWithParam<TailCase> {
 protected:
  // GoogleTest calls this even when an ASSERT has ended the body early, so the shut-down call is
  // made after every case.
  void TearDown() override { terminationAll(); }
};

TEST_P(HostileTailTest, EndsInOneReport) {
  const TailCase& c = GetParam();
  auto& recorder = CallbackRecorder::instance();
  testkit::TempDir dir;
  HttpServer server;
  const std::string tail = "&quorvextype=" + nested('[', ']', 2000);
  std::string links;
  if ((c.flags & 4) != 0) {
    testkit::serveHls(server, "/v/", testkit::hlsFixture(testkit::HlsFixture::Fmp4));
    testkit::serveHls(server, "/a/", testkit::hlsFixture(testkit::HlsFixture::AudioTs4));
    links = server.url("/v/index.m3u8") + tail;
    // Links are joined by ";" and each has its own tail. The brackets hold no ";", so a tail
    // cannot split the list.
    if (c.links == 2) links += ";" + server.url("/a/index.m3u8") + tail;
  } else if ((c.flags & 8) != 0) {
    server.serve("/m/v.mp4",
                 testkit::readFile(testkit::mediaFixture(testkit::MediaFixture::H264Mp4)));
    server.serve("/m/index.mpd",
                 "<MPD><Period><AdaptationSet contentType=\"video\"><Representation "
                 "height=\"120\"><BaseURL>v.mp4</BaseURL></Representation></AdaptationSet>"
                 "</Period></MPD>");
    links = server.url("/m/index.mpd") + tail;
  } else {
    server.serveGenerated("/file.bin", 100000);
    links = server.url("/file.bin") + tail;
  }
  const std::string target = dir.file("out.mp4");
  const int id = downloadFile(links.c_str(), target.c_str(), 1, c.flags, 120, "");
  const auto end = testkit::isDownloadEnd(id, {200, 206, 10200});
  ASSERT_TRUE(recorder.waitForEvent(end, 60s)) << recorder.dump();
  // A second end report would come right after the first.
  EXPECT_FALSE(recorder.waitFor([&](const CallbackRecorder::Events& all) {
    // The count covers all recorded events, the first end included, so a second report makes n 2.
    // The expected result is that the wait runs out.
    size_t n = 0;
    for (const auto& e : all) n += end(e);
    return n > 1;
  }, 300ms)) << recorder.dump();
  // The wait above also accepts a failure as an end, so success has to be checked separately.
  EXPECT_EQ(recorder.count(testkit::isEvent(CallbackKind::DownloadDone, id, -1)), 1u)
      << "the tail adds no headers; the download itself is sound\n" << recorder.dump();
  // The tail must be cut off before any request, also those for playlists, segments and media.
  for (const auto& r : server.requests()) EXPECT_EQ(r.target.find("quorvextype"), std::string::npos);
  cancelDownoad(id);
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, HostileTailTest,
    ::testing::Values(TailCase{"Plain", 0, 1}, TailCase{"Segmented", 2, 1},
                      TailCase{"HlsOneLink", kHls, 1}, TailCase{"HlsTwoLinks", kHls, 2},
                      TailCase{"Dash", kDash, 1}),
    [](const ::testing::TestParamInfo<TailCase>& info) { return std::string(info.param.name); });

}  // namespace
