// The loopback server checked from the outside with libcurl, the way the
// engine will talk to it: what goes over the wire, not what the code meant.
#include "support/http_server.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "helper/string_helpers.h"
#include "support/temp_dir.h"
#include "support/wait_for.h"

namespace {

using testkit::FaultPlan;
using testkit::HttpServer;
using namespace std::chrono_literals;

// Threads below make easy handles at once: curl's global set-up comes first.
class CurlGlobal : public ::testing::Environment {
 public:
  // libcurl would otherwise run this set-up lazily inside the first curl_easy_init, which may
  // happen on several threads at once in the tests below.
  void SetUp() override { curl_global_init(CURL_GLOBAL_DEFAULT); }
  void TearDown() override { curl_global_cleanup(); }
};
// The call runs during static initialisation, before the tests start. GoogleTest takes ownership
// of the environment, so the pointer must not be deleted here.
const auto* const curlGlobal = ::testing::AddGlobalTestEnvironment(new CurlGlobal);

struct CurlFree {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
// Frees the whole list from its head. curl keeps just the pointer given to CURLOPT_HTTPHEADER, so
// the owner must outlive the transfer.
struct SlistFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using CurlPtr = std::unique_ptr<CURL, CurlFree>;

// The defaults give a plain GET. perform() compares method with "HEAD" and "POST" alone, so any
// other word also goes out as a GET.
struct Request {
  std::string method = "GET";  // GET, HEAD or POST
  // Written without a unit: curl adds the prefix, so "2-4" is sent as "Range: bytes=2-4". Empty
  // sends no Range header.
  std::string range;           // CURLOPT_RANGE, e.g. "2-4"
  std::vector<std::string> headers;
  std::string body;            // POST body
  bool follow = false;
  std::string caFile;          // trust only this CA; empty = system bundle
};

// Filled in on failure too: a transfer cut short keeps the status, header lines and bytes that
// arrived before the cut. A status of 0 means no response head came.
struct Result {
  CURLcode code = CURLE_OK;
  long status = 0;
  // As curl delivers it, with any chunked framing already removed.
  std::string body;
  // Includes the status line. When one transfer sees several responses, as with a followed
  // redirect, the lines of them all are here in order of arrival.
  std::vector<std::string> headerLines;  // raw, without CRLF
  std::string effectiveUrl;
  long connects = 0;  // new connections the transfer opened
};

// curl may call this many times for one body, so it appends. Returning anything but size * n would
// make curl abort the transfer with a write error.
size_t collect(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// curl passes one complete header line per call, the blank line that ends the head included.
// Stripping CRLF leaves that one empty, and it is dropped.
size_t collectHeader(char* data, size_t size, size_t n, void* out) {
  std::string line(data, size * n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  if (!line.empty()) static_cast<std::vector<std::string>*>(out)->push_back(line);
  return size * n;
}

// One transfer on handle (which keeps its connection cache between calls).
Result perform(CURL* h, const std::string& url, const Request& r = {}) {
  // Clears the options but keeps open connections. Without it a range, HEAD or POST from the last
  // call would carry over, as would pointers to that call's result.
  curl_easy_reset(h);
  Result out;
  std::unique_ptr<curl_slist, SlistFree> headers;
  // curl_slist_append returns the head of the list, which stays the same pointer after the first
  // line. Releasing it first keeps reset() from freeing the very list it is about to own.
  for (const auto& line : r.headers) headers.reset(curl_slist_append(headers.release(), line.c_str()));
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  // Stops curl from using signals for timeouts, which would be unsafe with transfers running on
  // several threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  // Bounds the whole transfer, in seconds, so a server that hangs gives an error code here instead
  // of a stuck test run.
  curl_easy_setopt(h, CURLOPT_TIMEOUT, 60L);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &out.body);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, collectHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &out.headerLines);
  if (!r.range.empty()) curl_easy_setopt(h, CURLOPT_RANGE, r.range.c_str());
  // Beyond sending HEAD, this tells curl not to wait for the bytes that Content-Length announces.
  if (r.method == "HEAD") curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  if (r.method == "POST") {
    // curl does not copy this buffer: r.body has to stay alive and unchanged until the transfer
    // ends. The explicit size below lets the body hold zero bytes, where curl would otherwise stop
    // at the first one.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, r.body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.body.size()));
  }
  if (r.follow) curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  if (!r.caFile.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, r.caFile.c_str());
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  // 2 demands that the certificate names the host in the URL, so a trusted certificate for another
  // name still fails.
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  // The code is kept rather than checked, since many cases expect a failure. The queries below
  // work after a failed transfer too.
  out.code = curl_easy_perform(h);
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &out.status);
  curl_easy_getinfo(h, CURLINFO_NUM_CONNECTS, &out.connects);
  // The string belongs to the handle and lasts only until its next transfer or clean-up, hence the
  // copy into the result.
  char* effective = nullptr;
  if (curl_easy_getinfo(h, CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK && effective)
    out.effectiveUrl = effective;
  return out;
}

// A fresh handle has an empty connection cache, so each call opens a new connection and closes it
// on return. Use perform() with a kept handle to test reuse.
Result fetch(const std::string& url, const Request& r = {}) {
  CurlPtr h(curl_easy_init());
  return perform(h.get(), url, r);
}

// The value of the first header line named name (any case), if any.
std::optional<std::string> header(const Result& r, const std::string& name) {
  for (const auto& line : r.headerLines) {
    const auto colon = line.find(':');
    // A status line such as "HTTP/1.1 200 OK" has no colon and is passed over here.
    if (colon == std::string::npos ||
        !common::helper::iequalsString(line.substr(0, colon), name))
      continue;
    std::string value = line.substr(colon + 1);
    // If the value is nothing but spaces the search gives npos and erase clears it all. A header
    // present without a value thus yields an empty string, not nullopt.
    value.erase(0, value.find_first_not_of(' '));
    return value;
  }
  return std::nullopt;
}

// Compares the whole line, letter case and spacing included. That is what tells "content-length:
// 10" from "Content-Length: 10", which header() treats as the same.
bool hasLine(const Result& r, const std::string& exact) {
  return std::find(r.headerLines.begin(), r.headerLines.end(), exact) != r.headerLines.end();
}

TEST(HttpServerTest, AnswersRangesAndHead) {
  HttpServer server;
  server.serve("/ten", "0123456789", "text/plain");
  // 64 MiB, or 67108864 bytes. The cases fetch only a few bytes at its end and 1 MiB at its start,
  // so its full size never crosses the wire.
  const std::uint64_t big = 64ull << 20;
  server.serveGenerated("/big", big);

  struct Case {
    std::string path;
    std::string method;
    std::string range;
    long status;
    std::string body;
    std::optional<std::string> contentRange;
    // For HEAD this is the length a GET would have, although the body is empty.
    std::string contentLength;
  };
  // 67108860, so the open range from here covers the last four bytes: "bytes
  // 67108860-67108863/67108864".
  const std::string end4 = std::to_string(big - 4);
  const std::vector<Case> cases = {
      {"/ten", "GET", "", 200, "0123456789", std::nullopt, "10"},
      {"/ten", "GET", "2-4", 206, "234", "bytes 2-4/10", "3"},
      {"/ten", "GET", "7-", 206, "789", "bytes 7-9/10", "3"},
      {"/ten", "GET", "5-100", 206, "56789", "bytes 5-9/10", "5"},
      {"/ten", "GET", "-3", 206, "789", "bytes 7-9/10", "3"},
      {"/ten", "GET", "10-", 416, "", "bytes */10", "0"},
      {"/ten", "GET", "4-2", 200, "0123456789", std::nullopt, "10"},  // malformed: whole body
      {"/ten", "GET", "0-1,4-5", 200, "0123456789", std::nullopt, "10"},
      {"/ten", "HEAD", "", 200, "", std::nullopt, "10"},
      {"/ten", "HEAD", "2-4", 200, "", std::nullopt, "10"},  // Range means nothing to HEAD
      {"/big", "HEAD", "", 200, "", std::nullopt, std::to_string(big)},
      {"/big", "GET", end4 + "-", 206, HttpServer::pattern(big - 4, 4),
       "bytes " + end4 + "-" + std::to_string(big - 1) + "/" + std::to_string(big), "4"},
      {"/big", "GET", "0-1048575", 206, HttpServer::pattern(0, 1 << 20),
       "bytes 0-1048575/" + std::to_string(big), "1048576"},
  };
  std::uint64_t expectedBytes = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path + " range " + c.range);
    Request r;
    r.method = c.method;
    r.range = c.range;
    const Result got = fetch(server.url(c.path), r);
    ASSERT_EQ(got.code, CURLE_OK);
    EXPECT_EQ(got.status, c.status);
    // EXPECT_TRUE instead of EXPECT_EQ, so that a mismatch does not print a megabyte of body.
    EXPECT_TRUE(got.body == c.body) << "body of " << got.body.size() << " bytes";
    // Both sides are optionals: nullopt in the table requires the header to be absent.
    EXPECT_EQ(header(got, "Content-Range"), c.contentRange);
    EXPECT_EQ(header(got, "Content-Length"), c.contentLength);
    EXPECT_TRUE(hasLine(got, "Accept-Ranges: bytes"));
    expectedBytes += got.body.size();
  }
  // The server's counter covers body bytes alone. Heads and HEAD answers add nothing, so the sum
  // of received bodies must match exactly.
  EXPECT_EQ(server.bodyBytesSent(), expectedBytes);
  // Were the pattern to repeat every 8 bytes, an answer from an offset wrong by 8 would look
  // right.
  EXPECT_NE(HttpServer::pattern(0, 4096), HttpServer::pattern(8, 4096));
}

TEST(HttpServerTest, FaultPlansShowOnTheWire) {
  const std::uint64_t size = 100000;
  struct Case {
    const char* name;
    FaultPlan plan;
    Request request;
    CURLcode code;
    long status;
    // Body bytes the client gets, and also what the server must have counted as sent.
    std::uint64_t received;
    std::vector<std::string> lines;   // header lines that must be there, exact case
    std::vector<std::string> absent;  // header names that must not be there, any case
  };
  // Builds a plan inside the table: change sets the fields under test and the others keep their
  // defaults.
  auto plan = [](auto change) {
    FaultPlan p;
    change(p);
    return p;
  };
  Request get;
  Request head;
  head.method = "HEAD";
  Request ranged;
  ranged.range = "10-19";
  // After drop and stall the head with its Content-Length has already gone out, so curl reports
  // status 200 and a partial file. A stall before the head ends without a single byte, which curl
  // reports as GOT_NOTHING with status 0.
  const std::vector<Case> cases = {
      {"drop", plan([](FaultPlan& p) { p.dropAfter = 1000; }), get, CURLE_PARTIAL_FILE, 200, 1000,
       {}, {}},
      {"stall after bytes, ended by the server's bound",
       plan([](FaultPlan& p) {
         p.stallAfter = 500;
         p.stallFor = 200ms;
       }),
       get, CURLE_PARTIAL_FILE, 200, 500, {}, {}},
      {"stall before the head",
       plan([](FaultPlan& p) {
         p.stallBeforeHead = true;
         p.stallFor = 200ms;
       }),
       head, CURLE_GOT_NOTHING, 0, 0, {}, {}},
      {"ignore range", plan([](FaultPlan& p) { p.ignoreRange = true; }), ranged, CURLE_OK, 200,
       size, {"Content-Length: 100000"}, {"Content-Range"}},
      {"lower-case GET", plan([](FaultPlan& p) { p.lowerCaseHeaders = true; }), ranged, CURLE_OK,
       206, 10,
       {"content-length: 10", "accept-ranges: bytes", "content-range: bytes 10-19/100000",
        "content-type: application/octet-stream"},
       {}},
      {"lower-case HEAD", plan([](FaultPlan& p) { p.lowerCaseHeaders = true; }), head, CURLE_OK,
       200, 0, {"content-length: 100000", "accept-ranges: bytes"}, {}},
      {"no Accept-Ranges GET", plan([](FaultPlan& p) { p.noAcceptRanges = true; }), get, CURLE_OK,
       200, size, {}, {"Accept-Ranges"}},
      {"no Accept-Ranges HEAD", plan([](FaultPlan& p) { p.noAcceptRanges = true; }), head,
       CURLE_OK, 200, 0, {}, {"Accept-Ranges"}},
      {"HEAD 405", plan([](FaultPlan& p) { p.headStatus = 405; }), head, CURLE_OK, 405, 0,
       {"Allow: GET"}, {}},
      {"HEAD 404", plan([](FaultPlan& p) { p.headStatus = 404; }), head, CURLE_OK, 404, 0, {}, {}},
      {"GET beside a refused HEAD", plan([](FaultPlan& p) { p.headStatus = 405; }), get, CURLE_OK,
       200, size, {}, {}},
      {"no length GET", plan([](FaultPlan& p) { p.noContentLength = true; }), get, CURLE_OK, 200,
       size, {"Transfer-Encoding: chunked"}, {"Content-Length"}},
      {"no length HEAD", plan([](FaultPlan& p) { p.noContentLength = true; }), head, CURLE_OK,
       200, 0, {}, {"Content-Length", "Transfer-Encoding"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new server per case starts the byte counter at zero, and no earlier plan can linger.
    HttpServer server;
    server.serveGenerated("/f", size);
    server.setFaults("/f", c.plan);
    const Result got = fetch(server.url("/f"), c.request);
    EXPECT_EQ(got.code, c.code) << curl_easy_strerror(got.code);
    EXPECT_EQ(got.status, c.status);
    EXPECT_EQ(got.body.size(), c.received);
    // The ranged request asks for 10-19, so its body starts at pattern offset 10, unless the plan
    // ignores the range and sends everything from 0.
    const std::uint64_t offset = c.request.range.empty() || c.plan.ignoreRange ? 0 : 10;
    EXPECT_TRUE(got.body == HttpServer::pattern(offset, got.body.size()));
    for (const auto& line : c.lines) EXPECT_TRUE(hasLine(got, line)) << line;
    for (const auto& name : c.absent) EXPECT_EQ(header(got, name), std::nullopt) << name;
    if (c.plan.lowerCaseHeaders) {
      // Covers headers the table does not list as well. The status line is exempt, as "HTTP/" is
      // upper case by rule, and values may keep their capitals.
      for (const auto& line : got.headerLines) {
        if (line.compare(0, 5, "HTTP/") == 0) continue;
        const std::string name = line.substr(0, line.find(':'));
        EXPECT_FALSE(std::any_of(name.begin(), name.end(), ::isupper)) << line;
      }
    }
    EXPECT_EQ(server.bodyBytesSent(), c.received);
  }
}

TEST(HttpServerTest, StatusSequencesAndLimitedFaults) {
  HttpServer server;
  server.serve("/seq", "payload");
  FaultPlan busy;
  // One entry is used up per request to the path, whatever the method. When both are gone the
  // resource is served normally.
  busy.statuses = {503, 503};
  server.setFaults("/seq", busy);
  server.serveGenerated("/once", 5000);
  FaultPlan once;
  // Limits the plan to the first request, so the second fetch of /once gets all 5000 bytes.
  once.times = 1;
  once.dropAfter = 100;
  server.setFaults("/once", once);

  struct Step {
    std::string path;
    std::string method;
    CURLcode code;
    long status;
    std::string body;
  };
  const std::vector<Step> steps = {
      {"/seq", "HEAD", CURLE_OK, 503, ""},  // HEAD counts as a request too
      {"/seq", "GET", CURLE_OK, 503, "503 Service Unavailable\n"},
      {"/seq", "GET", CURLE_OK, 200, "payload"},
      {"/seq", "GET", CURLE_OK, 200, "payload"},
      {"/once", "GET", CURLE_PARTIAL_FILE, 200, HttpServer::pattern(0, 100)},
      {"/once", "GET", CURLE_OK, 200, HttpServer::pattern(0, 5000)},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.method + " " + s.path);
    Request r;
    r.method = s.method;
    const Result got = fetch(server.url(s.path), r);
    EXPECT_EQ(got.code, s.code);
    EXPECT_EQ(got.status, s.status);
    EXPECT_TRUE(got.body == s.body);
  }

  // A new plan starts counting again.
  server.setFaults("/seq", busy);
  // The path had gone back to 200 above. Setting an equal plan again must bring back its first
  // 503.
  EXPECT_EQ(fetch(server.url("/seq")).status, 503);
}

TEST(HttpServerTest, Redirects) {
  HttpServer server;
  server.serve("/new", "moved here");
  struct Case {
    int status;
    std::string location;
  };
  // One relative and one absolute target. The header is expected exactly as given, and curl
  // resolves "/new" against the request's URL itself.
  const std::vector<Case> cases = {{301, "/new"}, {302, server.url("/new")}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    // On the second pass this replaces the redirect already set for /old.
    server.redirect("/old", c.location, c.status);
    const Result direct = fetch(server.url("/old"));
    EXPECT_EQ(direct.status, c.status);
    EXPECT_EQ(header(direct, "Location"), c.location);

    Request follow;
    follow.follow = true;
    const Result followed = fetch(server.url("/old"), follow);
    EXPECT_EQ(followed.code, CURLE_OK);
    EXPECT_EQ(followed.status, 200);
    EXPECT_EQ(followed.body, "moved here");
    EXPECT_EQ(followed.effectiveUrl, server.url("/new"));
  }
  std::vector<std::string> paths;
  for (const auto& rec : server.requests()) paths.push_back(rec.path);
  // Each case logs three requests: /old for the direct fetch, then /old and /new for the followed
  // one.
  EXPECT_EQ(paths, (std::vector<std::string>{"/old", "/old", "/new", "/old", "/old", "/new"}));
}

TEST(HttpServerTest, RecordsRequestsAndRunsHandlers) {
  HttpServer server;
  server.serve("/file", "0123456789abcdef");
  // The reply reflects the request: 201 shows that the method came through, and the number in the
  // body shows how many body bytes the handler was given.
  server.handle("/api", [](const testkit::RequestRecord& req) {
    testkit::Reply reply;
    reply.status = req.method == "POST" ? 201 : 400;
    reply.body = "got " + std::to_string(req.body.size());
    reply.contentType = "application/json";
    reply.headers.emplace_back("X-Handled", "yes");
    return reply;
  });

  CurlPtr h(curl_easy_init());
  Request ranged;
  ranged.range = "0-9";
  // The same name in two spellings. The record must join them in the order sent, "one, two", under
  // a single key found in any letter case.
  ranged.headers = {"X-Custom: one", "x-custom: two"};
  const Result first = perform(h.get(), server.url("/file?a=1&b=%20"), ranged);
  ASSERT_EQ(first.code, CURLE_OK);
  // Same handle, so curl can reuse the connection. The range and extra headers are gone because
  // perform() resets the options, which is why log[1].range is empty.
  const Result second = perform(h.get(), server.url("/file"));
  ASSERT_EQ(second.code, CURLE_OK);
  EXPECT_EQ(second.connects, 0) << "the second request should reuse the connection";

  struct Post {
    std::size_t size;
    std::vector<std::string> headers;
  };
  // Three ways for a body to arrive: small with a length, 2097152 bytes with a length, and
  // chunked, where curl leaves out Content-Length because of the header given.
  const std::vector<Post> posts = {
      {5, {}},
      {2u << 20, {}},  // big enough for curl to send "Expect: 100-continue"
      {70000, {"Transfer-Encoding: chunked"}},
  };
  for (const auto& p : posts) {
    Request post;
    post.method = "POST";
    post.body = HttpServer::pattern(0, p.size);
    post.headers = p.headers;
    const Result got = fetch(server.url("/api"), post);
    ASSERT_EQ(got.code, CURLE_OK);
    EXPECT_EQ(got.status, 201);
    EXPECT_EQ(got.body, "got " + std::to_string(p.size));
    EXPECT_TRUE(hasLine(got, "X-Handled: yes"));
    EXPECT_EQ(header(got, "Content-Type"), "application/json");
  }

  const auto log = server.requests();
  // Two GETs and three POSTs. The assertion stops the test before the indexing below could run
  // past the end.
  ASSERT_EQ(log.size(), 5u);
  const auto& rec = log[0];
  EXPECT_EQ(rec.method, "GET");
  // The target is kept as sent. Path and query are its parts on either side of "?", with "%20"
  // left undecoded.
  EXPECT_EQ(rec.target, "/file?a=1&b=%20");
  EXPECT_EQ(rec.path, "/file");
  EXPECT_EQ(rec.query, "a=1&b=%20");
  EXPECT_EQ(rec.headers.at("x-CUSTOM"), "one, two");
  EXPECT_EQ(rec.headers.at("host"), "127.0.0.1:" + std::to_string(server.port()));
  EXPECT_EQ(rec.range, "bytes=0-9");
  EXPECT_EQ(rec.status, 206);
  EXPECT_EQ(rec.bytesSent, 10u);
  EXPECT_GE(rec.finished, rec.time);
  EXPECT_EQ(log[1].connection, rec.connection);
  EXPECT_EQ(log[1].range, "");
  EXPECT_EQ(log[1].bytesSent, 16u);
  // The POSTs went through fetch(), whose new handle cannot reuse the connection of the GETs.
  EXPECT_NE(log[2].connection, rec.connection);
  for (std::size_t i = 0; i < posts.size(); ++i) {
    EXPECT_EQ(log[2 + i].method, "POST");
    EXPECT_TRUE(log[2 + i].body == HttpServer::pattern(0, posts[i].size)) << i;
    EXPECT_EQ(log[2 + i].status, 201);
  }
}

TEST(HttpServerTest, ServesManyClientsAtOnce) {
  HttpServer server;
  const std::uint64_t size = 1 << 20;
  server.serveGenerated("/f", size);
  constexpr int kThreads = 8;
  constexpr int kEach = 10;
  std::atomic<int> good{0};
  std::atomic<std::uint64_t> received{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Seeded with the thread's index, so every run asks for the same ranges.
      std::mt19937_64 rng(t);
      // An easy handle must not be used by two threads at once, so each thread has its own and
      // reuses its connection across its requests.
      CurlPtr h(curl_easy_init());
      for (int i = 0; i < kEach; ++i) {
        const std::uint64_t first = rng() % size;
        // Clamped to the last byte: first 1048000 plus 1000 becomes 1048575. The end is never
        // below the start, so each range is valid and at most 200000 bytes long.
        const std::uint64_t last = std::min(size - 1, first + rng() % 200000);
        Request r;
        r.range = std::to_string(first) + "-" + std::to_string(last);
        const Result got = perform(h.get(), server.url("/f"), r);
        // Counted before the checks, so bytes of a failed or wrong answer still enter the
        // comparison with the server's total.
        received += got.body.size();
        if (got.code == CURLE_OK && got.status == 206 &&
            got.body == HttpServer::pattern(first, last - first + 1))
          ++good;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(good, kThreads * kEach);
  EXPECT_EQ(server.requests().size(), static_cast<std::size_t>(kThreads * kEach));
  EXPECT_EQ(server.bodyBytesSent(), received.load());
}

TEST(HttpServerTest, RateLimitSlowsTheBody) {
  HttpServer server;
  server.serveGenerated("/slow", 200000);
  FaultPlan plan;
  plan.bytesPerSecond = 100000;
  server.setFaults("/slow", plan);
  const auto start = std::chrono::steady_clock::now();
  const Result got = fetch(server.url("/slow"));
  const auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(got.code, CURLE_OK);
  EXPECT_TRUE(got.body == HttpServer::pattern(0, 200000));
  // Only a lower bound: this checks the limit acts, bench/ measures it.
  EXPECT_GE(elapsed, 1500ms);
}

TEST(HttpServerTest, HeldAnswersGoOnOnceReleased) {
  HttpServer server;
  constexpr std::size_t kSize = 5000;
  server.serveGenerated("/held", kSize);
  FaultPlan plan;
  plan.holdAfter = 1000;
  // Counted from zero: request 0 passes whole, and request 1 is the first to stop after 1000
  // bytes.
  plan.holdFrom = 1;
  server.setFaults("/held", plan);
  EXPECT_TRUE(fetch(server.url("/held")).body == HttpServer::pattern(0, kSize))
      << "requests before holdFrom pass";

  Result held;
  const std::string url = server.url("/held");
  // The fetch blocks until releaseHeld() is called, so it needs a thread of its own.
  std::thread client([&] { held = fetch(url); });
  // The log is read while the answer is still under way: bytesSent grows as the body goes out, and
  // 1000 shows that the hold point has been reached.
  ASSERT_TRUE(testkit::waitFor([&] {
    const auto log = server.requests();
    return log.size() == 2 && log[1].bytesSent == 1000;
  }));
  // finished keeps its default value until the answer is complete.
  EXPECT_EQ(server.requests()[1].finished, std::chrono::steady_clock::time_point{});
  server.releaseHeld();
  // held is written by the client thread without a lock, so it may be read only after the join.
  client.join();
  EXPECT_EQ(held.code, CURLE_OK);
  EXPECT_TRUE(held.body == HttpServer::pattern(0, kSize));
  EXPECT_TRUE(fetch(server.url("/held")).body == HttpServer::pattern(0, kSize))
      << "once released, nothing is held";
}

TEST(HttpServerTest, DestructionEndsStallsAndIdleConnections) {
  auto server = std::make_unique<HttpServer>();
  server->serveGenerated("/stall", 100000);
  server->serveGenerated("/hang", 100000);
  server->serve("/ok", "fine");
  FaultPlan stall;
  stall.stallAfter = 500;
  stall.stallFor = std::chrono::minutes(10);
  server->setFaults("/stall", stall);
  FaultPlan hang;
  hang.stallBeforeHead = true;
  hang.stallFor = std::chrono::minutes(10);
  server->setFaults("/hang", hang);

  // A connection left idle after a finished request.
  CurlPtr idle(curl_easy_init());
  // The handle lives to the end of the test and keeps its connection open while the server is
  // destroyed.
  ASSERT_EQ(perform(idle.get(), server->url("/ok")).code, CURLE_OK);

  std::atomic<int> stalledCode{-1};
  std::atomic<int> hungCode{-1};
  // Built before the threads start, so that they use only these strings and never the server
  // object, which is destroyed while they run.
  const std::string stallUrl = server->url("/stall");
  const std::string hangUrl = server->url("/hang");
  std::thread stalled([&] { stalledCode = fetch(stallUrl).code; });
  std::thread hung([&] { hungCode = fetch(hangUrl).code; });
  // Both requests must be stuck before the server goes. The stalled one shows its 500 bytes. The
  // hung one sends nothing, so its entry in the log is the only sign.
  ASSERT_TRUE(testkit::waitFor([&] {
    int ready = 0;
    for (const auto& rec : server->requests()) {
      if (rec.path == "/stall" && rec.bytesSent == 500) ++ready;
      if (rec.path == "/hang") ++ready;
    }
    return ready == 2;
  }));

  const auto start = std::chrono::steady_clock::now();
  server.reset();
  // The stalls would last ten minutes; stopping must not wait for them.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
  stalled.join();
  hung.join();
  // Only failure is required, not a particular code: how curl reports the cut depends on how the
  // connection closes.
  EXPECT_NE(stalledCode, CURLE_OK);
  EXPECT_NE(hungCode, CURLE_OK);
}

TEST(HttpServerTest, SelfSignedHttpsNeedsItsCertificate) {
  // Cached in the build tree: the tests run there.
  const testkit::CertFiles certs = testkit::makeSelfSignedCert(std::filesystem::current_path());
  const testkit::CertFiles again = testkit::makeSelfSignedCert(std::filesystem::current_path());
  EXPECT_EQ(again.cert, certs.cert);
  // A newly made key would differ, so equal contents show that the second call used the cached
  // pair.
  EXPECT_EQ(testkit::readFile(again.key), testkit::readFile(certs.key));

  HttpServer server(certs);
  server.serve("/s", "secret");
  const std::string port = std::to_string(server.port());
  // Passing certificate files switches the server to TLS, and url() then gives the https scheme.
  EXPECT_EQ(server.url("/s"), "https://127.0.0.1:" + port + "/s");

  struct Case {
    std::string url;
    std::string caFile;
    CURLcode code;
  };
  const std::vector<Case> cases = {
      {server.url("/s"), "", CURLE_PEER_FAILED_VERIFICATION},
      {server.url("/s"), certs.cert, CURLE_OK},
      {"https://localhost:" + port + "/s", certs.cert, CURLE_OK},
      {server.url("/s"), "", CURLE_PEER_FAILED_VERIFICATION},  // trust is never remembered
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url + " CA " + c.caFile);
    Request r;
    r.caFile = c.caFile;
    const Result got = fetch(c.url, r);
    EXPECT_EQ(got.code, c.code) << curl_easy_strerror(got.code);
    if (c.code == CURLE_OK) {
      EXPECT_EQ(got.status, 200);
      EXPECT_EQ(got.body, "secret");
    }
  }
  // A refused handshake never gets as far as a request.
  EXPECT_EQ(server.requests().size(), 2u);
}

}  // namespace
