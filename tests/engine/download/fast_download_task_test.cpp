// Plain single-file downloads (downloadFile with flags 0) end to end: the
// file on disk, the report sequence the application relies on, failures
// that leave nothing behind, internal downloads, redirects, the type tag
// and the proxy setting.
#include "download/fast_download_task.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <csignal>

#include <chrono>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/fetchengine.h"
#include "engine/engine_download_test.h"
#include "support/callback_recorder.h"
#include "support/http_server.h"
#include "support/temp_dir.h"
#include "support/wait_for.h"

namespace {

using testkit::isEvent;

// Tests here start a download, mostly through downloadFile, and use the id it returns to pick that
// download's events out of the shared recorder, since one recorder may hold the events of several
// downloads. A typical test sets up the local server's answers first, starts the download, waits
// for its end and only then looks at the events and at the disk, because the reports arrive from
// other threads. The server, the recorder and the temporary folder come from the base class.
class FastDownloadTest : public testkit::EngineDownloadTest {
 protected:
  // Events about one id, in order.
  std::vector<CallbackEvent> eventsOf(int id) {
    std::vector<CallbackEvent> out;
    for (const auto& e : recorder->events()) {
      if (e.id == id) out.push_back(e);
    }
    return out;
  }

  // Waits for the report that ends a plain download: done, or a begin
  // report with a failure code.
  bool waitForEnd(int id) {
    return recorder
        ->waitForEvent(
            [id](const CallbackEvent& e) {
              // A begin report with 200 only says that data has started, so the wait goes on past
              // it. With the events begin 200 and then begin 18, it is the second that ends the
              // wait. A timeout gives false, so callers assert the result before they read any
              // events.
              return e.id == id && (e.kind == CallbackKind::DownloadDone ||
                                    (e.kind == CallbackKind::DownloadBegin && e.arg(0) != 200));
            },
            15s)
        .has_value();
  }

  size_t countOf(int id, CallbackKind kind) { return recorder->events(kind, id).size(); }
};

TEST_F(FastDownloadTest, DownloadsToDiskWithBeginProgressAndOneDone) {
  constexpr uint64_t kSize = 1536 * 1024;
  server.serveGenerated("/movie.bin", kSize);
  FaultPlan slow;
  // At 512 KiB per second the 1536 KiB take about three seconds, which leaves room for progress
  // reports a second apart. An unthrottled transfer over loopback could end before the first of
  // them.
  slow.bytesPerSecond = 512 * 1024;
  server.setFaults("/movie.bin", slow);
  const std::string path = dir.file("movie.bin");

  const int id = downloadFile(server.url("/movie.bin").c_str(), path.c_str(), 1, 0, 0, "");
  ASSERT_GT(id, 0);
  ASSERT_TRUE(recorder->waitForEvent(isEvent(CallbackKind::DownloadDone, id), 20s))
      << recorder->dump();
  EXPECT_EQ(testkit::readFile(path), HttpServer::pattern(0, kSize));

  const auto events = eventsOf(id);
  // One begin, at least one progress report and one done make three.
  ASSERT_GE(events.size(), 3u) << recorder->dump();
  EXPECT_EQ(events.front().kind, CallbackKind::DownloadBegin) << recorder->dump();
  EXPECT_EQ(events.front().arg(0), 200);
  EXPECT_GT(events.front().arg(1), 0) << "the begin report carries the bytes written so far";
  EXPECT_EQ(events.back().kind, CallbackKind::DownloadDone);
  EXPECT_EQ(events.back().arg(0), -1);
  EXPECT_EQ(countOf(id, CallbackKind::DownloadDone), 1u);
  EXPECT_EQ(countOf(id, CallbackKind::DownloadOperateState), 0u);

  const auto progress = recorder->events(CallbackKind::Downloading, id);
  ASSERT_GE(progress.size(), 1u);
  for (size_t i = 0; i < progress.size(); ++i) {
    const auto& p = progress[i];
    EXPECT_EQ(p.arg(0), -1);
    EXPECT_EQ(p.arg(1), p.arg(2)) << "task size and group size both carry the bytes written";
    EXPECT_GT(p.arg(3), 0);
    // The limit is inclusive, as a progress report may come when the last byte is already written.
    EXPECT_LE(p.arg(3), static_cast<int64_t>(kSize));
    EXPECT_GT(p.arg(4), 0) << "speed";
    if (i > 0) {
      // The check allows 100 ms below a full second for timer and scheduling jitter. The first
      // report has no predecessor, so the comparison starts with the second.
      EXPECT_GE(p.time - progress[i - 1].time, 900ms) << "about once a second";
    }
  }
  for (const auto& e : events) {
    EXPECT_NE(e.thread, std::this_thread::get_id()) << "reports come from engine threads";
  }
}

// One row of the failure table: what the server does, whether the target's folder exists, and the
// code the last begin report must carry. The plan is applied only when the path is not empty.
struct FailureCase {
  const char* name;
  const char* path;  // on the server; empty for a closed port
  FaultPlan plan;
  bool missingFolder;
  int code;
};

TEST_F(FastDownloadTest, FailuresReportTheirCodeAndLeaveNoFile) {
  server.serveGenerated("/data", 300000);
  // The path redirects to itself, so the transfer can end only when the limit on followed
  // redirects is reached.
  server.redirect("/loop", server.url("/loop"));
  std::string closedUrl;
  {
    // This server lives only inside the block while its link outlives it, which leaves the closed
    // port case with a link that has no server of this test behind it.
    HttpServer gone;
    closedUrl = gone.url("/data");
  }
  FaultPlan notFound;
  notFound.statuses = {404};
  FaultPlan drop;
  // The connection ends after 1000 of the 300000 bytes, so the client sees a body shorter than
  // announced.
  drop.dropAfter = 1000;
  const std::vector<FailureCase> cases = {
      {"404", "/data", notFound, false, 404},
      {"dropped connection", "/data", drop, false, 18},
      {"endless redirects", "/loop", {}, false, 47},
      {"closed port", "", {}, false, 7},
      {"target folder missing", "/data", {}, true, 98},
  };
  int n = 0;
  for (const auto& c : cases) {
    // The plan is set even when it is empty: /data still carries the drop plan of the second case
    // when the missing folder case comes, and that case must fail because of its target alone.
    if (*c.path) server.setFaults(c.path, c.plan);
    const std::string url = *c.path ? server.url(c.path) : closedUrl;
    // Each case gets a target of its own, out0 to out3, so a file left by one case could not
    // disturb the check of the next. The folder in the other branch is never created by the test.
    const std::string target =
        c.missingFolder ? dir.file("no-such-folder/out.bin") : dir.file("out" + std::to_string(n++));
    const int id = downloadFile(url.c_str(), target.c_str(), 0, 0, 0, "");
    ASSERT_TRUE(waitForEnd(id)) << c.name << "\n" << recorder->dump();
    // The failure is the last begin report. A connection that brought
    // data before it dropped may have reported its start (200) first, as
    // a progress report can come before the drop: only that may precede it.
    const auto begins = recorder->events(CallbackKind::DownloadBegin, id);
    ASSERT_GE(begins.size(), 1u) << c.name;
    ASSERT_LE(begins.size(), 2u) << c.name << "\n" << recorder->dump();
    EXPECT_EQ(begins.back().arg(0), c.code) << c.name;
    // The byte count of a failure is 0 even for the dropped connection, where some data did
    // arrive.
    EXPECT_EQ(begins.back().arg(1), 0) << c.name;
    if (begins.size() == 2) {
      EXPECT_EQ(begins.front().arg(0), 200) << c.name;
      EXPECT_EQ(c.plan.dropAfter, 1000) << c.name << ": only a dropped connection brought data";
    }
    EXPECT_EQ(countOf(id, CallbackKind::DownloadDone), 0u) << c.name;
    EXPECT_FALSE(fs::exists(target)) << c.name;
  }
  EXPECT_FALSE(fs::exists(dir.file("no-such-folder")));
}

TEST_F(FastDownloadTest, FailuresKeepWhatWasAtTheTargetAndLinksAreRefused) {
  server.serveGenerated("/data", 300000);
  FaultPlan notFound;
  // The path also gets real content below, so its 404 comes from this plan and not from an unknown
  // path.
  notFound.statuses = std::vector<int>(10, 404);
  server.setFaults("/missing", notFound);
  server.serveGenerated("/missing", 100);
  server.serveGenerated("/drop", 300000);
  FaultPlan drop;
  drop.dropAfter = 1000;
  server.setFaults("/drop", drop);
  const std::string victim = dir.file("victim.txt");
  const std::string kUserData = "the user's own file";
  testkit::writeFile(victim, kUserData);

  struct Case {
    const char* name;
    const char* path;
    // What lies at the target before the download: a regular file with the user's text, a link to
    // the victim file, or a link to a path that does not exist.
    enum { Existing, LinkToVictim, DanglingLink } target;
    int code;
  };
  // The second row shows which check wins: the server would answer 404, yet the expected code is
  // 98, the same as for a link with a good answer. With a regular file at the target, the server's
  // 404 is what gets reported.
  const std::vector<Case> cases = {
      {"404 over an existing file", "/missing", Case::Existing, 404},
      {"link to another file, 404", "/missing", Case::LinkToVictim, 98},
      {"link to another file, 200", "/data", Case::LinkToVictim, 98},
      {"dangling link", "/data", Case::DanglingLink, 98},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string target = dir.file("t" + std::to_string(n));
    const std::string dangling = dir.file("nowhere" + std::to_string(n++));
    if (c.target == Case::Existing) testkit::writeFile(target, kUserData);
    if (c.target == Case::LinkToVictim) fs::create_symlink(victim, target);
    if (c.target == Case::DanglingLink) fs::create_symlink(dangling, target);
    const int id = downloadFile(server.url(c.path).c_str(), target.c_str(), 0, 0, 0, "");
    ASSERT_TRUE(waitForEnd(id)) << recorder->dump();
    const auto begins = recorder->events(CallbackKind::DownloadBegin, id);
    // Exactly one begin report means that no start with 200 was announced before the failure.
    ASSERT_EQ(begins.size(), 1u) << recorder->dump();
    EXPECT_EQ(begins[0].arg(0), c.code);
    EXPECT_EQ(countOf(id, CallbackKind::DownloadDone), 0u);
    EXPECT_EQ(testkit::readFile(victim), kUserData) << "nothing is written through a link";
    EXPECT_FALSE(fs::exists(dangling)) << "nothing is created where a link points";
    if (c.target == Case::Existing) {
      EXPECT_EQ(testkit::readFile(target), kUserData);
    } else {
      // is_symlink looks at the link itself. fs::exists would follow it and give false for the
      // dangling one even when the link is still in place.
      EXPECT_TRUE(fs::is_symlink(target));
    }
  }

  // A transfer that breaks off after a good answer began replaces the old
  // content, but a file that was there before is never deleted.
  const std::string kept = dir.file("kept.bin");
  testkit::writeFile(kept, kUserData);
  const int id = downloadFile(server.url("/drop").c_str(), kept.c_str(), 0, 0, 0, "");
  ASSERT_TRUE(waitForEnd(id)) << recorder->dump();
  EXPECT_EQ(countOf(id, CallbackKind::DownloadDone), 0u);
  EXPECT_TRUE(fs::exists(kept));
}

TEST_F(FastDownloadTest, DataThatNeverReachesTheDiskIsAFailure) {
  // A body small enough to sit in the file's buffer until the close, and a
  // file size limit that makes that last write fail: the download is cut
  // off and must not be reported as done.
  server.serveGenerated("/small", 100);
  const std::string target = dir.file("small.bin");
  // By default a write past the file size limit raises this signal, which ends the process. Once
  // it is ignored, the write fails with an error that the download can report.
  std::signal(SIGXFSZ, SIG_IGN);
  rlimit before{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &before), 0);
  rlimit limited = before;
  // Ten bytes is less than the 100-byte body, so the file cannot be completed. Only the soft limit
  // is lowered; the hard one stays, so the old value can be set again without extra rights.
  limited.rlim_cur = 10;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
  const int id = downloadFile(server.url("/small").c_str(), target.c_str(), 0, 0, 0, "");
  const bool ended = waitForEnd(id);
  // The limit applies to the whole process, so it has to stay until the download has ended and go
  // before the assertion, which leaves the test on failure and would otherwise keep the limit for
  // later tests.
  setrlimit(RLIMIT_FSIZE, &before);
  ASSERT_TRUE(ended) << recorder->dump();
  EXPECT_EQ(countOf(id, CallbackKind::DownloadDone), 0u) << recorder->dump();
  const auto begins = recorder->events(CallbackKind::DownloadBegin, id);
  ASSERT_FALSE(begins.empty());
  EXPECT_EQ(begins.back().arg(0), 23) << "a write error";
  EXPECT_FALSE(fs::exists(target));
}

TEST_F(FastDownloadTest, InternalDownloadsReportNothingAndFollowRedirects) {
  server.serve("/real", "payload");
  server.redirect("/moved", server.url("/real"));
  server.redirect("/moved-twice", server.url("/moved"), 301);
  const std::string path = dir.file("internal.bin");

  // The link takes two hops, /moved-twice to /moved to /real. The file is read straight after
  // start() with no wait, so the transfer has to be over when start() returns.
  auto once = std::make_shared<FastDownloadTask>(-1, server.url("/moved-twice"), path, "");
  once->start();
  EXPECT_EQ(testkit::readFile(path), "payload") << "redirects are followed within one run";

  auto retry = std::make_shared<FastDownloadTask>(-1, server.url("/moved"), dir.file("r.bin"), "");
  EXPECT_EQ(retry->runWithRetry(3, true), 0);
  EXPECT_EQ(testkit::readFile(dir.file("r.bin")), "payload");

  auto failing = std::make_shared<FastDownloadTask>(-1, server.url("/none"), path, "");
  // The result is the code of the failure, where success gave 0 above. The first argument bounds
  // the attempts: with 2, the server's log must show two requests for /none.
  EXPECT_EQ(failing->runWithRetry(2, true), 404);
  size_t misses = 0;
  for (const auto& r : server.requests()) misses += r.path == "/none";
  EXPECT_EQ(misses, 2u);

  // This covers all three tasks, the failing one included: with the id -1 neither success nor
  // failure is reported.
  EXPECT_TRUE(recorder->events().empty()) << recorder->dump();
}

TEST_F(FastDownloadTest, RedirectedDownloadThroughTheExportCompletes) {
  server.serveGenerated("/real", 5000);
  server.redirect("/moved", server.url("/real"));
  const std::string path = dir.file("moved.bin");
  const int id = downloadFile(server.url("/moved").c_str(), path.c_str(), 0, 0, 0, "");
  ASSERT_TRUE(waitForEnd(id)) << recorder->dump();
  // waitForEnd also returns on a failure code, so the done count is what tells success from
  // failure.
  EXPECT_EQ(countOf(id, CallbackKind::DownloadDone), 1u) << recorder->dump();
  EXPECT_EQ(testkit::readFile(path), HttpServer::pattern(0, 5000));
}

// A listening socket that counts the connections made to it, for links of
// other protocols that must never be tried.
class CountingListener {
 public:
  // The port is left at 0, so the system picks a free one, and getsockname writes it back into
  // addr. The socket is non-blocking so that pending() can empty the queue without hanging.
  CountingListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      throw std::runtime_error("cannot listen");
    }
    port_ = ntohs(addr.sin_port);
  }
  ~CountingListener() { ::close(fd_); }
  int port() const { return port_; }
  // Connections waiting to be accepted (the test never accepts them).
  int pending() const {
    // The system completes connections to a listening socket before anyone accepts them, so an
    // attempt shows up here even if the client has since given up. Each accept takes one off the
    // queue, and the first failure, normally an empty queue, ends the count. A second call
    // therefore counts only newer connections.
    int n = 0;
    for (;;) {
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return n;
      ::close(c);
      ++n;
    }
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

TEST_F(FastDownloadTest, OnlyHttpAndHttpsAreUsedForLinksAndRedirects) {
  const std::string secret = dir.file("secret.txt");
  testkit::writeFile(secret, "private");
  CountingListener other;
  const std::string hostPort = "127.0.0.1:" + std::to_string(other.port());
  server.redirect("/to-file", "file://" + secret);
  server.redirect("/to-ftp", "ftp://" + hostPort + "/x");
  // The first six links name the other protocol directly. The last two begin with an HTTP request
  // to the test server and meet it only in the redirect, so the restriction has to hold on later
  // hops as well.
  const std::vector<std::pair<const char*, std::string>> links = {
      {"file", "file://" + secret},
      {"gopher", "gopher://" + hostPort + "/1hello"},
      {"dict", "dict://" + hostPort + "/d:word"},
      {"ftp", "ftp://" + hostPort + "/x"},
      {"telnet", "telnet://" + hostPort},
      {"smtp", "smtp://" + hostPort},
      {"redirect to a file", server.url("/to-file")},
      {"redirect to ftp", server.url("/to-ftp")},
  };
  int n = 0;
  for (const auto& [name, link] : links) {
    SCOPED_TRACE(name);
    const std::string target = dir.file("scheme" + std::to_string(n++));
    const int id = downloadFile(link.c_str(), target.c_str(), 0, 0, 0, "");
    ASSERT_TRUE(waitForEnd(id)) << recorder->dump();
    const auto begins = recorder->events(CallbackKind::DownloadBegin, id);
    ASSERT_EQ(begins.size(), 1u) << recorder->dump();
    EXPECT_EQ(begins[0].arg(0), 1) << "unsupported protocol";
    EXPECT_EQ(countOf(id, CallbackKind::DownloadDone), 0u);
    EXPECT_FALSE(fs::exists(target));
  }
  // Checked once after the loop, so it covers all the links that point at the listener, including
  // the FTP redirect.
  EXPECT_EQ(other.pending(), 0) << "no connection to the other protocols' host";
  EXPECT_EQ(testkit::readFile(secret), "private");
}

TEST_F(FastDownloadTest, TypeTagIsCutFromTheLinkAndSentAsHeaders) {
  server.serve("/pic", "img");
  // The tag follows a normal parameter, so the cut must take the joining "&" along and leave
  // "size=2". The JSON in the tag turns into the X-Test request header.
  const std::string link =
      server.url("/pic") + "?size=2&quorvextype={\"headers\":{\"X-Test\":\"yes\"}}";
  const std::string path = dir.file("pic");
  const int id = downloadFile(link.c_str(), path.c_str(), 0, 0, 0, "ignored");
  ASSERT_TRUE(recorder->waitForEvent(isEvent(CallbackKind::DownloadDone, id), 10s))
      << recorder->dump();
  const auto log = server.requests();
  // A single entry also shows that the link was not first tried with the tag still in it.
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].query, "size=2");
  EXPECT_EQ(log[0].headers.at("X-Test"), "yes");
  EXPECT_EQ(testkit::readFile(path), "img");
}

TEST_F(FastDownloadTest, ProxySettingTakesEffectOnTheNextTransfers) {
  server.serve("/f", "direct");
  // A second ordinary server plays the proxy. It serves the same path with another body, so the
  // content of the downloaded file tells which way the request went.
  HttpServer proxy;
  proxy.serve("/f", "via proxy");
  const std::string proxyHost = "127.0.0.1:" + std::to_string(proxy.port());

  // Every call needs a new name, so that the text returned comes from this transfer and not from
  // an earlier file.
  auto fetch = [&](const std::string& name) {
    const std::string path = dir.file(name);
    const int id = downloadFile(server.url("/f").c_str(), path.c_str(), 0, 0, 0, "");
    EXPECT_TRUE(recorder->waitForEvent(isEvent(CallbackKind::DownloadDone, id), 10s))
        << recorder->dump();
    return testkit::readFile(path);
  };

  setProxyServer(proxyHost.c_str(), "user:pw");
  EXPECT_EQ(fetch("a"), "via proxy");
  const auto seen = proxy.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, server.url("/f")) << "a proxy gets the absolute link";
  EXPECT_EQ(seen[0].headers.at("Proxy-Authorization"), "Basic dXNlcjpwdw==");

  // Empty strings switch the proxy off again. The next download must reach the server directly,
  // and the proxy's request count must stay at 1.
  setProxyServer("", "");
  EXPECT_EQ(fetch("b"), "direct");
  EXPECT_EQ(proxy.requests().size(), 1u);
}

TEST_F(FastDownloadTest, PlaylistAndManifestKindsFailCleanlyForNow) {
  const int id = downloadFile(server.url("/x").c_str(), dir.file("x").c_str(), 1, 4, 720, "");
  ASSERT_TRUE(waitForEnd(id)) << recorder->dump();
  const auto begin = recorder->events(CallbackKind::DownloadBegin, id);
  ASSERT_EQ(begin.size(), 1u);
  // Any code except 200 passes here. What the test holds fixed is that the failure arrives as a
  // single begin report, and from a thread other than the caller's.
  EXPECT_NE(begin[0].arg(0), 200);
  EXPECT_NE(begin[0].thread, std::this_thread::get_id());
}

}  // namespace
