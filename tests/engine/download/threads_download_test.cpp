// The segmented download against the loopback server: how the probed size
// becomes segments and a queue order, the record file byte for byte, when a
// record file is trusted, and servers that misbehave (ranges ignored or not
// offered, no length, dropped connections, errors, refused HEAD, 404,
// redirects) without a wrong byte in the file.
#include "download/threads_download.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/fetchengine.h"
#include "download/curl_client_download.h"
#include "record_bytes.h"
#include "segment_owner.h"
#include "shared_range.h"
#include "support/http_server.h"
#include "support/temp_dir.h"
#include "support/wait_for.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testkit::FaultPlan;
using testkit::HttpServer;
using testkit::waitFor;

constexpr int64_t kUnit = ThreadsDownload::SEGMENT_UNIT;

std::vector<int> queueOrder(const ThreadsDownload& child) {
  std::vector<int> order;
  for (const auto& r : child.recordQueue()) order.push_back(r->idx.load());
  return order;
}

class ThreadsDownloadTest : public ::testing::Test {
 protected:
  void SetUp() override { owner = std::make_shared<SegmentOwner>(); }
  void TearDown() override { terminationAll(); }

  std::vector<testkit::RequestRecord> gets(const std::string& path) const {
    return getRequests(server, path);
  }

  HttpServer server;
  testkit::TempDir dir;
  std::shared_ptr<SegmentOwner> owner;
};

struct PlanCase {
  const char* name;
  int64_t size;
  int mask;
  FaultPlan faults;
  int segments;
  int maxConnections;
  bool acceptRanges;
  bool whole;
  std::vector<int> order;  // queue order, when checked
};

FaultPlan lowerCase() {
  FaultPlan p;
  p.lowerCaseHeaders = true;
  return p;
}
FaultPlan noRanges() {
  FaultPlan p;
  p.noAcceptRanges = true;
  return p;
}
FaultPlan noLength() {
  FaultPlan p;
  p.noContentLength = true;
  return p;
}

TEST_F(ThreadsDownloadTest, SegmentPlanAndQueueOrderFollowTheProbedSize) {
  const std::vector<PlanCase> cases = {
      {"below the single-mode limit", 1000000, 0xffff, {}, 1, 3, false, true, {0}},
      {"one byte below the limit", 1449615, 0xffff, {}, 1, 3, false, true, {0}},
      {"at the limit keeps high speed", 1449616, 0xffff, {}, 3, 16, true, false, {}},
      {"at the limit with mask 1", 1449616, 1, {}, 3, 3, true, false, {}},
      {"just below 4 units", 4 * kUnit - 1, 0xffff, {}, 3, 16, true, false, {0, 1, 2}},
      {"4 units", 4 * kUnit, 0xffff, {}, 4, 16, true, false, {0, 2, 1, 3}},
      {"7 units", 7 * kUnit, 0xffff, {}, 7, 16, true, false, {0, 3, 6, 1, 4, 2, 5}},
      {"10 units, lower-case headers", 10 * kUnit, 0xffff, lowerCase(), 10, 16, true, false,
       {0, 4, 8, 1, 5, 9, 2, 6, 3, 7}},
      {"100 units", 100 * kUnit, 0xffff, {}, 100, 16, true, false, {}},
      {"320 units", 320 * kUnit, 0xffff, {}, 320, 16, true, false, {}},
      {"more than 320 units", 330 * kUnit + 5, 0xffff, {}, 320, 16, true, false, {}},
      {"no Accept-Ranges", 10 * kUnit, 0xffff, noRanges(), 1, 3, false, true, {0}},
      {"no length", 5000000, 0xffff, noLength(), 1, 3, false, true, {0}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = "/plan" + std::to_string(n++);
    server.serveGenerated(path, static_cast<uint64_t>(c.size));
    server.setFaults(path, c.faults);
    const std::string target = dir.file("plan" + std::to_string(n));
    auto child = owner->child(server.url(path), target, c.mask);
    int code = 0;
    const int64_t size = child->prepare(code);
    ASSERT_EQ(code, 200);
    EXPECT_EQ(size, c.faults.noContentLength ? -1 : c.size);
    EXPECT_EQ(child->getSegmentCount(), c.segments);
    EXPECT_EQ(child->connectionsMax(), c.maxConnections);
    EXPECT_EQ(child->getAcceptRanges(), c.acceptRanges);
    const auto& queue = child->recordQueue();
    ASSERT_EQ(static_cast<int>(queue.size()), c.segments);
    if (!c.order.empty()) {
      EXPECT_EQ(queueOrder(*child), c.order);
    }

    // Records in segment order: each the plan's, nothing written yet.
    std::vector<std::shared_ptr<ThreadDownloadRecord>> bySegment(queue.size());
    for (const auto& r : queue) bySegment[static_cast<size_t>(r->idx.load())] = r;
    if (c.whole) {
      EXPECT_TRUE(bySegment[0]->whole.load());
      EXPECT_EQ(bySegment[0]->start.load(), 0);
      EXPECT_EQ(bySegment[0]->stop.load(), size > 0 ? size - 1 : -1);
      EXPECT_FALSE(fs::exists(child->recordFilePath())) << "a whole-file plan keeps no records";
    } else {
      const auto plan = planFor(c.size, c.segments);
      for (size_t i = 0; i < plan.size(); ++i) {
        EXPECT_FALSE(bySegment[i]->whole.load());
        EXPECT_EQ(bySegment[i]->start.load(), plan[i].start) << i;
        EXPECT_EQ(bySegment[i]->stop.load(), plan[i].stop) << i;
      }
      EXPECT_EQ(writtenTable(testkit::readFile(child->recordFilePath()), c.segments),
                recordFileBytes(c.segments, plan));
    }
    for (const auto& r : gets(path)) ADD_FAILURE() << "the probe fetched a body: " << r.range;
  }
}

TEST_F(ThreadsDownloadTest, RecordFileKeepsItsLayoutWhileDownloading) {
  // The smallest file that gets segments: three of them.
  constexpr int64_t kSize = ThreadsDownload::SINGLE_MODE_LIMIT;
  server.serve("/tiny", HttpServer::pattern(0, kSize));
  const std::string target = dir.file("tiny.bin");
  auto child = owner->child(server.url("/tiny"), target);
  int code = 0;
  ASSERT_EQ(child->prepare(code), kSize);
  // Neighbouring segments share one byte; the last ends at size - 1.
  auto plan = planFor(kSize, 3);
  ASSERT_EQ(plan[0].stop, plan[1].start);
  ASSERT_EQ(plan[2].stop, kSize - 1);
  EXPECT_EQ(writtenTable(testkit::readFile(target + ".new1"), 3), recordFileBytes(3, plan));

  child->start();
  ASSERT_TRUE(owner->waitEnd()) << "errors: " << owner->errors().size();
  EXPECT_EQ(testkit::readFile(target), HttpServer::pattern(0, kSize));
  for (auto& r : plan) r.writed = r.stop - r.start + 1;
  const std::string records = testkit::readFile(target + ".new1");
  EXPECT_EQ(writtenTable(records, 3), recordFileBytes(3, plan));
  // The closing sync covered every byte, and the synced table says so.
  EXPECT_EQ(syncedTable(records, 3), recordFileBytes(3, plan));
  EXPECT_EQ(owner->fileEnds(), 1u);
  for (const auto& r : gets("/tiny")) EXPECT_EQ(r.status, 206) << r.range;

  child->removeRecordFile();
  EXPECT_FALSE(fs::exists(target + ".new1"));
  EXPECT_TRUE(fs::exists(target));
}

// A record file left by an interrupted download, and the data file beside
// it; whether the next download trusts them decides what it fetches.
struct ResumeCase {
  const char* name;
  int32_t count;                 // records in the file
  int64_t plannedSize;           // size the records were planned for
  std::vector<int64_t> writed;   // per segment
  std::optional<int64_t> dataLength;  // data file length; none = no data file
  bool trusted;
};

TEST_F(ThreadsDownloadTest, ResumeTrustsARecordFileOnlyWhenItFits) {
  constexpr int64_t kSize = 1500000;  // three segments: 0-500000, 500000-1000000, 1000000-1499999
  const std::vector<ResumeCase> cases = {
      {"records that fit", 3, kSize, {500001, 100000, 0}, 600000, true},
      {"data file shorter than claimed", 3, kSize, {500001, 100000, 0}, 550000, false},
      {"writed beyond its segment", 3, kSize, {500001, 600000, 0}, kSize, false},
      {"planned for another size", 3, kSize + 3, {500001, 100000, 0}, kSize, false},
      {"another segment count", 4, kSize, {375000, 0, 0, 0}, kSize, false},
      {"no data file", 3, kSize, {500001, 100000, 0}, std::nullopt, false},
  };
  const std::string content = HttpServer::pattern(0, kSize);
  server.serve("/r", content);
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string target = dir.file("r" + std::to_string(n++));
    auto plan = planFor(c.plannedSize, c.count);
    for (size_t i = 0; i < plan.size(); ++i) plan[i].writed = c.writed[i];
    testkit::writeFile(target + ".new1", recordFileBytes(c.count, plan));
    if (c.dataLength) {
      // What the records claim holds the right bytes; the rest is junk the
      // download must replace (and a fresh start must cut away).
      std::string data(static_cast<size_t>(kSize) + 5000, 'x');
      for (const auto& r : plan) {
        const auto from = static_cast<size_t>(r.start);
        const auto len = std::min<size_t>(static_cast<size_t>(r.writed), content.size() - from);
        data.replace(from, len, content.substr(from, len));
      }
      data.resize(static_cast<size_t>(*c.dataLength));
      testkit::writeFile(target, data);
    }

    const uint64_t before = server.bodyBytesSent();
    auto child = owner->child(server.url("/r"), target);
    int code = 0;
    ASSERT_EQ(child->prepare(code), kSize);
    child->start();
    ASSERT_TRUE(owner->waitEnd());
    owner = std::make_shared<SegmentOwner>();
    EXPECT_EQ(testkit::readFile(target), content);
    const uint64_t fetched = server.bodyBytesSent() - before;
    if (c.trusted) {
      // Segment 0 is skipped, 1 continues at 600000 up to the start of 2
      // (whose first byte is its own), 2 starts at its start.
      EXPECT_EQ(fetched, (1000000u - 600000u) + (1499999u - 1000000u + 1u));
    } else {
      EXPECT_GE(fetched, static_cast<uint64_t>(kSize));
    }
  }
}

struct BadServerCase {
  const char* name;
  FaultPlan faults;
  bool rangedGets;  // every GET carries a Range
};

TEST_F(ThreadsDownloadTest, MisbehavingServersStillGiveTheRightFile) {
  constexpr uint64_t kSize = 3000000;
  auto plan = [](auto change) {
    FaultPlan p;
    change(p);
    return p;
  };
  const std::vector<BadServerCase> cases = {
      {"ranges ignored", plan([](FaultPlan& p) { p.ignoreRange = true; }), false},
      {"no Accept-Ranges", plan([](FaultPlan& p) { p.noAcceptRanges = true; }), false},
      {"no length", plan([](FaultPlan& p) { p.noContentLength = true; }), false},
      {"lower-case headers", plan([](FaultPlan& p) { p.lowerCaseHeaders = true; }), true},
      {"connections dropped mid-segment", plan([](FaultPlan& p) {
         p.dropAfter = 200000;
         p.times = 5;
       }), true},
      {"500s then success", plan([](FaultPlan& p) { p.statuses = {0, 500, 500, 503}; }), true},
      {"HEAD refused", plan([](FaultPlan& p) { p.headStatus = 405; }), true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = "/bad" + std::to_string(n);
    const std::string target = dir.file("bad" + std::to_string(n++));
    server.serveGenerated(path, kSize);
    server.setFaults(path, c.faults);
    // Junk longer than the file: nothing of it may survive.
    testkit::writeFile(target, std::string(kSize + 777, 'j'));
    auto child = owner->child(server.url(path), target);
    int code = 0;
    const int64_t size = child->prepare(code);
    ASSERT_EQ(code, 200);
    child->start();
    ASSERT_TRUE(owner->waitEnd(60s)) << "errors: " << owner->errors().size();
    owner = std::make_shared<SegmentOwner>();
    EXPECT_EQ(testkit::readFile(target), HttpServer::pattern(0, kSize)) << "size " << size;
    const auto requests = gets(path);
    ASSERT_FALSE(requests.empty());
    bool anyWhole = false;
    for (const auto& r : requests) anyWhole = anyWhole || r.range.empty();
    if (c.rangedGets) {
      EXPECT_FALSE(anyWhole) << "a range-capable server is asked for ranges only";
    } else {
      EXPECT_TRUE(requests.back().range.empty()) << "the last request asks for the whole file";
    }
  }
}

TEST_F(ThreadsDownloadTest, WholeFileAttemptsThatNeverGetFurtherGiveUp) {
  constexpr uint64_t kSize = 3000000;
  struct Case {
    const char* name;
    FaultPlan faults;
  };
  FaultPlan ignoredAndDropped;
  ignoredAndDropped.ignoreRange = true;
  ignoredAndDropped.dropAfter = 100000;
  // The announced length is more than ever arrives.
  FaultPlan shortBody;
  shortBody.noAcceptRanges = true;
  shortBody.dropAfter = 100000;
  const std::vector<Case> cases = {
      {"range ignored, dropped mid-body", ignoredAndDropped},
      {"claims more than it sends", shortBody},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = "/whole" + std::to_string(n);
    server.serveGenerated(path, kSize);
    server.setFaults(path, c.faults);
    auto child = owner->child(server.url(path), dir.file("whole" + std::to_string(n++)));
    int code = 0;
    ASSERT_EQ(child->prepare(code), static_cast<int64_t>(kSize));
    child->start();
    EXPECT_FALSE(owner->waitEnd(60s));
    ASSERT_EQ(owner->errors().size(), 1u) << "the failure is reported, once";
    EXPECT_EQ(owner->errors()[0], 18) << "a partial body";
    size_t whole = 0;
    for (const auto& r : gets(path)) whole += r.range.empty() ? 1 : 0;
    EXPECT_EQ(whole, 8u) << "as many attempts as a segment gets";
    const size_t asked = gets(path).size();
    EXPECT_FALSE(waitFor([&] { return gets(path).size() > asked; }, 3s)) << "and no more";
    EXPECT_EQ(owner->errors().size(), 1u);
    owner = std::make_shared<SegmentOwner>();
  }
}

TEST_F(ThreadsDownloadTest, ResumeNeverMixesTwoVersionsOfTheFile) {
  constexpr uint64_t kSize = 1500000;
  struct Case {
    const char* name;
    std::string etag;
    std::string lastModified;
    bool changed;  // the server's file changes between the two downloads
  };
  const std::vector<Case> cases = {
      {"strong ETag", "\"v1\"", "", true},
      {"Last-Modified only", "", "Mon, 01 Jan 2024 00:00:00 GMT", true},
      {"weak ETag and Last-Modified", "W/\"v1\"", "Mon, 01 Jan 2024 00:00:00 GMT", true},
      {"unchanged file resumes", "\"v1\"", "", false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = "/v" + std::to_string(n);
    const std::string target = dir.file("v" + std::to_string(n++));
    FaultPlan first;
    first.etag = c.etag;
    first.lastModified = c.lastModified;
    first.bytesPerSecond = 100000;
    server.serveGenerated(path, kSize);
    server.setFaults(path, first);
    auto child = owner->child(server.url(path), target);
    int code = 0;
    ASSERT_EQ(child->prepare(code), static_cast<int64_t>(kSize));
    child->start();
    ASSERT_TRUE(waitFor([&] { return child->getDoneBytes() > 100000; }, 20s));
    child->pause();
    ASSERT_TRUE(child->waitConnectionsEnded(10s));
    child.reset();

    // The same size, other bytes, and a new validator.
    const std::string second = c.changed ? HttpServer::pattern(5, kSize) : HttpServer::pattern(0, kSize);
    server.serve(path, second);
    FaultPlan next;
    next.etag = c.changed && !c.etag.empty() ? "\"v2\"" : c.etag;
    next.lastModified = c.changed && !c.lastModified.empty() ? "Tue, 02 Jan 2024 00:00:00 GMT"
                                                             : c.lastModified;
    server.setFaults(path, next);
    const uint64_t before = server.bodyBytesSent();
    const size_t asked = gets(path).size();
    owner = std::make_shared<SegmentOwner>();
    auto resumed = owner->child(server.url(path), target);
    ASSERT_EQ(resumed->prepare(code), static_cast<int64_t>(kSize));
    resumed->start();
    ASSERT_TRUE(owner->waitEnd(60s)) << "errors: " << owner->errors().size();
    EXPECT_EQ(testkit::readFile(target), second);
    if (!c.changed) {
      EXPECT_LT(server.bodyBytesSent() - before, kSize) << "an unchanged file resumes";
    }
    // Each download names the version it asked about first; a changed file
    // is not resumed but fetched again, as the second version.
    const auto requests = gets(path);
    for (size_t i = 0; i < requests.size(); ++i) {
      const auto& r = requests[i];
      if (r.range.empty()) continue;
      const bool sent = r.headers.count("If-Range") != 0;
      const FaultPlan& version = i < asked ? first : next;
      const std::string expected =
          version.etag.empty() || version.etag[0] == 'W' ? version.lastModified : version.etag;
      ASSERT_TRUE(sent) << r.range;
      EXPECT_EQ(r.headers.at("If-Range"), expected);
    }
    resumed->removeRecordFile();
    EXPECT_FALSE(fs::exists(target + ".new1.validator"));
    owner = std::make_shared<SegmentOwner>();
  }
}

// A server that ignores If-Range answers a range of a changed file with a
// 206 of the new version. Whether the records are those of another
// download (the probe names another validator) or the file changed during
// this one (a paused download goes on), no byte of the first version may
// stay beside bytes of the second.
TEST_F(ThreadsDownloadTest, ServersThatIgnoreIfRangeNeverMixTwoVersions) {
  constexpr uint64_t kSize = 3000000;  // three segments
  constexpr uint64_t kHeld = 64 * 1024;
  const std::string second = HttpServer::pattern(5, kSize);
  struct Case {
    const char* name;
    bool restart;  // a new download of the same target, or the same one going on
  };
  int n = 0;
  for (const Case c : {Case{"a new download of the target", true},
                       Case{"the paused download goes on", false}}) {
    SCOPED_TRACE(c.name);
    HttpServer changing;
    const std::string target = dir.file("changing" + std::to_string(n++));
    FaultPlan first;
    first.etag = "\"v1\"";
    first.holdAfter = kHeld;
    changing.serveGenerated("/f", kSize);
    changing.setFaults("/f", first);
    auto child = owner->child(changing.url("/f"), target);
    int code = 0;
    ASSERT_EQ(child->prepare(code), static_cast<int64_t>(kSize));
    child->start();
    // Every segment has the first bytes of the first version on disk.
    ASSERT_TRUE(waitFor([&] { return child->getDoneBytes() == static_cast<int64_t>(3 * kHeld); },
                        30s));
    child->pause();
    ASSERT_TRUE(child->waitConnectionsEnded(10s));

    changing.serve("/f", second);
    FaultPlan next;
    next.etag = "\"v2\"";
    next.ignoreIfRange = true;
    changing.setFaults("/f", next);
    changing.releaseHeld();
    const size_t asked = getRequests(changing, "/f").size();
    if (c.restart) {
      child.reset();
      owner = std::make_shared<SegmentOwner>();
      child = owner->child(changing.url("/f"), target);
      ASSERT_EQ(child->prepare(code), static_cast<int64_t>(kSize));
    }
    child->start();
    ASSERT_TRUE(owner->waitEnd(60s)) << "errors: " << owner->errors().size();
    EXPECT_TRUE(testkit::readFile(target) == second) << "one version, the second";
    const auto requests = getRequests(changing, "/f");
    if (c.restart) {
      // The records of the first version were not trusted: ranges of the
      // second from their starts.
      for (size_t i = asked; i < requests.size(); ++i) {
        EXPECT_FALSE(requests[i].range.empty());
        const auto ifRange = requests[i].headers.find("If-Range");
        ASSERT_NE(ifRange, requests[i].headers.end());
        EXPECT_EQ(ifRange->second, "\"v2\"");
      }
    }
    owner = std::make_shared<SegmentOwner>();
  }
}

// Neighbouring segments share their boundary byte in the records; it is the
// next segment's, fetched and counted once. Record files written before
// (a finished segment claiming the shared byte, or one that stopped just
// short of it) resume to the same bytes.
TEST_F(ThreadsDownloadTest, EveryByteIsFetchedAndCountedOnce) {
  constexpr int64_t kSize = 1500000;  // 0-500000, 500000-1000000, 1000000-1499999
  struct Case {
    const char* name;
    int64_t size;
    int segments;
    std::vector<int64_t> writed;  // records left by an earlier download; empty = none
  };
  const std::vector<Case> cases = {
      {"three segments", kSize, 3, {}},
      {"seven segments of a size that is no multiple", 7 * kUnit + 5, 7, {}},
      {"a finished segment claims the shared byte", kSize, 3, {500001, 100000, 0}},
      {"a segment stopped short of the shared byte", kSize, 3, {500000, 500001, 200000}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = "/once" + std::to_string(n);
    const std::string target = dir.file("once" + std::to_string(n++));
    const std::string content = HttpServer::pattern(0, static_cast<size_t>(c.size));
    server.serve(path, content);
    auto plan = planFor(c.size, c.segments);
    int64_t onDisk = 0;
    if (!c.writed.empty()) {
      std::string data(static_cast<size_t>(c.size), 'x');
      for (size_t i = 0; i < plan.size(); ++i) {
        plan[i].writed = c.writed[i];
        const auto from = static_cast<size_t>(plan[i].start);
        data.replace(from, static_cast<size_t>(c.writed[i]),
                     content.substr(from, static_cast<size_t>(c.writed[i])));
        // A segment's own bytes end before the next one's start.
        const int64_t own = i + 1 < plan.size() ? plan[i].stop - plan[i].start
                                                : plan[i].stop - plan[i].start + 1;
        onDisk += std::min(c.writed[i], own);
      }
      testkit::writeFile(target + ".new1", recordFileBytes(c.segments, plan));
      testkit::writeFile(target, data);
    }
    auto child = owner->child(server.url(path), target);
    int code = 0;
    ASSERT_EQ(child->prepare(code), c.size);
    ASSERT_EQ(child->getSegmentCount(), c.segments);
    EXPECT_EQ(child->getDoneBytes(), onDisk);
    child->start();
    ASSERT_TRUE(owner->waitEnd(60s)) << "errors: " << owner->errors().size();
    owner = std::make_shared<SegmentOwner>();
    EXPECT_TRUE(testkit::readFile(target) == content);
    EXPECT_EQ(child->getDoneBytes(), c.size);
    // A segment is asked for up to the next one's start at most (less once
    // a share cut it), never including it.
    const auto requests = gets(path);
    for (const auto& r : requests) {
      ASSERT_EQ(r.range.rfind("bytes=", 0), 0u) << r.range;
      const int64_t first = std::stoll(r.range.substr(6));
      const int64_t last = std::stoll(r.range.substr(r.range.find('-') + 1));
      for (size_t i = 0; i < plan.size(); ++i) {
        if (first != plan[i].start) continue;
        EXPECT_LE(last, i + 1 < plan.size() ? plan[i + 1].start - 1 : c.size - 1) << r.range;
      }
    }
    uint64_t fetched = 0;
    for (const auto& r : requests) fetched += r.bytesSent;
    // Segments this small are never shared near the end, so no connection
    // is cut after the server sent past the cut: every byte came once.
    if (c.size / c.segments < 2 * ThreadsDownload::kMinShareBytes) {
      EXPECT_EQ(fetched, static_cast<uint64_t>(c.size - onDisk));
    }
    // The record file reads as it always did: every segment complete.
    for (auto& r : plan) r.writed = r.stop - r.start + 1;
    const std::string records = testkit::readFile(target + ".new1");
    EXPECT_EQ(writtenTable(records, c.segments), recordFileBytes(c.segments, plan));
    EXPECT_EQ(syncedTable(records, c.segments), recordFileBytes(c.segments, plan));
  }
}

// Holds the first segment end it is told of until the test lets it go, so
// that a report is in flight while the test replaces the child.
class HoldingOwner : public SegmentOwner {
 public:
  void onThreadFinished(int child, int segment) override {
    {
      std::unique_lock<std::mutex> lock(mutex_);
      ++reports_;
      if (!held_) {
        held_ = true;
        changed_.notify_all();
        changed_.wait(lock, [this] { return released_; });
      }
    }
    SegmentOwner::onThreadFinished(child, segment);
  }
  void reportProgress(int) override {
    std::lock_guard<std::mutex> lock(mutex_);
    ++reports_;
  }
  bool waitHeld() {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, 20s, [this] { return held_; });
  }
  void release() {
    std::lock_guard<std::mutex> lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }
  int reports() {
    std::lock_guard<std::mutex> lock(mutex_);
    return reports_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool held_ = false;
  bool released_ = false;
  int reports_ = 0;
};

TEST_F(ThreadsDownloadTest, ARetiredChildReportsNothingMoreToItsOwner) {
  constexpr uint64_t kSize = 3000000;
  server.serveGenerated("/r", kSize);
  auto holding = std::make_shared<HoldingOwner>();
  const std::string target = dir.file("r.bin");
  auto child = holding->child(server.url("/r"), target);
  int code = 0;
  ASSERT_EQ(child->prepare(code), static_cast<int64_t>(kSize));
  child->start();
  ASSERT_TRUE(holding->waitHeld()) << "a segment end reaches the owner";

  // The owner replaces the child while one of its reports is being handled:
  // retiring waits for that report, and lets no later one through.
  std::atomic<bool> retired{false};
  std::thread replacing([&] {
    child->retire();
    retired.store(true);
  });
  EXPECT_FALSE(waitFor([&] { return retired.load(); }, 300ms)) << "the report in flight is waited for";
  holding->release();
  replacing.join();
  EXPECT_TRUE(retired.load());
  const int seen = holding->reports();

  // The child goes on to the end of the file, but the owner hears nothing more.
  ASSERT_TRUE(waitFor([&] { return child->isAllSegmentsDone() && child->connectionsEnded(); }, 30s));
  EXPECT_EQ(testkit::readFile(target), HttpServer::pattern(0, kSize));
  EXPECT_EQ(holding->reports(), seen);
  EXPECT_EQ(holding->fileEnds(), 0u);
}

TEST_F(ThreadsDownloadTest, InconclusiveProbesNeverTouchExistingData) {
  const std::string kept = "earlier partial data";
  struct Case {
    const char* name;
    std::string link;
    int code;
  };
  server.serve("/exists", "x");
  FaultPlan gone;
  gone.statuses = std::vector<int>(40, 404);
  server.setFaults("/gone", gone);
  const std::vector<Case> cases = {
      {"404", server.url("/gone"), 404},
      {"nothing listening", "http://127.0.0.1:9/x", 7},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string target = dir.file("keep" + std::to_string(n++));
    testkit::writeFile(target, kept);
    testkit::writeFile(target + ".new1", "records");
    auto child = owner->child(c.link, target);
    int code = 0;
    EXPECT_EQ(child->prepare(code), -1);
    EXPECT_EQ(code, c.code);
    EXPECT_EQ(testkit::readFile(target), kept);
    EXPECT_EQ(testkit::readFile(target + ".new1"), "records");
  }
}

// A pause that reaches a child before its probe begins (the task pauses its
// preparing children) is kept: the probe never asks, and no download starts.
TEST_F(ThreadsDownloadTest, APauseBeforeTheProbeBeginsIsKept) {
  server.serveGenerated("/file", 2000000);
  const std::string target = dir.file("p.bin");
  auto child = owner->child(server.url("/file"), target);
  child->pause();
  int code = 0;
  EXPECT_EQ(child->prepare(code), -1);
  EXPECT_EQ(code, CURLE_ABORTED_BY_CALLBACK);
  EXPECT_TRUE(gets("/file").empty());
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(ThreadsDownloadTest, BackupLinksAreProbedWhenTheLinkFails) {
  constexpr uint64_t kSize = 2000000;
  server.serveGenerated("/mirror", kSize);
  const std::string target = dir.file("b.bin");
  auto child = owner->child("http://127.0.0.1:9/dead", target);
  child->setBackupUrls({server.url("/missing"), server.url("/mirror")});
  int code = 0;
  ASSERT_EQ(child->prepare(code), static_cast<int64_t>(kSize));
  EXPECT_EQ(code, 200);
  EXPECT_EQ(child->getUrl(), server.url("/mirror"));
  child->start();
  ASSERT_TRUE(owner->waitEnd());
  EXPECT_EQ(testkit::readFile(target), HttpServer::pattern(0, kSize));
  size_t missingProbes = 0;
  for (const auto& r : server.requests()) missingProbes += r.path == "/missing" ? 1 : 0;
  EXPECT_EQ(missingProbes, 10u) << "5 probes of 2 tries for a link that is not there";
}

TEST_F(ThreadsDownloadTest, RedirectedRangedRequestsMoveToTheNewLink) {
  constexpr uint64_t kSize = 2000000;
  server.serveGenerated("/real", kSize);
  const std::string real = server.url("/real");
  // The head describes the file; the body lives elsewhere.
  server.handle("/hop", [real](const testkit::RequestRecord& r) {
    testkit::Reply reply;
    if (r.method == "HEAD") {
      reply.body = std::string(kSize, 'h');
      reply.headers.emplace_back("Accept-Ranges", "bytes");
    } else {
      reply.status = 302;
      reply.headers.emplace_back("Location", real);
    }
    return reply;
  });
  const std::string target = dir.file("hop.bin");
  auto child = owner->child(server.url("/hop"), target);
  int code = 0;
  ASSERT_EQ(child->prepare(code), static_cast<int64_t>(kSize));
  child->start();
  ASSERT_TRUE(owner->waitEnd(60s));
  EXPECT_EQ(testkit::readFile(target), HttpServer::pattern(0, kSize));
  EXPECT_EQ(child->getUrl(), real);
  for (const auto& r : gets("/real")) EXPECT_EQ(r.status, 206) << r.range;
}

TEST_F(ThreadsDownloadTest, FilesBelowTheSingleModeLimitAreOneRequest) {
  // A one-byte file is one segment whose first and last byte coincide; it
  // must end once that byte is on disk, not be fetched again and again. A
  // file below the limit is one GET without a range, however large.
  const uint64_t largest = ThreadsDownload::SINGLE_MODE_LIMIT - 1;
  for (const uint64_t size : {uint64_t{1}, uint64_t{2}, uint64_t{17}, largest}) {
    SCOPED_TRACE(size);
    const std::string path = "/tiny" + std::to_string(size);
    const std::string target = dir.file("tiny" + std::to_string(size));
    server.serveGenerated(path, size);
    auto child = owner->child(server.url(path), target);
    int code = 0;
    ASSERT_EQ(child->prepare(code), static_cast<int64_t>(size));
    ASSERT_EQ(code, 200);
    child->start();
    ASSERT_TRUE(owner->waitEnd(30s)) << "errors: " << owner->errors().size();
    EXPECT_TRUE(owner->errors().empty());
    owner = std::make_shared<SegmentOwner>();
    EXPECT_EQ(testkit::readFile(target), HttpServer::pattern(0, size));
    const auto requests = gets(path);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].range, "");
    EXPECT_FALSE(fs::exists(target + ".new1")) << "one request keeps no records";
  }
}

// Near the end no connection idles while a running range has much left: a
// connection that finished, with no segment waiting, takes the far half of
// the running range with the most left, whose own connection stops where
// the piece begins.
TEST_F(ThreadsDownloadTest, AFreedConnectionTakesHalfOfTheLargestRunningRange) {
  constexpr int64_t kSize = 6000000;  // three segments of two million bytes
  constexpr uint64_t kHeld = 64 * 1024;
  const auto plan = planFor(kSize, 3);
  struct Case {
    const char* name;
    bool pause;  // paused and started again while the range is shared
  };
  int n = 0;
  for (const Case c : {Case{"runs through", false}, Case{"paused while shared", true}}) {
    SCOPED_TRACE(c.name);
    HttpServer held;
    held.serveGenerated("/shared", kSize);
    held.setFaults("/shared", firstSegmentThenHeld(kHeld, plan[1].start));
    const std::string target = dir.file("shared" + std::to_string(n++));
    auto sharing = std::make_shared<SegmentOwner>();
    auto child = sharing->child(held.url("/shared"), target);
    int code = 0;
    ASSERT_EQ(child->prepare(code), kSize);
    child->start();
    auto getsOf = [&held] { return getRequests(held); };
    // The piece: a range that begins at no segment's start and is not the
    // first segment's.
    auto pieceOf = [&plan](const std::vector<testkit::RequestRecord>& requests) {
      for (const auto& r : requests) {
        const int64_t first = rangeFirst(r);
        if (first >= plan[1].start && first != plan[1].start && first != plan[2].start) return r;
      }
      return testkit::RequestRecord{};
    };
    ASSERT_TRUE(waitFor([&] { return !pieceOf(getsOf()).range.empty(); }, 30s))
        << "the first segment ended, two were held, and no connection took a part of them";

    const auto requests = getsOf();
    // The first segment came whole, in windows up to the next segment's
    // first byte, which is that segment's.
    int64_t firstSegmentEnd = -1;
    int held2 = 0;
    for (const auto& r : requests) {
      const int64_t first = rangeFirst(r);
      if (first < plan[1].start) {
        EXPECT_EQ(first, firstSegmentEnd + 1) << r.range;
        EXPECT_LE(rangeLast(r), plan[1].start - 1) << r.range;
        EXPECT_NE(r.finished, std::chrono::steady_clock::time_point{}) << r.range;
        firstSegmentEnd = rangeLast(r);
      } else if (first == plan[1].start || first == plan[2].start) {
        ++held2;
        EXPECT_EQ(r.finished, std::chrono::steady_clock::time_point{}) << "still held";
        // One window: a cut never falls inside what a request asked for.
        EXPECT_EQ(rangeLast(r), first + CurlClientDownload::kFirstWindow - 1) << r.range;
      }
    }
    EXPECT_EQ(firstSegmentEnd, plan[1].start - 1);
    EXPECT_EQ(held2, 2);
    // The piece is what was left of the second or third segment after the
    // window its held connection asked for: the held connection keeps all
    // the server sends it, and nothing is asked for twice.
    const auto pieceRequest = pieceOf(requests);
    const int64_t first = rangeFirst(pieceRequest);
    const int64_t last = rangeLast(pieceRequest);
    const auto shared = first < plan[2].start ? plan[1] : plan[2];
    // The second segment's own range ends before the third's start.
    EXPECT_EQ(last, first < plan[2].start ? plan[1].stop - 1 : plan[2].stop) << pieceRequest.range;
    EXPECT_EQ(first, shared.start + CurlClientDownload::kFirstWindow) << pieceRequest.range;
    size_t pieces = 0;
    for (const auto& r : requests) pieces += pieceOf({r}).range.empty() ? 0 : 1;
    EXPECT_EQ(pieces, 1u) << "one free connection, one piece";

    if (c.pause) {
      child->pause();
      ASSERT_TRUE(child->waitConnectionsEnded(10s));
    }
    held.releaseHeld();
    if (c.pause) child->start();
    ASSERT_TRUE(sharing->waitEnd(60s)) << "errors: " << sharing->errors().size();
    EXPECT_EQ(testkit::readFile(target), HttpServer::pattern(0, kSize));
    // Every byte counted once, the piece's included.
    EXPECT_EQ(child->getDoneBytes(), kSize);
    // The record file knows nothing of the piece: the plan's records, each
    // complete.
    auto complete = plan;
    for (auto& r : complete) r.writed = r.stop - r.start + 1;
    const std::string records = testkit::readFile(target + ".new1");
    EXPECT_EQ(writtenTable(records, 3), recordFileBytes(3, complete));
    EXPECT_EQ(syncedTable(records, 3), recordFileBytes(3, complete));
    for (const auto& r : getsOf()) EXPECT_EQ(r.status, 206) << r.range;
    // Nothing past the cut was sent to the held connection: every byte
    // came once. (A pause ends connections with their windows under way.)
    if (!c.pause) {
      EXPECT_EQ(held.bodyBytesSent(), static_cast<uint64_t>(kSize));
    }
  }
}

// A download stopped while a piece runs, and resumed by a later run (a new
// child, as every run of a task makes one): what the piece wrote is kept,
// so the resume fetches each missing byte once and none of the piece's.
TEST_F(ThreadsDownloadTest, AResumeKeepsWhatPiecesWrote) {
  constexpr int64_t kSize = 6000000;
  constexpr uint64_t kHeld = 64 * 1024;
  const auto plan = planFor(kSize, 3);
  HttpServer held;
  held.serveGenerated("/pieces", kSize);
  held.setFaults("/pieces", firstSegmentThenHeld(kHeld, plan[1].start));
  const std::string target = dir.file("pieces.bin");
  auto first = owner->child(held.url("/pieces"), target);
  int code = 0;
  ASSERT_EQ(first->prepare(code), kSize);
  first->start();
  auto pieceOf = [&plan](const std::vector<testkit::RequestRecord>& requests) {
    for (const auto& r : requests) {
      const int64_t from = rangeFirst(r);
      if (from > plan[1].start && from != plan[2].start) return r;
    }
    return testkit::RequestRecord{};
  };
  // The first segment is in, the other two and the piece hold their first
  // bytes.
  const int64_t onDisk = plan[1].start + 3 * static_cast<int64_t>(kHeld);
  ASSERT_TRUE(waitFor([&] { return first->getDoneBytes() == onDisk; }, 30s))
      << "done " << first->getDoneBytes();
  const auto piece = pieceOf(getRequests(held));
  ASSERT_FALSE(piece.range.empty());
  const int64_t pieceFirst = rangeFirst(piece);
  first->pause();
  ASSERT_TRUE(first->waitConnectionsEnded(10s));
  const size_t earlier = getRequests(held).size();
  // The held answers go on into closed connections: what they count then
  // is the first run's, not the resume's.
  held.releaseHeld();
  ASSERT_TRUE(waitFor(
      [&] {
        for (const auto& r : getRequests(held)) {
          if (r.finished == std::chrono::steady_clock::time_point{}) return false;
        }
        return true;
      },
      30s));
  const uint64_t sentBefore = held.bodyBytesSent();

  auto resumed = std::make_shared<SegmentOwner>();
  auto second = resumed->child(held.url("/pieces"), target);
  ASSERT_EQ(second->prepare(code), kSize);
  EXPECT_EQ(second->getDoneBytes(), onDisk) << "the piece's bytes count as done";
  second->start();
  ASSERT_TRUE(resumed->waitEnd(60s)) << "errors: " << resumed->errors().size();
  EXPECT_EQ(testkit::readFile(target), HttpServer::pattern(0, kSize));
  EXPECT_EQ(second->getDoneBytes(), kSize);
  const auto requests = getRequests(held);
  for (size_t i = earlier; i < requests.size(); ++i) {
    const auto& r = requests[i];
    const int64_t from = rangeFirst(r);
    const int64_t to = from + static_cast<int64_t>(r.bytesSent);
    EXPECT_TRUE(to <= pieceFirst || from >= pieceFirst + static_cast<int64_t>(kHeld))
        << r.range << " fetched again what the piece had written";
  }
  EXPECT_EQ(held.bodyBytesSent() - sentBefore, static_cast<uint64_t>(kSize - onDisk));
  // Complete, the record file holds the segments' records only.
  auto complete = plan;
  for (auto& r : complete) r.writed = r.stop - r.start + 1;
  const std::string records = testkit::readFile(target + ".new1");
  EXPECT_EQ(writtenTable(records, 3), recordFileBytes(3, complete));
  EXPECT_EQ(syncedTable(records, 3), recordFileBytes(3, complete));
}

// A record file whose piece area another program, a damaged disk or an
// older download left: only pieces that fit are trusted, the rest is
// fetched again, and the file comes out right whatever the area held.
TEST_F(ThreadsDownloadTest, ADamagedPieceAreaIsResumedSafely) {
  constexpr int64_t kSize = 6000000;  // 0-2000000, 2000000-4000000, 4000000-5999999
  struct Slot {
    PieceSlot piece;
    bool rightBytes;  // its claim holds the file's bytes (else junk)
  };
  struct Case {
    const char* name;
    int64_t secondWrited;  // the second segment's own record
    std::vector<Slot> slots;
    int64_t dataLength;
    int64_t fetched;  // bytes the resume asks for
  };
  const std::vector<Case> cases = {
      {"a piece that fits", 100000, {{{320, {320, 3000000, 3999999, 70000}}, true}}, kSize,
       kSize - 2100000 - 70000},
      {"an idx that is not its slot", 100000, {{{321, {320, 3000000, 3999999, 70000}}, false}},
       kSize, kSize - 2100000},
      {"overlapping claims", 100000,
       {{{321, {321, 3000500, 3999999, 1000}}, false},
        {{320, {320, 3000000, 3999999, 1000}}, true}},
       kSize, kSize - 2100000 - 1000},
      {"a claim past the data file", 100000, {{{320, {320, 5000000, 5999999, 500000}}, false}},
       5200000, kSize - 2100000},
      {"a piece in a finished segment", 100000, {{{320, {320, 1000000, 1999999, 100}}, true}},
       kSize, kSize - 2100000},
      {"a piece inside its segment's own claim", 100000,
       {{{320, {320, 2050000, 3999999, 100000}}, false}}, kSize, kSize - 2100000},
      // Killed after the pieces were in and before the segment's record
      // claimed them: the segment is complete.
      {"every piece in, the segment's record behind", 1000000,
       {{{320, {320, 3000000, 3999999, 500000}}, true},
        {{321, {321, 3500000, 3999999, 500000}}, true}},
       kSize, kSize - 4000000},
  };
  const std::string content = HttpServer::pattern(0, kSize);
  server.serve("/d", content);
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string target = dir.file("d" + std::to_string(n++));
    auto plan = planFor(kSize, 3);
    plan[0].writed = plan[0].stop - plan[0].start + 1;
    plan[1].writed = c.secondWrited;
    std::vector<PieceSlot> slots;
    std::string data(static_cast<size_t>(kSize), 'x');
    const auto keep = [&](int64_t from, int64_t length) {
      data.replace(static_cast<size_t>(from), static_cast<size_t>(length),
                   content.substr(static_cast<size_t>(from), static_cast<size_t>(length)));
    };
    keep(0, plan[1].start + c.secondWrited);
    for (const auto& s : c.slots) {
      slots.push_back(s.piece);
      if (s.rightBytes) keep(s.piece.rec.start, s.piece.rec.writed);
    }
    data.resize(static_cast<size_t>(c.dataLength));
    testkit::writeFile(target, data);
    testkit::writeFile(target + ".new1", withPieces(recordFileBytes(3, plan), slots));

    const uint64_t before = server.bodyBytesSent();
    auto child = owner->child(server.url("/d"), target);
    int code = 0;
    ASSERT_EQ(child->prepare(code), kSize);
    child->start();
    ASSERT_TRUE(owner->waitEnd()) << "errors: " << owner->errors().size();
    owner = std::make_shared<SegmentOwner>();
    EXPECT_EQ(testkit::readFile(target), content);
    EXPECT_EQ(server.bodyBytesSent() - before, static_cast<uint64_t>(c.fetched));
    for (auto& r : plan) r.writed = r.stop - r.start + 1;
    const std::string records = testkit::readFile(target + ".new1");
    EXPECT_EQ(writtenTable(records, 3), recordFileBytes(3, plan));
    EXPECT_EQ(syncedTable(records, 3), recordFileBytes(3, plan));
  }
}

}  // namespace
