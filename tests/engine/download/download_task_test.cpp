// downloadFile with the audio or video flag end to end: the report sequence,
// several links, backup links, pause and resume, cancel, a process killed in
// the middle and started again, failures, HTTPS, and the post-processing
// that the flags ask for.
#include "download/download_task.h"

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/fetchengine.h"
#include "download/segment_plan.h"
#include "engine/engine_download_test.h"
#include "support/callback_recorder.h"
#include "support/failing_fs.h"
#include "support/http_server.h"
#include "support/media_fixtures.h"
#include "support/self_signed_cert.h"
#include "support/temp_dir.h"
#include "support/wait_for.h"
#include "record_bytes.h"
#include "shared_range.h"

namespace {

using testkit::isEvent;
using testkit::waitFor;

constexpr int kVideo = 2;
constexpr int kAudio = 1;
// Neither audio nor video: a multi-file download without post-processing
// (flag 2 with two files would join them).
constexpr int kPlain = 16;

class DownloadTaskTest : public testkit::EngineDownloadTest {
 protected:
  std::vector<CallbackEvent> eventsOf(int id, CallbackKind kind) {
    return recorder->events(kind, id);
  }

  // Waits for the done report or a failing begin report.
  bool waitForEnd(int id, std::chrono::milliseconds deadline = 60s) {
    return recorder->waitForEvent(testkit::isDownloadEnd(id, {200}), deadline).has_value();
  }

  // Body bytes the server sent for one path, over every answer.
  uint64_t sentFor(const std::string& path) const {
    uint64_t n = 0;
    for (const auto& r : server.requests()) n += r.path == path ? r.bytesSent : 0;
    return n;
  }

  // A generated body sent at most bytesPerSecond per connection, so a
  // download is still running when the test acts on it.
  void serveSlow(const std::string& path, uint64_t size, uint64_t bytesPerSecond) {
    server.serveGenerated(path, size);
    FaultPlan slow;
    slow.bytesPerSecond = bytesPerSecond;
    server.setFaults(path, slow);
  }
};

TEST_F(DownloadTaskTest, TwoLinksGiveTwoFilesWithTheBeginSequenceAndOneDone) {
  constexpr uint64_t kA = 2500000;
  constexpr uint64_t kB = 900000;
  server.serveGenerated("/a", kA);
  server.serveGenerated("/b", kB);
  const std::string a = dir.file("a.bin");
  const std::string b = dir.file("b.bin");
  const std::string links = server.url("/a") + ";" + server.url("/b");
  const std::string paths = a + ";" + b;
  const int id = downloadFile(links.c_str(), paths.c_str(), 1, kPlain, 720, "");
  ASSERT_GT(id, 0);
  const auto waiting = eventsOf(id, CallbackKind::DownloadOperateState);
  ASSERT_FALSE(waiting.empty());
  EXPECT_EQ(waiting[0].arg(0), 8);
  EXPECT_EQ(waiting[0].thread, std::this_thread::get_id()) << "queued on the caller's thread";

  ASSERT_TRUE(waitForEnd(id)) << recorder->dump();
  // The queueing and the start each report the task waiting; the start's
  // comes from its own thread, before the begin reports.
  const auto states = eventsOf(id, CallbackKind::DownloadOperateState);
  ASSERT_EQ(states.size(), 2u) << recorder->dump();
  EXPECT_EQ(states[1].arg(0), 8);
  EXPECT_NE(states[1].thread, std::this_thread::get_id());
  EXPECT_LT(states[1].seq, eventsOf(id, CallbackKind::DownloadBegin).at(0).seq);
  EXPECT_EQ(testkit::readFile(a), HttpServer::pattern(0, kA));
  EXPECT_EQ(testkit::readFile(b), HttpServer::pattern(0, kB));
  const auto begins = eventsOf(id, CallbackKind::DownloadBegin);
  ASSERT_EQ(begins.size(), 2u) << recorder->dump();
  EXPECT_EQ(begins[0].arg(0), 200);
  EXPECT_EQ(begins[0].arg(1), 0);
  EXPECT_EQ(begins[1].arg(0), 200);
  EXPECT_EQ(begins[1].arg(1), static_cast<int64_t>(kA + kB));
  EXPECT_EQ(doneCount(id), 1u);
  EXPECT_FALSE(fs::exists(a + ".new1")) << "record files go once the task is done";
  EXPECT_FALSE(fs::exists(b + ".new1"));
  for (const auto& e : eventsOf(id, CallbackKind::Downloading)) {
    if (e.arg(0) == -1) {
      EXPECT_EQ(e.arg(1), static_cast<int64_t>(kA + kB));
    }
  }
}

TEST_F(DownloadTaskTest, LinkListsThatCannotStartFailThroughTheBeginReport) {
  server.serve("/f", "x");
  server.redirect("/to-ftp", "ftp://127.0.0.1:9/x");
  struct Case {
    const char* name;
    std::string links;
    std::string paths;
    int code;
  };
  const std::vector<Case> cases = {
      {"more links than save paths", server.url("/f") + ";" + server.url("/f"), dir.file("one"),
       DownloadTask::kMissingSavePath},
      {"an empty link", "", dir.file("empty"), 3},
      {"a link that is not there", server.url("/none"), dir.file("none"), 404},
      // Only http and https, for the link and for every redirect.
      {"a file link", "file:///etc/passwd", dir.file("file-link"), 1},
      {"a redirect to ftp", server.url("/to-ftp"), dir.file("ftp-link"), 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int id = downloadFile(c.links.c_str(), c.paths.c_str(), 1, kVideo, 0, "");
    ASSERT_TRUE(waitForEnd(id, 30s)) << recorder->dump();
    const auto codes = beginCodes(id);
    ASSERT_FALSE(codes.empty());
    EXPECT_EQ(codes.back(), c.code);
    EXPECT_EQ(doneCount(id), 0u);
    EXPECT_FALSE(fs::exists(c.paths)) << "nothing is written for a failed start";
  }
}

TEST_F(DownloadTaskTest, UnusableTargetsFailAtOnceWithoutARequest) {
  server.serveGenerated("/f", 3000000);
  const std::string victim = dir.file("victim.txt");
  const std::string kUserData = "the user's own file";
  testkit::writeFile(victim, kUserData);
  const std::string linkedTarget = dir.file("linked.bin");
  fs::create_symlink(victim, linkedTarget);
  const std::string recordLinked = dir.file("record-linked.bin");
  fs::create_symlink(victim, recordLinked + ".new1");
  const std::string dangling = dir.file("dangling.bin");
  const std::string nowhere = dir.file("nowhere");
  fs::create_symlink(nowhere, dangling);
  const std::string readOnly = dir.file("read-only");
  fs::create_directory(readOnly);
  fs::permissions(readOnly, fs::perms::owner_read | fs::perms::owner_exec);
  struct Case {
    const char* name;
    std::string path;
    int code;
  };
  std::vector<Case> cases = {
      {"missing folder", dir.file("no-such-folder/f.bin"), 98},
      {"empty save path", "", 99},
      {"link at the target", linkedTarget, 98},
      {"link at the record file", recordLinked, 98},
      {"dangling link at the target", dangling, 98},
  };
  // root writes into a read-only folder anyway.
  if (::geteuid() != 0) cases.push_back({"read-only folder", readOnly + "/f.bin", 98});
  const auto cwdBefore = fs::current_path();
  fs::current_path(dir.file(""));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto start = std::chrono::steady_clock::now();
    const int id = downloadFile(server.url("/f").c_str(), c.path.c_str(), 1, kVideo, 0, "");
    ASSERT_TRUE(waitForEnd(id, 30s)) << recorder->dump();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s) << "fails at once";
    const auto codes = beginCodes(id);
    ASSERT_FALSE(codes.empty());
    EXPECT_EQ(codes.back(), c.code);
    EXPECT_EQ(doneCount(id), 0u);
  }
  EXPECT_TRUE(server.requests().empty()) << "no request for a target that cannot be written";
  EXPECT_FALSE(fs::exists(dir.file(".new1"))) << "an empty path leaves nothing behind";
  fs::current_path(cwdBefore);
  EXPECT_EQ(testkit::readFile(victim), kUserData);
  EXPECT_FALSE(fs::exists(nowhere));
  EXPECT_TRUE(fs::is_symlink(linkedTarget));
  EXPECT_FALSE(fs::exists(recordLinked)) << "the data file made for it is removed again";
  fs::permissions(readOnly, fs::perms::owner_all);
}

TEST_F(DownloadTaskTest, BackupLinksServeTheFirstFileOnly) {
  constexpr uint64_t kSize = 1500000;
  server.serveGenerated("/backup", kSize);
  server.serveGenerated("/second", kSize);
  const std::string links = "http://127.0.0.1:9/dead;" + server.url("/second");
  const std::string paths = dir.file("one.bin") + ";" + dir.file("two.bin");
  const std::string backups = server.url("/missing") + ";" + server.url("/backup");
  const int id = downloadFile(links.c_str(), paths.c_str(), 1, kPlain, 0, backups.c_str());
  ASSERT_TRUE(waitForEnd(id)) << recorder->dump();
  EXPECT_EQ(doneCount(id), 1u) << recorder->dump();
  EXPECT_EQ(testkit::readFile(dir.file("one.bin")), HttpServer::pattern(0, kSize));
  EXPECT_EQ(testkit::readFile(dir.file("two.bin")), HttpServer::pattern(0, kSize));
}

TEST_F(DownloadTaskTest, PauseThenResumeFetchesOnlyWhatIsMissing) {
  constexpr uint64_t kSize = 6000000;
  serveSlow("/movie", kSize, 1000000);
  const std::string target = dir.file("movie.bin");
  const int id = downloadFile(server.url("/movie").c_str(), target.c_str(), 1, kVideo, 0, "");
  ASSERT_TRUE(waitFor([&] { return server.bodyBytesSent() > 1500000; }, 30s));

  pauseDownload(id);
  const auto states = eventsOf(id, CallbackKind::DownloadOperateState);
  ASSERT_FALSE(states.empty());
  EXPECT_EQ(states.back().arg(0), 2) << "reported before pauseDownload returns";
  ASSERT_TRUE(waitFor([&] { return allAnswersEnded(); }, 10s)) << "connections stop";
  const uint64_t beforeResume = server.bodyBytesSent();
  EXPECT_LT(beforeResume, kSize);
  EXPECT_TRUE(fs::exists(target + ".new1"));
  const size_t requestsBefore = server.requests().size();

  goonDownload(id);
  ASSERT_TRUE(waitForEnd(id)) << recorder->dump();
  EXPECT_EQ(doneCount(id), 1u);
  EXPECT_EQ(testkit::readFile(target), HttpServer::pattern(0, kSize));
  const uint64_t refetched = server.bodyBytesSent() - kSize;
  std::cout << "bytes fetched twice after pause: " << refetched << "\n";
  EXPECT_LT(refetched, 512u * 1024u) << "only what was in flight at the pause";
  // The resumed segments continue inside their ranges, not at their starts.
  const auto all = server.requests();
  bool continued = false;
  for (size_t i = requestsBefore; i < all.size(); ++i) {
    if (all[i].method != "GET" || all[i].range.rfind("bytes=", 0) != 0) continue;
    const uint64_t from = std::stoull(all[i].range.substr(6));
    continued = continued || (from != 0 && from != 2000000 && from != 4000000);
  }
  EXPECT_TRUE(continued);
}

// A task whose published children a test can count from any thread.
class CountedTask : public DownloadTask {
 public:
  using DownloadTask::DownloadTask;
  size_t published() {
    common::helper::xscoped_lock lock(childrenMutex);
    return children.size();
  }
};

TEST_F(DownloadTaskTest, ChildrenArePublishedOnlyOncePrepared) {
  // Progress and segment reports read the published children's records; a
  // child still being prepared (probing, building its records) must not be
  // among them, on a first start as on a resume that replaces children.
  std::shared_ptr<CountedTask> task;
  std::atomic<int> seenWhileProbing{-1};
  server.handle("/f", [&](const testkit::RequestRecord& r) {
    if (r.method == "HEAD") seenWhileProbing.store(static_cast<int>(task->published()));
    testkit::Reply reply;
    reply.body = "body";
    return reply;
  });
  task = std::make_shared<CountedTask>(5, kVideo, 0, server.url("/f"), dir.file("f.bin"), "",
                                       true);
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run == 0 ? "first start" : "a start that replaces the children");
    seenWhileProbing.store(-1);
    // Without a run slot the task prepares its children and stops there.
    task->start();
    EXPECT_EQ(seenWhileProbing.load(), 0);
    EXPECT_EQ(task->published(), 1u);
    task->resume();
  }
}

TEST_F(DownloadTaskTest, CancelStopsEveryConnectionAndNothingIsDone) {
  constexpr uint64_t kSize = 6000000;
  serveSlow("/c", kSize, 500000);
  const std::string target = dir.file("c.bin");
  const int id = downloadFile(server.url("/c").c_str(), target.c_str(), 1, kVideo, 0, "");
  ASSERT_TRUE(waitFor([&] { return server.bodyBytesSent() > 300000; }, 30s));
  cancelDownoad(id);
  size_t cancelled = 0;
  for (const auto& e : eventsOf(id, CallbackKind::DownloadOperateState)) {
    cancelled += e.arg(0) == 4 ? 1 : 0;
  }
  EXPECT_EQ(cancelled, 2u) << "the task's own report and the manager's";
  ASSERT_TRUE(waitFor([&] { return allAnswersEnded(); }, 10s));
  const uint64_t sent = server.bodyBytesSent();
  EXPECT_FALSE(waitFor([&] { return server.bodyBytesSent() > sent; }, 3s)) << "no new request";
  EXPECT_EQ(doneCount(id), 0u);
}

TEST_F(DownloadTaskTest, EightAttemptsWithoutDataFailTheDownload) {
  server.serveGenerated("/err", 100000);
  FaultPlan failing;
  failing.noAcceptRanges = true;  // one segment
  failing.statuses = std::vector<int>(30, 500);
  failing.statuses[0] = 0;  // the probe is answered
  server.setFaults("/err", failing);
  const std::string target = dir.file("err.bin");
  const int id = downloadFile(server.url("/err").c_str(), target.c_str(), 1, kVideo, 0, "");
  ASSERT_TRUE(waitForEnd(id, 60s)) << recorder->dump();
  EXPECT_EQ(beginCodes(id).back(), 500);
  EXPECT_EQ(doneCount(id), 0u);
  size_t attempts = 0;
  for (const auto& r : server.requests()) attempts += r.method == "GET" ? 1 : 0;
  EXPECT_EQ(attempts, 8u);
  // No error page as the file, and no file without a record to resume from.
  EXPECT_FALSE(fs::exists(target));
}

// A failure ends the run before it is said: a start asked for on hearing
// it (the engine's thread still in the report) is queued and runs, and
// ends again, instead of finding the failed run still holding its slot.
TEST_F(DownloadTaskTest, AStartAskedForOnHearingOfTheFailureRunsAndEndsAgain) {
  server.serveGenerated("/gone", 1000);
  FaultPlan gone;
  gone.statuses = std::vector<int>(4000, 404);
  server.setFaults("/gone", gone);
  // The one download of the test: its engine thread stays in its failure
  // report until the start was asked for.
  recorder->closeGate([](const CallbackEvent& e) {
    return e.kind == CallbackKind::DownloadBegin && e.arg(0) == 404;
  });
  const int id =
      downloadFile(server.url("/gone").c_str(), dir.file("gone.bin").c_str(), 1, kPlain, 0, "");
  const bool said =
      recorder->waitForEvent(testkit::isEvent(CallbackKind::DownloadBegin, id, 404), 30s)
          .has_value();
  goonDownload(id);
  recorder->openGate();
  ASSERT_TRUE(said) << recorder->dump();
  EXPECT_TRUE(recorder->waitFor(
      [&](const CallbackRecorder::Events& all) {
        return std::count_if(all.begin(), all.end(), testkit::isEvent(CallbackKind::DownloadBegin,
                                                                      id, 404)) == 2;
      },
      30s))
      << "the start asked for never ran\n"
      << recorder->dump();
}

TEST_F(DownloadTaskTest, HttpsDownloadsVerifyTheServer) {
  // This test's own certificate, trusted for every test of this program.
  const auto trusted = testkit::trustedBesideProgram();

  constexpr uint64_t kSize = 2000000;
  HttpServer tls(trusted);
  tls.serveGenerated("/s", kSize);
  const std::string good = dir.file("tls.bin");
  const int ok = downloadFile(tls.url("/s").c_str(), good.c_str(), 1, kVideo, 0, "");
  ASSERT_TRUE(waitForEnd(ok)) << recorder->dump();
  EXPECT_EQ(doneCount(ok), 1u);
  EXPECT_EQ(testkit::readFile(good), HttpServer::pattern(0, kSize));

  testkit::TempDir other;
  HttpServer stranger(testkit::makeSelfSignedCert(other.path()));
  stranger.serveGenerated("/s", kSize);
  const std::string bad = dir.file("stranger.bin");
  const int refused = downloadFile(stranger.url("/s").c_str(), bad.c_str(), 1, kVideo, 0, "");
  ASSERT_TRUE(waitForEnd(refused)) << recorder->dump();
  EXPECT_EQ(beginCodes(refused).back(), 60) << "a certificate failure stays a failure";
  EXPECT_EQ(stranger.bodyBytesSent(), 0u);
}

// A save folder removed while the data still arrives: the file that was
// written is not at its path, and that is a write failure, never a done.
TEST_F(DownloadTaskTest, ASaveFolderRemovedMidDownloadIsAWriteFailure) {
  constexpr uint64_t kHeld = 64 * 1024;
  struct Case {
    const char* name;
    int flags;
    uint64_t size;
    size_t connections;  // answers held before the folder goes
  };
  const std::vector<Case> cases = {
      {"single connection", 0, 1000000, 1},
      {"segmented", kVideo, 3000000, 3},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpServer held;
    held.serveGenerated("/f", c.size);
    FaultPlan faults;
    faults.holdAfter = kHeld;
    held.setFaults("/f", faults);
    const std::string folder = dir.file("folder" + std::to_string(n++));
    fs::create_directories(folder);
    const std::string target = folder + "/file.bin";
    const int id = downloadFile(held.url("/f").c_str(), target.c_str(), 1, c.flags, 0, "");
    ASSERT_TRUE(waitFor(
        [&] {
          size_t waiting = 0;
          for (const auto& r : getRequests(held, "/f")) waiting += r.bytesSent == kHeld ? 1 : 0;
          return waiting == c.connections;
        },
        30s));
    fs::remove_all(folder);
    held.releaseHeld();
    ASSERT_TRUE(waitForEnd(id)) << recorder->dump();
    EXPECT_EQ(doneCount(id), 0u) << recorder->dump();
    ASSERT_FALSE(beginCodes(id).empty());
    EXPECT_EQ(beginCodes(id).back(), 23) << recorder->dump();
    EXPECT_FALSE(fs::exists(folder));
  }
}

// A file name may take all 255 bytes; the names of the files kept beside it
// while it downloads must then fit too.
TEST_F(DownloadTaskTest, LongFileNamesDownload) {
  constexpr uint64_t kSize = 3000000;
  server.serveGenerated("/long", kSize);
  FaultPlan validated;
  validated.etag = "\"v1\"";
  server.setFaults("/long", validated);
  struct Case {
    size_t nameBytes;
    int flags;
  };
  const std::vector<Case> cases = {{245, kVideo}, {251, kVideo}, {255, kVideo}, {255, 0}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.nameBytes) + " bytes, flags " + std::to_string(c.flags));
    const std::string folder = dir.file("long" + std::to_string(n++));
    fs::create_directories(folder);
    const std::string name = std::string(c.nameBytes - 4, 'n') + ".bin";
    const std::string target = folder + "/" + name;
    const int id = downloadFile(server.url("/long").c_str(), target.c_str(), 1, c.flags, 0, "");
    ASSERT_TRUE(waitForEnd(id)) << recorder->dump();
    EXPECT_EQ(doneCount(id), 1u) << recorder->dump();
    EXPECT_TRUE(testkit::readFile(target) == HttpServer::pattern(0, kSize));
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(folder)) {
      left.push_back(entry.path().filename().string());
    }
    EXPECT_EQ(left, std::vector<std::string>{name}) << "working files go once it is done";
  }
}

// A separate process downloads and is killed at a random moment, then a new
// process finishes the download from the record file.
pid_t startDriver(const std::string& url, const std::string& target) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::execl(DOWNLOAD_DRIVER, DOWNLOAD_DRIVER, url.c_str(), target.c_str(), "high",
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  return pid;
}

int waitExit(pid_t pid) {
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Serves path normally again and lets a new process finish the download
// of target: the whole file, and no records left. Returns the body bytes
// the restart fetched.
uint64_t restartToTheEnd(HttpServer& server, const std::string& path, const std::string& target,
                         uint64_t size) {
  const uint64_t before = server.bodyBytesSent();
  server.setFaults(path, FaultPlan{});
  const pid_t second = startDriver(server.url(path), target);
  EXPECT_GT(second, 0);
  EXPECT_EQ(waitExit(second), 0);
  EXPECT_EQ(testkit::readFile(target), HttpServer::pattern(0, size));
  EXPECT_FALSE(fs::exists(target + ".new1"));
  std::cout << "bytes fetched twice after the kill: " << server.bodyBytesSent() - size << "\n";
  return server.bodyBytesSent() - before;
}

TEST_F(DownloadTaskTest, KilledProcessResumesFromTheRecordFile) {
  constexpr uint64_t kSize = 16 * 1000 * 1000;  // three segments
  serveSlow("/big", kSize, 2000000);
  const std::string target = dir.file("big.bin");

  const pid_t first = startDriver(server.url("/big"), target);
  ASSERT_GT(first, 0);
  ASSERT_TRUE(waitFor([&] { return server.bodyBytesSent() > 4000000; }, 60s));
  ASSERT_EQ(::kill(first, SIGKILL), 0);
  EXPECT_EQ(waitExit(first), 128 + SIGKILL);
  ASSERT_TRUE(waitFor([&] { return allAnswersEnded(); }, 10s));
  ASSERT_TRUE(fs::exists(target + ".new1"));
  const uint64_t beforeRestart = server.bodyBytesSent();
  ASSERT_LT(beforeRestart, kSize);

  restartToTheEnd(server, "/big", target, kSize);
  EXPECT_LT(server.bodyBytesSent() - kSize, 1024u * 1024u)
      << "the restart continues where the records end";
}

TEST_F(DownloadTaskTest, KilledWhileARangeIsSharedResumesFromTheRecordFile) {
  // The first connection, once done, shares a held segment with a piece of
  // its own; the process dies then.
  constexpr uint64_t kSize = 6000000;  // three segments of two million bytes
  constexpr uint64_t kHeld = 64 * 1024;
  server.serveGenerated("/shared", kSize);
  server.setFaults("/shared", firstSegmentThenHeld(kHeld, 2000000));
  const std::string target = dir.file("shared.bin");

  const pid_t first = startDriver(server.url("/shared"), target);
  ASSERT_GT(first, 0);
  ASSERT_TRUE(waitFor(
      [&] {
        // A piece: a range that begins at none of the three segments'
        // starts and past the first segment, held like the segments.
        for (const auto& r : getRequests(server)) {
          const int64_t first = rangeFirst(r);
          if (first > 2000000 && first != 4000000 && r.bytesSent == kHeld) return true;
        }
        return false;
      },
      60s))
      << "no piece of a held segment was asked for";
  // The piece's own record, after the segments' at the first piece slot,
  // claims what the piece wrote.
  constexpr size_t kPieceSlot = 4 + 32 * SegmentPlan::kMaxSegments;
  const auto records = [&] { return testkit::readFile(target + ".new1"); };
  ASSERT_TRUE(waitFor(
      [&] {
        const std::string r = records();
        return r.size() >= kPieceSlot + 32 && leAt(r, kPieceSlot + 24, 8) == kHeld;
      },
      30s))
      << "the piece's record never claimed its bytes";
  ASSERT_EQ(::kill(first, SIGKILL), 0);
  EXPECT_EQ(waitExit(first), 128 + SIGKILL);
  // The record file begins with the three segments' records, in the layout
  // every version reads; the piece's record follows at its slot.
  const std::string left = records();
  ASSERT_GE(left.size(), kPieceSlot + 32);
  auto plan = planFor(static_cast<int64_t>(kSize), 3);
  EXPECT_EQ(leAt(left, 0, 4), 3u);
  for (size_t i = 0; i < plan.size(); ++i) {
    // idx, reserved, start and stop as planned; writed as far as it got.
    EXPECT_EQ(left.substr(4 + 32 * i, 24), recordFileBytes(0, {plan[i]}).substr(4, 24)) << i;
  }
  const int64_t pieceFirst = static_cast<int64_t>(leAt(left, kPieceSlot + 8, 8));
  EXPECT_EQ(leAt(left, kPieceSlot, 4), static_cast<uint64_t>(SegmentPlan::kMaxSegments));
  EXPECT_GT(pieceFirst, 2000000);
  server.releaseHeld();
  ASSERT_TRUE(waitFor([&] { return allAnswersEnded(); }, 10s));
  const size_t earlier = getRequests(server).size();

  // The records were trusted: only what they did not claim came again, not
  // the first segment and not the piece's bytes.
  EXPECT_LT(restartToTheEnd(server, "/shared", target, kSize), kSize - 2000000 + 256u * 1024u);
  EXPECT_LT(server.bodyBytesSent() - kSize, 1024u * 1024u);
  const auto requests = getRequests(server);
  for (size_t i = earlier; i < requests.size(); ++i) {
    if (requests[i].range.empty()) continue;
    const int64_t from = rangeFirst(requests[i]);
    const int64_t to = from + static_cast<int64_t>(requests[i].bytesSent);
    EXPECT_TRUE(to <= pieceFirst || from >= pieceFirst + static_cast<int64_t>(kHeld))
        << requests[i].range << " fetched again what the piece had written";
  }
}

// --- post-processing -------------------------------------------------------

struct PostCase {
  const char* name;
  int flags;
  std::vector<testkit::MediaFixture> inputs;
  std::vector<std::string> names;  // save names, one per input
  bool done;                       // false: the failure report 3013
  std::string resultCodec;         // audio codec at the first path afterwards; "" = unchanged
  bool secondRemoved;
};

TEST_F(DownloadTaskTest, FlagsAskForConversionOrJoin) {
  using testkit::MediaFixture;
  const std::vector<PostCase> cases = {
      {"audio converted to MP3", kAudio, {MediaFixture::AacM4a5}, {"song.mp3"}, true, "mp3", false},
      {"M4A is kept as it is", kAudio, {MediaFixture::AacM4a5}, {"song.M4A"}, true, "", false},
      {"video and audio joined", kVideo, {MediaFixture::H264Mp4, MediaFixture::AacM4a5},
       {"clip.mp4", "clip.m4a"}, true, "aac", true},
      {"one video file is left alone", kVideo, {MediaFixture::H264Mp4}, {"solo.mp4"}, true, "",
       false},
      {"a conversion that fails", kAudio, {MediaFixture::Text}, {"notes.mp3"}, false, "", false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string links;
    std::string paths;
    std::vector<std::string> bodies;
    for (size_t i = 0; i < c.inputs.size(); ++i) {
      const std::string path = "/m" + std::to_string(n) + "_" + std::to_string(i);
      bodies.push_back(testkit::readFile(testkit::mediaFixture(c.inputs[i])));
      server.serve(path, bodies.back());
      const std::string folder = dir.file("p" + std::to_string(n));
      fs::create_directories(folder);
      links += (i ? ";" : "") + server.url(path);
      paths += (i ? ";" : "") + folder + "/" + c.names[i];
    }
    ++n;
    const int id = downloadFile(links.c_str(), paths.c_str(), 1, c.flags, 128, "");
    ASSERT_TRUE(waitForEnd(id)) << recorder->dump();
    // Nothing else arrives after the end.
    EXPECT_FALSE(waitFor([&] { return doneCount(id) > (c.done ? 1u : 0u); }, 300ms));
    const auto first = paths.substr(0, paths.find(';'));
    if (c.done) {
      EXPECT_EQ(doneCount(id), 1u) << recorder->dump();
      EXPECT_EQ(beginCodes(id).back(), 200);
    } else {
      EXPECT_EQ(doneCount(id), 0u) << recorder->dump();
      EXPECT_EQ(beginCodes(id).back(), 3013);
      EXPECT_EQ(testkit::readFile(first), bodies[0]) << "the download is kept";
    }
    if (c.resultCodec.empty()) {
      if (c.done) {
        EXPECT_EQ(testkit::readFile(first), bodies[0]);
      }
    } else {
      const auto probe = testkit::probeMedia(first);
      ASSERT_TRUE(probe.opened);
      ASSERT_NE(probe.first("audio"), nullptr);
      EXPECT_EQ(probe.first("audio")->codec, c.resultCodec);
      if (c.inputs.size() == 2) {
        EXPECT_NE(probe.first("video"), nullptr);
      }
    }
    if (c.inputs.size() == 2) {
      const auto second = paths.substr(paths.find(';') + 1);
      EXPECT_EQ(fs::exists(second), !c.secondRemoved);
    }
  }
}

// A cancel while the conversion runs is the download's one end: the
// conversion stops, and no done follows the cancel's report.
TEST_F(DownloadTaskTest, ACancelWhileTheConversionRunsIsItsOneEnd) {
  using testkit::MediaFixture;
  server.serve("/song", testkit::readFile(testkit::mediaFixture(MediaFixture::AacM4a5)));
  const std::string target = dir.file("song.mp3");
  recorder->closeGate([](const CallbackEvent& e) { return e.kind == CallbackKind::ConvertProgress; });
  const int id = downloadFile(server.url("/song").c_str(), target.c_str(), 1, kAudio, 128, "");
  const bool converting =
      recorder->waitForEvent(testkit::isEvent(CallbackKind::ConvertProgress, id), 60s).has_value();
  auto working = [&] {
    for (const auto& name : testkit::entriesUnder(dir.path())) {
      if (name.rfind("song.mp3.conv-", 0) == 0) return true;
    }
    return false;
  };
  const bool made = working();
  cancelDownoad(id);
  recorder->openGate();
  ASSERT_TRUE(converting) << recorder->dump();
  ASSERT_TRUE(made) << "no working file of the conversion while it ran";
  // The conversion is over once its working file is gone (removed, or
  // renamed onto the download); a done would follow at once.
  ASSERT_TRUE(waitFor([&] { return !working(); }, 60s));
  EXPECT_FALSE(waitFor([&] { return doneCount(id) > 0; }, 500ms)) << recorder->dump();
  EXPECT_EQ(recorder->count(testkit::isEvent(CallbackKind::DownloadOperateState, id, 4)), 2u)
      << "the task's own report and the manager's\n"
      << recorder->dump();
}

// A conversion whose writes the disk refuses (a failing disk, a full one)
// fails with the write failure, not as a conversion that could not be made;
// the downloaded file stays as it came.
class RefusedConversionTest : public DownloadTaskTest,
                              public ::testing::WithParamInterface<const char*> {};

TEST_P(RefusedConversionTest, FailsWithAWriteFailureAndKeepsTheDownload) {
  testkit::FailingFs disk({std::string("write:song.mp3.conv-*:") + GetParam()});
  if (!disk.problem().empty()) GTEST_SKIP() << disk.problem();
  const std::string body = testkit::readFile(testkit::mediaFixture(testkit::MediaFixture::AacM4a5));
  server.serve("/song", body);
  const std::string target = disk.file("song.mp3");
  const int id = downloadFile(server.url("/song").c_str(), target.c_str(), 1, kAudio, 128, "");
  ASSERT_TRUE(waitForEnd(id)) << recorder->dump();
  EXPECT_EQ(doneCount(id), 0u) << recorder->dump();
  EXPECT_EQ(beginCodes(id).back(), CURLE_WRITE_ERROR) << recorder->dump();
  EXPECT_TRUE(disk.refused("write")) << "no write of the conversion was refused";
  EXPECT_EQ(testkit::readFile(target), body) << "the download is kept";
}

INSTANTIATE_TEST_SUITE_P(Disks, RefusedConversionTest, ::testing::Values("EIO", "ENOSPC"),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
