// The libcurl clients against the loopback server: what goes over the wire
// (headers, parameters, bodies), the size probe, the speed cap as the server
// sees it, redirects and certificate checks.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "download/curl_client_download.h"
#include "download/curl_client_perform.h"
#include "download/download_manage.h"
#include "download/download_task_base.h"
#include "download/perform_task.h"
#include "support/http_server.h"
#include "support/temp_dir.h"
#include "support/wait_for.h"

namespace {

using namespace std::chrono_literals;
using testkit::FaultPlan;
using testkit::HttpServer;
using testkit::waitFor;

// A thread joined however the test ends, so a failed assertion leaves no
// running thread behind.
class JoiningThread {
 public:
  // The thread starts inside this constructor, so whatever the callable captures by reference must
  // be declared before the JoiningThread; locals are destroyed in reverse order, and the join then
  // comes while they still exist.
  template <typename Fn>
  explicit JoiningThread(Fn&& fn) : thread_(std::forward<Fn>(fn)) {}
  // Destroying a std::thread that is still joinable ends the program, hence the join here. The
  // check covers a test that already called join(). The wait lasts until the callable returns, so
  // a transfer that is not stopped is waited for to its end.
  ~JoiningThread() {
    if (thread_.joinable()) thread_.join();
  }
  JoiningThread(const JoiningThread&) = delete;
  JoiningThread& operator=(const JoiningThread&) = delete;
  // May be called once: a second call throws, because the thread is no longer joinable. Tests call
  // it before reading the sink's unlocked members.
  void join() { thread_.join(); }

 private:
  std::thread thread_;
};

// Owner of a download client in these tests: collects the body in memory and,
// like a capped task, asks its running transfer for a receive-speed cap.
class MemorySink : public CurlHttpBaseEvnent, public DownloadTaskBase {
 public:
  // A cap of 0 leaves the speed alone; a positive one is asked for in bytes per second from within
  // the first writeData call.
  explicit MemorySink(int64_t cap = 0) : DownloadTaskBase(-1), cap_(cap) {}

  // Runs on the thread that called perform(). The result counts items of `size` bytes while the
  // body grows by size * nmemb; the two agree because libcurl passes a size of 1.
  size_t writeData(const std::shared_ptr<CurlClientDownload>& client, const char* data,
                   size_t size, size_t nmemb, int64_t offset, int callCount) override {
    // The cap is set here rather than before perform(), so that the request reaches a transfer
    // already delivering data, which is what the speed test is about.
    if (callCount == 1) {
      firstOffset = offset;
      if (cap_ > 0) client->setMaxRecvSpeed(cap_);
    }
    body.append(data, size * nmemb);
    received += size * nmemb;
    return nmemb;
  }
  void onPerformResult(const std::shared_ptr<CurlClientBaseImplement>&, int code,
                       const std::string&) override {
    performResults.push_back(code);
  }
  void onDownloadProgress(const std::shared_ptr<CurlClientBaseImplement>&, int, int64_t,
                          int64_t, int speed) override {
    lastSpeed = speed;
    ++progressReports;
  }
  void onDownloadDone(const std::shared_ptr<CurlClientBaseImplement>&, int code,
                      const std::string&) override {
    doneCodes.push_back(code);
  }
  void onUploadProgress(const std::shared_ptr<CurlClientBaseImplement>&, int, int64_t, int64_t,
                        int) override {}

  // The string and the two vectors have no lock: read them after perform() has returned or its
  // thread was joined. The atomic members are the ones a test may poll during a transfer.
  std::string body;
  std::atomic<uint64_t> received{0};
  int64_t firstOffset = -1;
  std::vector<int> performResults;
  std::vector<int> doneCodes;
  std::atomic<int> lastSpeed{0};
  std::atomic<int> progressReports{0};

 private:
  int64_t cap_;
};

// The sink goes in twice because MemorySink derives from both the event interface and the task
// base, and the client takes a pointer for each role.
std::shared_ptr<CurlClientDownload> downloadClient(const std::shared_ptr<MemorySink>& sink) {
  return std::make_shared<CurlClientDownload>(-1, 0, sink, sink);
}

class CurlClientTest : public ::testing::Test {
 protected:
  // The manager is reached through a static instance and outlives a single test, so it is stopped
  // after each one. TearDown runs before the fixture's members are destroyed, so the server is
  // still there while the manager stops.
  void TearDown() override { DownloadManage::instance()->stop(); }

  // Copies the server's log into the fixture so that the returned reference has something lasting
  // to point into. The next call replaces that copy and invalidates earlier references. At least
  // one request must have been made, since back() on an empty vector is undefined.
  const testkit::RequestRecord& lastRequest() {
    log = server.requests();
    return log.back();
  }

  HttpServer server;
  std::vector<testkit::RequestRecord> log;
};

TEST_F(CurlClientTest, HeadersDocumentBecomesHeaderLinesAndJsonParameters) {
  // The reply repeats the method and body received, so the text request() returns can be compared
  // with the server's own record.
  server.handle("/api", [](const testkit::RequestRecord& r) {
    testkit::Reply reply;
    reply.body = r.method + " " + r.body;
    return reply;
  });
  auto task = std::make_shared<PerformTask>(1);
  const std::string doc =
      R"({"headers":{"Cookie":"a=1,b=2","user-agent":"evil","X-Token":"t1"},)"
      R"("form":{"name":"say \"hi\"","n":"7"}})";
  const std::string body = task->request(server.url("/api"), "", doc, true);
  EXPECT_EQ(task->status, 200);
  const auto& r = lastRequest();
  // The document separates cookies with a comma, the wire with a semicolon: a=1,b=2 goes out as
  // a=1;b=2.
  EXPECT_EQ(r.headers.at("Cookie"), "a=1;b=2");
  EXPECT_EQ(r.headers.at("X-Token"), "t1");
  EXPECT_EQ(r.headers.at("Content-type"), "application/json");
  EXPECT_NE(r.headers.at("User-Agent").find("Chrome/36.0"), std::string::npos)
      << "a User-Agent member never replaces the built-in agent";
  EXPECT_EQ(r.method, "POST");
  // The members come out as n, then name, the reverse of their order in the document, so this
  // comparison depends on the order as well as on the escaping.
  EXPECT_EQ(r.body, R"({"n":"7","name":"say \"hi\""})") << "values are escaped as JSON";
  EXPECT_EQ(body, "POST " + r.body);
}

// A line break inside a header would end its line and turn the rest into a header of its own. The
// break is tried in a value, in a name and through the JSON document. The offending header is
// dropped whole, and the transfer goes ahead with the others.
TEST_F(CurlClientTest, HeaderWithLineBreakIsRefused) {
  server.serve("/h", "ok");
  auto sink = std::make_shared<MemorySink>();
  auto client = downloadClient(sink);
  client->setHeader("X-Good", "1");
  client->setHeader("X-Bad", "1\r\nX-Injected: yes");
  client->setHeader("X-Bad2\nX", "1");
  client->setHeadersJson(R"({"headers":{"X-Json":"a\r\nX-Injected2: yes"}})");
  client->setUrl(server.url("/h"), true);
  client->perform();
  ASSERT_EQ(sink->body, "ok");
  const auto& r = lastRequest();
  EXPECT_EQ(r.headers.count("X-Good"), 1u);
  EXPECT_EQ(r.headers.count("X-Bad"), 0u);
  EXPECT_EQ(r.headers.count("X-Injected"), 0u);
  EXPECT_EQ(r.headers.count("X-Injected2"), 0u);
}

TEST_F(CurlClientTest, QueryParametersAreEscaped) {
  server.serve("/q", "ok");
  auto task = std::make_shared<PerformTask>(1);
  auto client = std::make_shared<CurlClientPerform>(1, -1, task);
  client->setUrl(server.url("/q?x=1"));
  client->addQueryParam("k", "a b&c=d");
  client->addQueryParam("z", "é");
  client->perform();
  EXPECT_EQ(client->getCode(), 200);
  // The link already has a query, so the new parameters are joined with &. Inside a value, a space
  // becomes %20, & becomes %26 and = becomes %3D, while é is escaped as its two UTF-8 bytes.
  EXPECT_EQ(lastRequest().query, "x=1&k=a%20b%26c%3Dd&z=%C3%A9");
}

TEST_F(CurlClientTest, UnquotedJsonValuesStayOneValue) {
  server.handle("/j", [](const testkit::RequestRecord& r) {
    testkit::Reply reply;
    reply.body = r.body;
    return reply;
  });
  auto task = std::make_shared<PerformTask>(1);
  auto client = std::make_shared<CurlClientPerform>(1, -1, task);
  client->setUrl(server.url("/j"));
  client->setPost(true);
  client->setQuoteJsonValues(false);
  client->addJsonParam("n", "42");
  client->addJsonParam("s", "1,\"evil\":true");
  client->perform();
  // With quoting off, 42 is written as a bare number. The second value is not one JSON value;
  // written bare it would add a member called evil, so it is still quoted and escaped.
  EXPECT_EQ(client->getBody(), R"({"n":42,"s":"1,\"evil\":true"})");
}

// The first run reports the 302 as its result instead of following it, but the client takes over
// the target as its link. The second perform() therefore fetches /real without another setUrl.
TEST_F(CurlClientTest, RangedRunEndsOnARedirectAndKeepsItsTarget) {
  server.serve("/real", "payload");
  server.redirect("/moved", server.url("/real"));
  auto sink = std::make_shared<MemorySink>();
  auto client = downloadClient(sink);
  client->setUrl(server.url("/moved"), true);
  client->perform();
  EXPECT_EQ(client->getCode(), 302);
  EXPECT_EQ(client->responseCode(), 302) << "owners see the status of the body they get";
  EXPECT_EQ(sink->doneCodes, std::vector<int>{302});
  // Whatever body came with the redirect is dropped, so that the last comparison sees the second
  // run alone.
  sink->body.clear();
  EXPECT_EQ(client->getRedirectUrl(), server.url("/real"));
  EXPECT_EQ(client->getUrl(), server.url("/real"));
  client->perform();
  EXPECT_EQ(client->getCode(), 200);
  EXPECT_EQ(sink->body, "payload");
}

TEST_F(CurlClientTest, FileLinksWorkOnlyForAClientThatAllowsThem) {
  testkit::TempDir dir;
  const std::string local = dir.file("package.zip");
  testkit::writeFile(local, "local bytes");
  const std::string link = "file://" + local;
  // Each pass has its own sink and client, so the permission given in one cannot carry over to the
  // other.
  for (const bool allowed : {false, true}) {
    SCOPED_TRACE(allowed ? "file allowed" : "default");
    auto sink = std::make_shared<MemorySink>();
    auto client = downloadClient(sink);
    if (allowed) client->setAllowedProtocols("file");
    client->setUrl(link, true);
    client->perform();
    EXPECT_EQ(sink->body, allowed ? "local bytes" : "");
    if (!allowed) {
      // getCode() holds an HTTP status or, when the transfer itself failed, libcurl's error
      // number; 1 is its unsupported-protocol error.
      EXPECT_EQ(client->getCode(), 1) << "unsupported protocol";
      int code = 0;
      bool usedProxy = false;
      // getFileSize may rewrite the link it is given, as it does after a redirect, so it gets a
      // copy.
      std::string probed = link;
      EXPECT_EQ(client->getFileSize(probed, "", "", code, usedProxy, ""), 0);
      EXPECT_EQ(code, 1) << "the probe is held to the same schemes";
    }
  }
}

struct ProbeCase {
  const char* name;
  FaultPlan plan;
  bool generated;     // a known body of kSize bytes
  // A size of -1 means the server answered without giving a length; 0 goes with a probe that
  // failed.
  int64_t size;       // expected result
  // An HTTP status, or libcurl's error number: the stalled case expects 28, its timeout.
  int code;           // expected code
  bool acceptRanges;  // expected flag
  size_t requests;    // HEAD requests the server saw
};

// A probe that gets a 200 is content with one HEAD, even when the length is missing. One that ends
// in an error status or a timeout is tried a second time, hence the 2 in the last three rows.
TEST_F(CurlClientTest, SizeProbeTable) {
  constexpr int64_t kSize = 123457;
  FaultPlan lower;
  lower.lowerCaseHeaders = true;
  FaultPlan noLength;
  noLength.noContentLength = true;
  FaultPlan notFound;
  notFound.headStatus = 404;
  FaultPlan refused;
  refused.headStatus = 405;
  FaultPlan stall;
  stall.stallBeforeHead = true;
  stall.stallFor = 5s;
  const std::vector<ProbeCase> cases = {
      {"length", {}, true, kSize, 200, true, 1},
      {"lower-case header names", lower, true, kSize, 200, true, 1},
      {"no length", noLength, true, -1, 200, true, 1},
      {"404", notFound, true, 0, 404, false, 2},
      {"HEAD refused", refused, true, 0, 405, false, 2},
      {"stall", stall, true, 0, 28, false, 2},
  };
  int n = 0;
  for (const auto& c : cases) {
    // A path of its own for each case keeps the HEAD counts apart, because the server's log runs
    // on through the whole table.
    const std::string path = "/p" + std::to_string(n++);
    server.serveGenerated(path, kSize);
    server.setFaults(path, c.plan);
    auto sink = std::make_shared<MemorySink>();
    auto client = downloadClient(sink);
    // Far below the 5 s stall, so the stalled row ends by timeout and not by a late answer.
    client->setProbeTimeoutMs(400);
    std::string url = server.url(path);
    int code = 0;
    // Starts as true so that the check below proves the probe wrote the flag.
    bool usedProxy = true;
    const int64_t size = client->getFileSize(url, "", "", code, usedProxy, "");
    EXPECT_EQ(size, c.size) << c.name;
    EXPECT_EQ(code, c.code) << c.name;
    EXPECT_EQ(client->getAcceptRanges(), c.acceptRanges) << c.name;
    EXPECT_FALSE(usedProxy) << c.name;
    size_t heads = 0;
    for (const auto& r : server.requests()) heads += (r.path == path && r.method == "HEAD");
    EXPECT_EQ(heads, c.requests) << c.name;
    EXPECT_TRUE(sink->performResults.empty() && sink->doneCodes.empty())
        << c.name << ": the probe never reports through the sink";
  }
}

// Unlike a ranged run, the probe follows the redirect itself and leaves the final link in url. The
// last request is thus the one to /file, which shows that the Cookie header went along. Members
// outside "headers" are not sent.
TEST_F(CurlClientTest, SizeProbeFollowsRedirectsAndSendsOnlyDocumentHeaders) {
  server.serveGenerated("/file", 1000);
  server.redirect("/go", server.url("/file"));
  auto sink = std::make_shared<MemorySink>();
  auto client = downloadClient(sink);
  std::string url = server.url("/go");
  int code = 0;
  bool usedProxy = false;
  const int64_t size = client->getFileSize(
      url, "", "", code, usedProxy, R"({"headers":{"Cookie":"a=1,b=2"},"other":{"X":"1"}})");
  EXPECT_EQ(size, 1000);
  EXPECT_EQ(code, 200);
  EXPECT_EQ(url, server.url("/file"));
  const auto& r = lastRequest();
  EXPECT_EQ(r.headers.at("Cookie"), "a=1;b=2");
  EXPECT_EQ(r.headers.count("X"), 0u);
}

TEST_F(CurlClientTest, SizeProbeEndsWhenStopped) {
  server.serveGenerated("/slow", 1000);
  FaultPlan stall;
  stall.stallBeforeHead = true;
  stall.stallFor = 20s;
  server.setFaults("/slow", stall);
  auto sink = std::make_shared<MemorySink>();
  auto client = downloadClient(sink);
  std::atomic<bool> ended{false};
  int code = 0;
  // A value no check here expects, so the 0 below must have been written by the probe.
  int64_t size = -2;
  std::thread probe([&] {
    std::string url = server.url("/slow");
    bool usedProxy = false;
    size = client->getFileSize(url, "", "", code, usedProxy, "");
    ended.store(true);
  });
  // The stop must find the probe under way, so the test waits until the server has seen its
  // request.
  ASSERT_TRUE(waitFor([&] { return !server.requests().empty(); }, 5s));
  const auto t0 = std::chrono::steady_clock::now();
  client->reset(false);
  ASSERT_TRUE(waitFor([&] { return ended.load(); }, 5s));
  probe.join();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
  EXPECT_EQ(size, 0);
  // 42 is libcurl's code for a transfer aborted by a callback. It marks a deliberate stop, which
  // unlike a timeout is not followed by a second try.
  EXPECT_EQ(code, 42);
  EXPECT_EQ(server.requests().size(), 1u) << "a stopped probe is not tried again";
}

// The receive rate as the server sees it: body bytes sent over time. A slow
// reader's socket reopens its window in large steps, so the server sends in
// bursts; the rate is taken between the starts of two bursts, points of the
// same phase. When the server sends evenly there are no bursts and the plain
// count over the window is exact.
double serverRate(const HttpServer& server, uint64_t from, uint64_t to) {
  using Clock = std::chrono::steady_clock;
  struct Point {
    Clock::time_point time;
    uint64_t bytes;
  };
  std::vector<Point> burstStarts;
  // The sample at which the byte count last changed. Below `from` it follows every sample instead,
  // so that quiet time before the window cannot pass for a gap between bursts.
  Point last{Clock::now(), server.bodyBytesSent()};
  Point first{};
  bool started = false;
  waitFor(
      [&] {
        const Point now{Clock::now(), server.bodyBytesSent()};
        if (now.bytes < from) {
          last = now;
          return false;
        }
        if (!started) {
          first = now;
          started = true;
        }
        if (now.bytes != last.bytes) {
          // Quiet for a while before this change: a new burst began. (Pieces
          // of one burst follow each other within milliseconds.)
          if (now.time - last.time >= std::chrono::milliseconds(150)) {
            // The point kept is the last change before the quiet, so its bytes leave out the new
            // burst. Every point is taken in the same way, and the distance between two of them
            // covers whole cycles.
            burstStarts.push_back({last.time, last.bytes});
          }
          last = now;
        }
        return now.bytes >= to;
      },
      std::chrono::seconds(30));
  // The last change and not the last sample, so idle time at the end does not lower the rate.
  const Point end = last;
  // Three points give at least two whole cycles. With points at 6, 8 and 10 MiB, one second apart,
  // the rate is (10 - 6) / 2 = 2 MiB per second.
  if (burstStarts.size() >= 3) {
    const auto& a = burstStarts.front();
    const auto& b = burstStarts.back();
    return static_cast<double>(b.bytes - a.bytes) /
           std::chrono::duration<double>(b.time - a.time).count();
  }
  return static_cast<double>(end.bytes - first.bytes) /
         std::chrono::duration<double>(end.time - first.time).count();
}

TEST_F(CurlClientTest, SpeedCapAskedByTheOwnerHoldsAtTheServer) {
  constexpr int64_t kCap = 2 << 20;
  constexpr uint64_t kSize = 14u << 20;
  // Served from memory: the server must not be the slow side on a busy machine.
  const std::string content = HttpServer::pattern(0, kSize);
  server.serve("/big", content);
  auto sink = std::make_shared<MemorySink>(kCap);
  auto client = downloadClient(sink);
  client->setUrl(server.url("/big"), true);
  JoiningThread run([&] { client->perform(); });

  // Loopback socket buffers first take about 4 MiB at full speed.
  const double rate = serverRate(server, 5u << 20, 13u << 20);
  // The tolerance of a tenth accepts 1.8 to 2.2 MiB per second.
  EXPECT_NEAR(rate, static_cast<double>(kCap), kCap * 0.10);
  RecordProperty("measured_rate", static_cast<int>(rate));
  run.join();
  EXPECT_EQ(client->getCode(), 200);
  // Compared inside EXPECT_TRUE so that a mismatch does not print two 14 MiB strings.
  EXPECT_TRUE(sink->body == content);
}

TEST_F(CurlClientTest, PauseResumeAndStopReachTheRunningTransfer) {
  server.serveGenerated("/slow", 4u << 20);
  FaultPlan slow;
  // 4 MiB at 256 KiB per second take 16 s, so the transfer is still running when it is paused,
  // resumed and stopped.
  slow.bytesPerSecond = 256 * 1024;
  server.setFaults("/slow", slow);
  auto sink = std::make_shared<MemorySink>();
  auto client = downloadClient(sink);
  EXPECT_FALSE(client->pause()) << "no transfer runs yet";
  client->setUrl(server.url("/slow"), true);
  JoiningThread run([&] { client->perform(); });

  // pause() returns false while no transfer runs, so the first bytes are awaited before it is
  // tried again.
  ASSERT_TRUE(waitFor([&] { return sink->received.load() > 0; }, 5s));
  EXPECT_TRUE(client->pause());
  ASSERT_TRUE(waitFor([&] { return client->getPauseCode() == 3003; }, 5s));
  // Read after the pause code has appeared, not right after pause(), because data may still arrive
  // until the pause takes effect.
  const uint64_t held = sink->received.load();
  EXPECT_FALSE(waitFor([&] { return sink->received.load() != held; }, 1500ms))
      << "a paused transfer delivers nothing";

  EXPECT_TRUE(client->resume());
  ASSERT_TRUE(waitFor([&] { return sink->received.load() > held; }, 5s));
  EXPECT_EQ(client->getPauseCode(), 0);

  // Stops the transfer from this thread; perform() then returns on the other one, and the join
  // makes the sink's vectors readable.
  client->reset(false);
  run.join();
  EXPECT_EQ(sink->doneCodes, std::vector<int>{300}) << "a stopped run records no result";
  EXPECT_FALSE(client->hasResult());
  // A body short of 4 MiB shows that the run was cut off and did not simply finish.
  EXPECT_LT(sink->received.load(), 4u << 20);
}

// Error 60 is libcurl's failed certificate check. The download client, the size probe and
// PerformTask are each tried, the first and last twice over, since a failure must not make the
// next attempt accept the certificate.
TEST_F(CurlClientTest, SelfSignedServerFailsWith60AndLaterTransfersStillVerify) {
  testkit::TempDir tmp;
  HttpServer tls(testkit::makeSelfSignedCert(tmp.path()));
  tls.serve("/f", "secret");

  auto sink = std::make_shared<MemorySink>();
  auto client = downloadClient(sink);
  client->setUrl(tls.url("/f"), false);
  for (int run = 0; run < 2; ++run) {
    client->perform();
    EXPECT_EQ(client->getCode(), 60) << "run " << run;
  }
  EXPECT_EQ(sink->body, "");

  std::string url = tls.url("/f");
  int code = 0;
  bool usedProxy = false;
  EXPECT_EQ(downloadClient(sink)->getFileSize(url, "", "", code, usedProxy, ""), 0);
  EXPECT_EQ(code, 60);

  auto task = std::make_shared<PerformTask>(1);
  for (int run = 0; run < 2; ++run) {
    EXPECT_EQ(task->request(tls.url("/f"), "", "", false), "");
    EXPECT_EQ(task->status, 60) << "run " << run;
  }
  // The certificate is refused during the handshake, before any HTTP request is sent, so no record
  // may carry a reply status.
  for (const auto& r : tls.requests()) EXPECT_EQ(r.status, 0) << "nothing was answered";
}

TEST_F(CurlClientTest, CaBundleIsTheProgramFoldersFileOnlyWhenPresent) {
  const std::string folder = CurlClientBaseImplement::programFolder();
  // On Linux /proc/self/exe links to the running program; canonical() resolves it, so the expected
  // folder does not depend on the working directory.
  EXPECT_EQ(folder, std::filesystem::canonical("/proc/self/exe").parent_path().string());
  // The test looks for the file itself and so holds whether or not a bundle lies beside the test
  // program.
  const bool present = std::filesystem::exists(folder + "/cacert.pem");
  EXPECT_EQ(CurlClientBaseImplement::caBundlePath(), present ? folder + "/cacert.pem" : "");
}

}  // namespace
