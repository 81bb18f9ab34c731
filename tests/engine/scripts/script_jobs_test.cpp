// Script jobs through the exports, against the real embedded interpreter and
// a fixture package whose behaviour the input picks.
#include <gtest/gtest.h>
#include <json/json.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/fetchengine.h"
#include "engine/core/engine_threads.h"
#include "scripts/run_python_manage.h"
#include "scripts/youtube_python_task.h"
#include "support/http_server.h"
#include "support/temp_dir.h"
#include "support/wait_for.h"
#include "engine/scripts/script_env.h"

namespace {

using testkit::CallbackKind;
using testkit::CallbackRecorder;
using scripttest::LogCapture;
using scripttest::ScriptEnv;
using scripttest::parseJson;
using scripttest::waitAnswer;
using namespace std::chrono_literals;

class ScriptJobs : public ::testing::Test {
 protected:
  void SetUp() override { CallbackRecorder::instance(); }
  void TearDown() override { terminationAll(); }

  // Waits until a hanging script has begun (it writes its result file).
  bool hangStarted(const ScriptEnv& env, const std::string& file = "parse.json") {
    return testkit::waitFor(
        [&] { return std::filesystem::exists(env.resultsPath() + file); }, 20s);
  }

  // Scripts stuck where the interpreter's interrupt never reaches them: in
  // an hour's sleep, and waiting for a server that takes the request and
  // never answers.
  std::vector<std::string> stuckInputs() {
    testkit::FaultPlan silent;
    silent.stallBeforeHead = true;
    silent.stallFor = std::chrono::minutes(10);
    server_.setFaults("/silent", silent);
    return {"sleep", "silent:" + server_.url("/silent")};
  }

  testkit::HttpServer server_;
};

// How long a test waits for an answer that is due at once: far below the
// hour a stuck script takes.
constexpr auto kPrompt = 30s;

// Every outcome of a parse or search call, in one interpreter. The work root
// holds a quote and a backslash, which must reach sys.path intact.
TEST_F(ScriptJobs, AnswersFollowTheScriptsOutcome) {
  ScriptEnv env(FETCHORA_SCRIPT_FIXTURE_DIR, "it's a \\ root");
  LogCapture log;
  setProxyServer("127.0.0.1:3128", "");
  checkUpdateYoutbueDl(env.spec().c_str());

  const std::string media = "\n";
  const struct Row {
    bool search;
    std::string input;
    int code;
    std::string text;  // exact answer; empty: checked below
  } rows[] = {
      {false, "short", 400, buildErrorJson("", true, "10002")},
      {false, "raise:first failure", 400, buildErrorJson("first failure", true, "10002")},
      {false, "raise:second failure", 400, buildErrorJson("second failure", true, "10002")},
      {false, "429", 429, "429"},
      {false, "nontext", 400, buildErrorJson("", true, "10002")},
      {false, "unknown input", 400, buildErrorJson("", true, "10002")},
      {true, "raise:search failure", 400, buildErrorJson("search failure", false, "10002")},
      {true, "429", 429, "429"},
      {false, "ok parse", 200, ""},
      {false, "login", 200, ""},
      {true, "ok search", 200, ""},
      {false, "syspath", 200, ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.input);
    const int id = row.search ? search(row.input.c_str(), "SID=secret-cookie")
                              : parseUtubedlUrl(row.input.c_str(), "SID=secret-cookie");
    const auto kind = row.search ? CallbackKind::SearchResult : CallbackKind::ParseUtubedlUrl;
    const auto answer = waitAnswer(kind, id);
    ASSERT_TRUE(answer) << CallbackRecorder::instance().dump();
    EXPECT_EQ(answer->arg(0), row.code);
    if (!row.text.empty()) {
      EXPECT_EQ(answer->text, row.text);
      continue;
    }
    const Json::Value doc = parseJson(answer->text);
    if (row.input == "login") {
      EXPECT_EQ(doc["code"]["error"].asString(), "10003");
      EXPECT_EQ(doc["code"]["redirect_url"].asString(), "http://127.0.0.1/login");
    } else if (row.input == "syspath") {
      // At the front, once, as the exact folder text.
      ASSERT_TRUE(doc["data"]["path"].isArray());
      EXPECT_EQ(doc["data"]["path"][0].asString(), env.scriptsPath());
      int times = 0;
      for (const auto& entry : doc["data"]["path"]) times += entry.asString() == env.scriptsPath();
      EXPECT_EQ(times, 1);
    } else {
      EXPECT_EQ(doc["data"]["input"].asString(), row.input);
      EXPECT_EQ(doc["data"]["cookies"].asString(), "SID=secret-cookie");
      EXPECT_EQ(doc["data"]["proxy"].asString(), "127.0.0.1:3128");
    }
  }
  EXPECT_EQ(log.text().find("secret-cookie"), std::string::npos);
}

TEST_F(ScriptJobs, ProxyCredentialsReachTheScriptsButNotTheLog) {
  ScriptEnv env(FETCHORA_SCRIPT_FIXTURE_DIR);
  LogCapture log;
  setProxyServer("http://127.0.0.1:3128", "user:pa55");
  checkUpdateYoutbueDl(env.spec().c_str());
  const int id = parseUtubedlUrl("ok", "");
  const auto answer = waitAnswer(CallbackKind::ParseUtubedlUrl, id);
  ASSERT_TRUE(answer);
  EXPECT_EQ(parseJson(answer->text)["data"]["proxy"].asString(), "http://user:pa55@127.0.0.1:3128");
  EXPECT_EQ(log.text().find("pa55"), std::string::npos);
}

TEST_F(ScriptJobs, DownloadFormatAnswers) {
  ScriptEnv env(FETCHORA_SCRIPT_FIXTURE_DIR);
  LogCapture log;
  checkUpdateYoutbueDl(env.spec().c_str());
  const struct {
    std::string source;
    int code;
  } rows[] = {{"http://127.0.0.1/v", 200}, {"empty", 3010}, {"raise", 3010}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.source);
    const int id = parseUrl(2, row.source.c_str(), 720, "vtt", "", "", "SID=secret-cookie", 1,
                            "item-7");
    const auto answer = waitAnswer(CallbackKind::RequestFromRemoteWwebServer, id);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->arg(0), row.code);
    if (row.code == 3010) {
      EXPECT_EQ(answer->text, "item-7");
      continue;
    }
    const Json::Value doc = parseJson(answer->text);
    EXPECT_EQ(doc["param"].asString(), "item-7");
    EXPECT_EQ(doc["request"]["sourceUrl"].asString(), row.source);
    EXPECT_EQ(doc["request"]["cookiesfile"].asString(), "SID=secret-cookie");
    EXPECT_EQ(doc["request"]["quality"].asInt(), 720);
  }
  // The compact request form reaches the same job.
  const int id = requestFromRemoteWwebServer("http://127.0.0.1/a\"quality*128k\"type*music\"param*p9", "");
  const auto answer = waitAnswer(CallbackKind::RequestFromRemoteWwebServer, id);
  ASSERT_TRUE(answer);
  const Json::Value doc = parseJson(answer->text);
  EXPECT_EQ(doc["request"]["filetpye"].asInt(), 1);
  EXPECT_EQ(doc["request"]["quality"].asInt(), 128);
  EXPECT_EQ(doc["param"].asString(), "p9");
  EXPECT_EQ(log.text().find("secret-cookie"), std::string::npos);
}

TEST_F(ScriptJobs, SiteListFillsTheUrlTestsAndReportsTheLoginLinks) {
  ScriptEnv env(FETCHORA_SCRIPT_FIXTURE_DIR);
  EXPECT_FALSE(isSearchlistUrl("http://site.example/watch?list=1"));
  EXPECT_FALSE(isLoginCookiesTagMatched("http://site.example/", "SID"));
  checkUpdateYoutbueDl(env.spec().c_str());
  const auto sites = CallbackRecorder::instance().waitForEvent(
      [](const testkit::CallbackEvent& e) { return e.kind == CallbackKind::SitesLoginUrlInfo; },
      30s);
  ASSERT_TRUE(sites);
  const Json::Value logins = parseJson(sites->text);
  EXPECT_EQ(logins[0][1].asString(), "http://127.0.0.1/login");
  EXPECT_TRUE(isSearchlistUrl("http://site.example/watch?list=1"));
  EXPECT_FALSE(isSearchlistUrl("http://site.example/watch"));
  EXPECT_TRUE(isSearchMixedUlr("http://site.example/mixed"));
  EXPECT_TRUE(isUrlInSupportedSites("https://site.example/v/1"));
  EXPECT_FALSE(isUrlInSupportedSites("https://other.example/v/1"));
  EXPECT_TRUE(isLoginCookiesTagMatched("http://site.example/", "SID"));
  EXPECT_FALSE(isLoginCookiesTagMatched("http://site.example/", "sid"));
}

TEST_F(ScriptJobs, ReachabilityAnswersThroughItsCallback) {
  ScriptEnv env(FETCHORA_SCRIPT_FIXTURE_DIR);
  checkUpdateYoutbueDl(env.spec().c_str());
  testNetworkValid();
  const auto answer = CallbackRecorder::instance().waitForEvent(
      [](const testkit::CallbackEvent& e) { return e.kind == CallbackKind::TestNetWorkValid; },
      30s);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->id, 1);
}

// The loaded function stays the one that runs even when the module rebinds
// its name (a borrowed reference would dangle here).
TEST_F(ScriptJobs, ModuleRebindingItsParseKeepsTheLoadedFunction) {
  ScriptEnv env(FETCHORA_SCRIPT_FIXTURE_DIR);
  checkUpdateYoutbueDl(env.spec().c_str());
  for (const char* input : {"rebind", "ok after rebind"}) {
    const int id = parseUtubedlUrl(input, "");
    const auto answer = waitAnswer(CallbackKind::ParseUtubedlUrl, id);
    ASSERT_TRUE(answer) << input;
    EXPECT_EQ(answer->arg(0), 200) << input;
  }
}

// A host program's callback that throws its own kind of exception: the
// first answer of each kind throws. The worker that made the call goes on:
// that job is over with its one answer, and the next job is answered.
struct HostError {};
std::atomic<int> thrownAnswers{0};
template <testkit::CallbackKind kind>
void throwFirst(int id, int code, const char* text) {
  static std::atomic<bool> thrown{false};
  if (!thrown.exchange(true)) {
    ++thrownAnswers;
    throw HostError{};
  }
  testkit::CallbackEvent event;
  event.kind = kind;
  event.id = id;
  event.args = {code};
  event.text = text != nullptr ? text : "";
  CallbackRecorder::instance().record(std::move(event));
}

TEST_F(ScriptJobs, AThrowingHostCallbackLeavesTheWorkersRunning) {
  ScriptEnv env(FETCHORA_SCRIPT_FIXTURE_DIR);
  checkUpdateYoutbueDl(env.spec().c_str());
  setParseUtubedlUrlCallback(&throwFirst<CallbackKind::ParseUtubedlUrl>);
  setRequestFromRemoteWwebServerCallback(&throwFirst<CallbackKind::RequestFromRemoteWwebServer>);
  const int thrownParse = parseUtubedlUrl("ok thrown", "");
  const int thrownFormat = parseUrl(2, "http://127.0.0.1/v", 720, "vtt", "", "", "", 1, "a");
  ASSERT_TRUE(testkit::waitFor([] { return thrownAnswers.load() == 2; }, 90s));
  const int parse = parseUtubedlUrl("ok after", "");
  const int format = parseUrl(2, "http://127.0.0.1/v", 720, "vtt", "", "", "", 1, "b");
  ASSERT_TRUE(waitAnswer(CallbackKind::ParseUtubedlUrl, parse));
  ASSERT_TRUE(waitAnswer(CallbackKind::RequestFromRemoteWwebServer, format));
  // Jobs of a queue run in order: the thrown ones gave no second answer.
  EXPECT_TRUE(CallbackRecorder::instance().events(CallbackKind::ParseUtubedlUrl, thrownParse).empty());
  EXPECT_TRUE(CallbackRecorder::instance()
                  .events(CallbackKind::RequestFromRemoteWwebServer, thrownFormat)
                  .empty());
  EXPECT_EQ(thrownAnswers.load(), 2);
}

TEST_F(ScriptJobs, CancelDuringAHangGivesNoAnswerAndFreesTheQueue) {
  ScriptEnv env(FETCHORA_SCRIPT_FIXTURE_DIR);
  checkUpdateYoutbueDl(env.spec().c_str());
  const int hung = parseUtubedlUrl("hang", "");
  ASSERT_TRUE(hangStarted(env));
  cancelDownoad(hung);
  const int next = parseUtubedlUrl("ok next", "");
  ASSERT_TRUE(waitAnswer(CallbackKind::ParseUtubedlUrl, next));
  EXPECT_EQ(CallbackRecorder::instance().events(CallbackKind::ParseUtubedlUrl, hung).size(), 0u);
}

TEST_F(ScriptJobs, HangOnTheParseQueueLeavesSearchAndFormatAnswered) {
  ScriptEnv env(FETCHORA_SCRIPT_FIXTURE_DIR);
  checkUpdateYoutbueDl(env.spec().c_str());
  const int hung = parseUtubedlUrl("hang", "");
  ASSERT_TRUE(hangStarted(env));
  const int searched = search("ok search", "");
  const int format = parseUrl(2, "http://127.0.0.1/v", 720, "vtt", "", "", "", 1, "k");
  auto searchAnswer = waitAnswer(CallbackKind::SearchResult, searched);
  auto formatAnswer = waitAnswer(CallbackKind::RequestFromRemoteWwebServer, format);
  ASSERT_TRUE(searchAnswer);
  ASSERT_TRUE(formatAnswer);
  EXPECT_EQ(searchAnswer->arg(0), 200);
  EXPECT_EQ(formatAnswer->arg(0), 200);
  cancelDownoad(hung);
}

// A call past its limit is answered as timed out and the next job of its
// queue runs: a looping script is interrupted; one stuck in a sleep or a
// socket wait, where the interrupt does not reach, is given up on.
TEST_F(ScriptJobs, TimeLimitInterruptsAndAnswersTimedOut) {
  ScriptEnv env(FETCHORA_SCRIPT_FIXTURE_DIR);
  checkUpdateYoutbueDl(env.spec().c_str());
  // The looping one first: it ends once interrupted, so the stuck ones after
  // it stay within the workers a queue may give up on.
  std::vector<std::string> inputs = {"hang"};
  for (const auto& input : stuckInputs()) inputs.push_back(input);
  for (const auto& input : inputs) {
    SCOPED_TRACE(input);
    RunPythonManage::instance()->setCallTimeLimits(300ms, 300ms);
    const int hung = parseUtubedlUrl(input.c_str(), "");
    const int format = parseUrl(2, input.c_str(), 720, "vtt", "", "", "", 1, "param-9");
    const auto parseAnswer = waitAnswer(CallbackKind::ParseUtubedlUrl, hung, kPrompt);
    const auto formatAnswer = waitAnswer(CallbackKind::RequestFromRemoteWwebServer, format, kPrompt);
    ASSERT_TRUE(parseAnswer);
    ASSERT_TRUE(formatAnswer);
    EXPECT_EQ(parseAnswer->arg(0), 400);
    EXPECT_EQ(parseAnswer->text, buildErrorJson("timed out", true, "10002"));
    EXPECT_EQ(formatAnswer->arg(0), 3010);
    EXPECT_EQ(formatAnswer->text, "param-9");
    // The interrupt does not leak into the next job on the same thread.
    // The next jobs get the time a loaded machine needs (a leaked interrupt
    // would fail them at once, whatever their limit).
    RunPythonManage::instance()->setCallTimeLimits(kPrompt, kPrompt);
    const int next = parseUtubedlUrl("ok next", "");
    const int nextFormat = parseUrl(2, "http://127.0.0.1/v", 720, "vtt", "", "", "", 1, "n");
    const auto nextAnswer = waitAnswer(CallbackKind::ParseUtubedlUrl, next, kPrompt);
    const auto nextFormatAnswer =
        waitAnswer(CallbackKind::RequestFromRemoteWwebServer, nextFormat, kPrompt);
    ASSERT_TRUE(nextAnswer);
    ASSERT_TRUE(nextFormatAnswer);
    EXPECT_EQ(nextAnswer->arg(0), 200);
    EXPECT_EQ(nextFormatAnswer->arg(0), 200);
  }
  // Each call gave exactly one answer.
  for (const auto kind : {CallbackKind::ParseUtubedlUrl, CallbackKind::RequestFromRemoteWwebServer}) {
    EXPECT_EQ(CallbackRecorder::instance().events(kind).size(), 2 * inputs.size())
        << CallbackRecorder::instance().dump();
  }
}

// Search and format jobs wait for the first parse-queue job (the updater);
// of three searches queued meanwhile only the newest runs.
TEST_F(ScriptJobs, QueuedSearchesWaitAndOnlyTheNewestRuns) {
  ScriptEnv env(FETCHORA_SCRIPT_FIXTURE_DIR);
  const int first = search("ok one", "");
  const int second = search("ok two", "");
  const int third = search("ok three", "");
  const int format = parseUrl(2, "http://127.0.0.1/v", 720, "vtt", "", "", "", 1, "k");
  EXPECT_FALSE(RunPythonManage::instance()->ready());
  checkUpdateYoutbueDl(env.spec().c_str());
  const auto answer = waitAnswer(CallbackKind::SearchResult, third);
  const auto formatAnswer = waitAnswer(CallbackKind::RequestFromRemoteWwebServer, format);
  ASSERT_TRUE(answer);
  ASSERT_TRUE(formatAnswer);
  EXPECT_EQ(parseJson(answer->text)["data"]["input"].asString(), "ok three");
  // The searches and the format request waited for the start-up job (the
  // updater); the site lists come from the job queued after it, which may
  // answer before or after them.
  ASSERT_TRUE(CallbackRecorder::instance().waitForEvent(
      [](const testkit::CallbackEvent& e) { return e.kind == CallbackKind::SitesLoginUrlInfo; },
      std::chrono::seconds(90)));
  EXPECT_EQ(CallbackRecorder::instance().events(CallbackKind::SitesLoginUrlInfo).size(), 1u);
  // A later search is answered too; the replaced ones never are.
  const int later = search("ok later", "");
  ASSERT_TRUE(waitAnswer(CallbackKind::SearchResult, later));
  EXPECT_TRUE(CallbackRecorder::instance().events(CallbackKind::SearchResult, first).empty());
  EXPECT_TRUE(CallbackRecorder::instance().events(CallbackKind::SearchResult, second).empty());
}

TEST_F(ScriptJobs, MissingModuleAnswersInitFailed) {
  ScriptEnv env("");  // nothing installed
  checkUpdateYoutbueDl(env.spec().c_str());
  const int parsed = parseUtubedlUrl("ok", "");
  const int searched = search("ok", "");
  const int format = parseUrl(2, "http://127.0.0.1/v", 720, "vtt", "", "", "", 1, "p1");
  const auto parseAnswer = waitAnswer(CallbackKind::ParseUtubedlUrl, parsed);
  const auto searchAnswer = waitAnswer(CallbackKind::SearchResult, searched);
  const auto formatAnswer = waitAnswer(CallbackKind::RequestFromRemoteWwebServer, format);
  ASSERT_TRUE(parseAnswer && searchAnswer && formatAnswer);
  EXPECT_EQ(parseAnswer->arg(0), 200);
  EXPECT_EQ(parseAnswer->text, buildErrorJson("init failed", true, "50002"));
  EXPECT_EQ(searchAnswer->text, buildErrorJson("init failed", true, "50002"));
  EXPECT_EQ(formatAnswer->arg(0), 3010);
  EXPECT_EQ(formatAnswer->text, "p1");
  // Installing the scripts later makes the next job load them.
  std::filesystem::copy(FETCHORA_SCRIPT_FIXTURE_DIR, env.scriptsPath(),
                        std::filesystem::copy_options::recursive);
  const int again = parseUtubedlUrl("ok again", "");
  const auto againAnswer = waitAnswer(CallbackKind::ParseUtubedlUrl, again);
  ASSERT_TRUE(againAnswer);
  EXPECT_EQ(parseJson(againAnswer->text)["data"]["input"].asString(), "ok again");
}

// A failed import of the scripts is logged as Python tells it: the error
// and where it happened.
TEST_F(ScriptJobs, FailedImportIsLoggedWithItsTraceback) {
  ScriptEnv env("");
  testkit::writeFile(env.scriptsPath() + "quorvex.py",
                     "import json\nimport fetchora_no_such_helper\n");
  LogCapture log;
  checkUpdateYoutbueDl(env.spec().c_str());
  const auto answer = waitAnswer(CallbackKind::ParseUtubedlUrl, parseUtubedlUrl("ok", ""));
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->text, buildErrorJson("init failed", true, "50002"));
  const std::string text = log.text();
  EXPECT_NE(text.find("Traceback (most recent call last)"), std::string::npos) << text;
  EXPECT_NE(text.find("quorvex.py\", line 2"), std::string::npos) << text;
  EXPECT_NE(text.find("No module named 'fetchora_no_such_helper'"), std::string::npos) << text;
}

// A home folder with a broken standard library makes the start fail: it is
// not retried, and every job is still answered.
TEST_F(ScriptJobs, FailedInterpreterStartAnswersEveryJob) {
  ScriptEnv env(FETCHORA_SCRIPT_FIXTURE_DIR);
  const std::string lib = env.appPath() + "python3/lib/python3.11/";
  std::filesystem::create_directories(lib);
  testkit::writeFile(lib + "os.py", "raise ImportError('broken standard library')\n");
  checkUpdateYoutbueDl(env.spec().c_str());
  const int parsed = parseUtubedlUrl("ok", "");
  const int format = parseUrl(2, "http://127.0.0.1/v", 720, "vtt", "", "", "", 1, "p2");
  testNetworkValid();
  const auto parseAnswer = waitAnswer(CallbackKind::ParseUtubedlUrl, parsed);
  const auto formatAnswer = waitAnswer(CallbackKind::RequestFromRemoteWwebServer, format);
  const auto reachable = CallbackRecorder::instance().waitForEvent(
      [](const testkit::CallbackEvent& e) { return e.kind == CallbackKind::TestNetWorkValid; });
  ASSERT_TRUE(parseAnswer && formatAnswer && reachable);
  EXPECT_EQ(parseAnswer->text, buildErrorJson("init failed", true, "50002"));
  EXPECT_EQ(formatAnswer->arg(0), 3010);
  EXPECT_EQ(reachable->id, 0);
}

TEST_F(ScriptJobs, TerminationAllInterruptsARunningScriptAndJoinsTheWorkers) {
  ScriptEnv env(FETCHORA_SCRIPT_FIXTURE_DIR);
  checkUpdateYoutbueDl(env.spec().c_str());
  const int hung = parseUtubedlUrl("hang", "");
  ASSERT_TRUE(hangStarted(env));
  EXPECT_EQ(coretest::threadsNamed("script-parse"), 1);
  terminationAll();
  EXPECT_EQ(coretest::threadsNamed("script-parse"), 0);
  EXPECT_EQ(coretest::threadsNamed("script-search"), 0);
  EXPECT_EQ(coretest::threadsNamed("script-format"), 0);
  EXPECT_EQ(coretest::threadsNamed("script-watch"), 0);
  EXPECT_TRUE(CallbackRecorder::instance().events(CallbackKind::ParseUtubedlUrl, hung).empty());
}

// The scripts' sockets time out by themselves: one that the time limit
// gave up on does not wait for ever.
TEST_F(ScriptJobs, ScriptSocketsHaveADefaultTimeout) {
  ScriptEnv env(FETCHORA_SCRIPT_FIXTURE_DIR);
  checkUpdateYoutbueDl(env.spec().c_str());
  const auto answer = waitAnswer(CallbackKind::ParseUtubedlUrl, parseUtubedlUrl("sockettimeout", ""));
  ASSERT_TRUE(answer);
  const Json::Value timeout = parseJson(answer->text)["data"]["timeout"];
  ASSERT_TRUE(timeout.isNumeric()) << answer->text;
  EXPECT_GT(timeout.asDouble(), 0.0);
}

TEST_F(ScriptJobs, CancelOfAStuckScriptFreesTheQueue) {
  ScriptEnv env(FETCHORA_SCRIPT_FIXTURE_DIR);
  checkUpdateYoutbueDl(env.spec().c_str());
  for (const auto& input : stuckInputs()) {
    SCOPED_TRACE(input);
    std::filesystem::remove(env.resultsPath() + "parse.json");
    const int stuck = parseUtubedlUrl(input.c_str(), "");
    ASSERT_TRUE(hangStarted(env));
    cancelDownoad(stuck);
    const auto next = waitAnswer(CallbackKind::ParseUtubedlUrl, parseUtubedlUrl("ok next", ""), kPrompt);
    ASSERT_TRUE(next);
    EXPECT_EQ(next->arg(0), 200);
    EXPECT_TRUE(CallbackRecorder::instance().events(CallbackKind::ParseUtubedlUrl, stuck).empty());
  }
}

// Every stuck call is answered, but a queue keeps at most two workers that
// it gave up on beside the one that serves it: past that, no new worker
// starts until a stuck one comes back.
TEST_F(ScriptJobs, WorkersGivenUpOnAreBounded) {
  ScriptEnv env(FETCHORA_SCRIPT_FIXTURE_DIR);
  checkUpdateYoutbueDl(env.spec().c_str());
  // The scripts are imported first, under the usual limit: an import past
  // the short one below (a loaded machine) would time the first call out
  // without giving up on its worker.
  const auto warm = waitAnswer(CallbackKind::ParseUtubedlUrl, parseUtubedlUrl("ok warm", ""), kPrompt);
  ASSERT_TRUE(warm);
  ASSERT_EQ(warm->arg(0), 200);
  RunPythonManage::instance()->setCallTimeLimits(300ms, 300ms);
  std::vector<int> stuck;
  for (int i = 0; i < 4; ++i) stuck.push_back(parseUtubedlUrl("sleep", ""));
  for (int i = 0; i < 3; ++i) {
    const auto answer = waitAnswer(CallbackKind::ParseUtubedlUrl, stuck[i], kPrompt);
    ASSERT_TRUE(answer) << i;
    EXPECT_EQ(answer->text, buildErrorJson("timed out", true, "10002"));
  }
  EXPECT_EQ(coretest::threadsNamed("script-parse"), 3);
}

// Shut-down gives up on a stuck call instead of waiting out its join bound
// (five seconds per stuck worker before).
TEST_F(ScriptJobs, TerminationAllReturnsWhileScriptsAreStuck) {
  ScriptEnv env(FETCHORA_SCRIPT_FIXTURE_DIR);
  checkUpdateYoutbueDl(env.spec().c_str());
  const auto inputs = stuckInputs();
  const int stuck = parseUtubedlUrl(inputs[0].c_str(), "");
  const int stuckFormat = parseUrl(2, inputs[1].c_str(), 720, "vtt", "", "", "", 1, "p");
  ASSERT_TRUE(hangStarted(env));
  ASSERT_TRUE(hangStarted(env, "parsedownload.json"));
  std::packaged_task<void()> quit([] { terminationAll(); });
  auto quitted = quit.get_future();
  std::thread(std::move(quit)).detach();
  ASSERT_EQ(quitted.wait_for(3s), std::future_status::ready);
  EXPECT_EQ(coretest::threadsNamed("script-search"), 0);
  EXPECT_EQ(coretest::threadsNamed("script-watch"), 0);
  EXPECT_TRUE(CallbackRecorder::instance().events(CallbackKind::ParseUtubedlUrl, stuck).empty());
  EXPECT_TRUE(CallbackRecorder::instance()
                  .events(CallbackKind::RequestFromRemoteWwebServer, stuckFormat)
                  .empty());
}


// A package whose import never returns: every request is answered as timed
// out within its limit, on all three queues, while the import is stuck; the
// one thread stuck in it is all that stays behind after shut-down, and an
// import that can be interrupted leaves nothing. Once the package imports,
// the next request is answered by it.
struct StuckImport {
  const char* name;
  // Module text run at import; MARK names a file that exists while it is
  // to be stuck.
  const char* body;
  bool interruptible;
};
void PrintTo(const StuckImport& stuck, std::ostream* out) { *out << stuck.name; }

class StuckImports : public ScriptJobs, public ::testing::WithParamInterface<StuckImport> {};

TEST_P(StuckImports, RequestsAnswerTimedOutAndShutDownEndsTheWorkers) {
  ScriptEnv env("");
  const std::string mark = env.appPath() + "stuck";
  testkit::writeFile(mark, "");
  const std::string fixture =
      testkit::readFile(std::string(FETCHORA_SCRIPT_FIXTURE_DIR) + "/quorvex.py");
  testkit::writeFile(env.scriptsPath() + "quorvex.py",
                     "MARK = " + Json::valueToQuotedString(mark.c_str()) + "\n" + GetParam().body +
                         fixture);
  RunPythonManage::instance()->setCallTimeLimits(300ms, 300ms);
  checkUpdateYoutbueDl(env.spec().c_str());
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    const int parsed = parseUtubedlUrl("ok", "");
    const int searched = search("ok", "");
    const int format = parseUrl(2, "http://127.0.0.1/v", 720, "vtt", "", "", "", 1, "p-stuck");
    const auto parseAnswer = waitAnswer(CallbackKind::ParseUtubedlUrl, parsed, kPrompt);
    const auto searchAnswer = waitAnswer(CallbackKind::SearchResult, searched, kPrompt);
    const auto formatAnswer =
        waitAnswer(CallbackKind::RequestFromRemoteWwebServer, format, kPrompt);
    ASSERT_TRUE(parseAnswer && searchAnswer && formatAnswer) << CallbackRecorder::instance().dump();
    EXPECT_EQ(parseAnswer->text, buildErrorJson("timed out", true, "10002"));
    EXPECT_EQ(searchAnswer->text, buildErrorJson("timed out", false, "10002"));
    EXPECT_EQ(formatAnswer->arg(0), 3010);
    EXPECT_EQ(formatAnswer->text, "p-stuck");
  }
  if (GetParam().interruptible) {
    std::filesystem::remove(mark);
    // The import itself counts against the limit: a slow machine gets time.
    RunPythonManage::instance()->setCallTimeLimits(60s, 60s);
    const auto answer =
        waitAnswer(CallbackKind::ParseUtubedlUrl, parseUtubedlUrl("ok now", ""), kPrompt);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->arg(0), 200) << answer->text;
  }
  terminationAll();
  // The first job of any queue may be the one that imports.
  const int left = coretest::threadsNamed("script-parse") + coretest::threadsNamed("script-search") +
                   coretest::threadsNamed("script-format");
  EXPECT_EQ(left, GetParam().interruptible ? 0 : 1) << coretest::threadNames();
  EXPECT_EQ(coretest::threadsNamed("script-watch"), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Imports, StuckImports,
    ::testing::Values(
        StuckImport{"Sleeps", "import time\ntime.sleep(3600)\n", false},
        StuckImport{"Spins", "import os\nwhile os.path.exists(MARK):\n    pass\n", true}),
    [](const ::testing::TestParamInfo<StuckImport>& info) { return std::string(info.param.name); });

// What the scripts print goes to the engine log, never to the program's own
// output, and only so much of it: one long line is cut, and past the limit
// of a call one line says the rest was dropped.
TEST_F(ScriptJobs, ScriptOutputGoesToTheLogWithinItsBound) {
  ScriptEnv env(FETCHORA_SCRIPT_FIXTURE_DIR);
  LogCapture log;
  checkUpdateYoutbueDl(env.spec().c_str());
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  const auto answer = waitAnswer(CallbackKind::ParseUtubedlUrl, parseUtubedlUrl("spew", ""));
  const auto after = waitAnswer(CallbackKind::ParseUtubedlUrl, parseUtubedlUrl("spew", ""));
  const std::string out = testing::internal::GetCapturedStdout();
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(answer && after);
  EXPECT_EQ(answer->arg(0), 200);
  EXPECT_EQ(out.find("spew"), std::string::npos) << out.size() << " bytes on stdout";
  EXPECT_EQ(err.find("spew"), std::string::npos) << err.size() << " bytes on stderr";
  const std::string text = log.text();
  EXPECT_LT(text.size(), 2u << 20);
  EXPECT_NE(text.find("script stdout: spew line 0\r\n"), std::string::npos);
  EXPECT_NE(text.find("script stderr: spew error\r\n"), std::string::npos);
  EXPECT_EQ(text.find(std::string(64 << 10, 'o')), std::string::npos) << "a long line is cut";
  // Each call starts with its own allowance and says once what it dropped.
  std::size_t dropped = 0;
  for (auto at = text.find("script output"); at != std::string::npos;
       at = text.find("script output", at + 1)) {
    ++dropped;
  }
  EXPECT_EQ(dropped, 2u) << text.substr(0, 2000);
}

}  // namespace
