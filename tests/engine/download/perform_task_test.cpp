// HTTP requests: the performRemoteUrl export with its worker, and the
// request task used by the other engine parts.
#include "download/perform_task.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/fetchengine.h"
#include "support/callback_recorder.h"
#include "support/http_server.h"

namespace {

using namespace std::chrono_literals;
using testkit::CallbackKind;
using testkit::CallbackRecorder;
using testkit::HttpServer;
using testkit::isEvent;

// The method and body come back in one text, so "POST {"a":1}" proves both. With no body the space
// stays, hence the expected "GET ".
testkit::Reply echo(const testkit::RequestRecord& r) {
  testkit::Reply reply;
  reply.body = r.method + " " + r.body;
  return reply;
}

// The server is destroyed on return, after its address has been copied into the result, so nothing
// listens there any more.
std::string closedPortUrl() {
  HttpServer gone;
  return gone.url("/x");
}

class PerformTest : public ::testing::Test {
 protected:
  void SetUp() override {
    recorder = &CallbackRecorder::instance();
    server.handle("/echo", echo);
  }
  // Runs before the fixture's members are destroyed, so the server still exists while the engine
  // shuts down.
  void TearDown() override { terminationAll(); }

  HttpServer server;
  CallbackRecorder* recorder = nullptr;
};

struct RemoteCase {
  const char* name;
  std::string url;
  std::string data;
  int mode;
  // Either an HTTP status or, when the transfer itself fails, a libcurl code: 7 is a failed
  // connection, 1 an unsupported protocol.
  int code;
  std::string body;
};

TEST_F(PerformTest, PerformRemoteUrlAnswersEachRequestWithItsIdCodeAndBody) {
  server.serve("/missing-page-is-served-elsewhere", "unused");
  server.redirect("/to-file", "file:///etc/passwd");
  const std::vector<RemoteCase> cases = {
      {"GET", server.url("/echo"), "", 0, 200, "GET "},
      {"POST", server.url("/echo"), "{\"a\":1}", 1, 200, "POST {\"a\":1}"},
      {"GET with data stays a GET", server.url("/echo"), "abc", 0, 200, "GET "},
      {"404", server.url("/nothing"), "", 0, 404, ""},
      {"closed port", closedPortUrl(), "", 0, 7, ""},
      // Only http and https: no local file is read, also not by a redirect.
      {"file link", "file:///etc/passwd", "", 0, 1, ""},
      {"redirect to a file link", server.url("/to-file"), "", 0, 1, ""},
  };
  // All requests are sent before the first wait, so answers may arrive in any order and are
  // matched by id.
  std::vector<int> ids;
  for (const auto& c : cases) {
    ids.push_back(performRemoteUrl(c.url.c_str(), c.data.c_str(), c.mode));
  }
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    const auto answer = recorder->waitForEvent(isEvent(CallbackKind::PerformRemoteUrl, ids[i]), 10s);
    ASSERT_TRUE(answer) << c.name << "\n" << recorder->dump();
    EXPECT_EQ(answer->arg(0), c.code) << c.name;
    // The table's empty body is not compared for a 404, since the server writes its own error
    // page.
    if (c.code == 404) {
      EXPECT_FALSE(answer->text.empty()) << "the server's error page is passed on";
    } else {
      EXPECT_EQ(answer->text, c.body) << c.name;
    }
    // The callback must come from a thread other than the caller's.
    EXPECT_NE(answer->thread, std::this_thread::get_id());
    EXPECT_EQ(recorder->events(CallbackKind::PerformRemoteUrl, ids[i]).size(), 1u) << c.name;
  }
  // Strictly rising ids also rule out two requests sharing one.
  for (size_t i = 1; i < ids.size(); ++i) EXPECT_GT(ids[i], ids[i - 1]);
}

TEST_F(PerformTest, EveryRequestStartsAfresh) {
  // One task serves all three requests, so a header or status left over from an earlier one would
  // show up in the next.
  auto task = std::make_shared<PerformTask>(7);
  EXPECT_EQ(task->request(server.url("/echo"), "", R"({"headers":{"X-A":"1"}})", false), "GET ");
  EXPECT_EQ(task->status, 200);
  EXPECT_EQ(task->request(server.url("/echo"), "", "", false), "GET ");
  const auto log = server.requests();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].headers.at("X-A"), "1");
  EXPECT_EQ(log[1].headers.count("X-A"), 0u) << "no header of an earlier request";
  EXPECT_EQ(log[1].headers.at("Content-type"), "application/json");

  // The status was 200 before this call, so 7 shows that it was overwritten.
  EXPECT_EQ(task->request(closedPortUrl(), "", "", false), "");
  EXPECT_EQ(task->status, 7) << "no status of an earlier request";
}

TEST_F(PerformTest, ShortPostTextSendsAnEmptyBody) {
  auto task = std::make_shared<PerformTask>(1);
  // The one-character text is dropped, but the request stays a POST, so the echo ends after the
  // space.
  EXPECT_EQ(task->request(server.url("/echo"), "x", "", true), "POST ");
  EXPECT_EQ(task->status, 200);
  const auto log = server.requests();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].headers.at("Content-Length"), "0");
}

TEST_F(PerformTest, TaskNotOwnedBySharedPointerMakesNoRequest) {
  // A task on the stack has no shared owner. The status -1 is neither an HTTP status nor a libcurl
  // code, so it can't be mistaken for a server's answer or a failed transfer.
  PerformTask task(1);
  EXPECT_EQ(task.request(server.url("/echo"), "", "", false), "");
  EXPECT_EQ(task.status, -1);
  EXPECT_TRUE(server.requests().empty());
}


}  // namespace
