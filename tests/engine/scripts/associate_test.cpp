// Search suggestions against the loopback server, and the search history.
#include "scripts/associate_manage.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "core/fetchengine.h"
#include "platform/debug_output.h"
#include "engine/scripts/script_env.h"
#include "scripts/run_python_manage.h"
#include "support/callback_recorder.h"
#include "support/http_server.h"
#include "support/temp_dir.h"
#include "support/wait_for.h"

namespace {

using namespace std::chrono_literals;
using testkit::CallbackKind;
using testkit::CallbackRecorder;
using testkit::HttpServer;
using testkit::Reply;
using testkit::RequestRecord;

// The fixed part of the query, compared byte for byte. The escaped keyword follows q= directly, so
// q has to stay the last parameter: the burst test's handler also finds the keyword behind the
// last equals sign.
const char kQueryHead[] =
    "client=youtube&hl=en&gl=gb&sugexp=psrt2_3e%2Cytpso.bo.me%3D1%2Cytpso.bo.rm%3D4%2Cytpso.bo."
    "wc%3D5%2Cytpso.bo.fp%3D1.07%2Cytpso.bo.rp%3D1.57%2Ccfro%3D1%2Cytpso.bo.me%3D0&gs_rn=64&gs_"
    "ri=youtube&tok=Rn3-tWq7LmZc0aHs2dKe9x&ds=yt&cp=6&gs_id=fl&gs_gbg="
    "8KwE51mRxTzV4cNa0gHqJ2sYb6LoP3e&q=";

// Wraps json in the call the service sends around its answer, which the client has to strip before
// it can parse the list.
std::string jsonp(const std::string& json) { return "window.google.ac.h(" + json + ")"; }

// Runs the suggestion and history exports against a loopback server and a script environment of
// the test's own. Answers are found in the process-wide CallbackRecorder by the id an export
// returned; requests that end without an answer are known by their debug line, which the sink
// keeps in lines_.
class Suggestions : public ::testing::Test {
 protected:
  void SetUp() override {
    CallbackRecorder::instance();
    // The sink captures this, so it must not outlive the fixture; the one it replaces is kept for
    // TearDown to put back.
    previousSink_ = platform::setDebugSink([this](const std::string& line) {
      std::lock_guard<std::mutex> lock(linesMutex_);
      lines_.push_back(line);
    });
    ::setenv("FETCHORA_SUGGEST_BASE_URL", server_.url("").c_str(), 1);
    RunPythonManage::instance()->setWorkPath(env_.spec());
  }
  void TearDown() override {
    // Comes first, so that work still under way can log into lines_ while the sink and the members
    // it uses exist.
    terminationAll();
    platform::setDebugSink(previousSink_);
    ::unsetenv("FETCHORA_SUGGEST_BASE_URL");
  }

  // A suggestion request is over: answered, or logged as not answered.
  bool settled(int id) {
    // The id is part of the text and whole lines are compared, line end included, so another
    // request's line cannot settle this one.
    const std::string unanswered = "suggestions: no answer for " + std::to_string(id) + "\r\n";
    return testkit::waitFor(
        [&] {
          if (!CallbackRecorder::instance().events(CallbackKind::Associate, id).empty()) return true;
          std::lock_guard<std::mutex> lock(linesMutex_);
          return std::find(lines_.begin(), lines_.end(), unanswered) != lines_.end();
        },
        30s);
  }

  // Answers every suggestion request with body.
  void answerWith(const std::string& body) {
    // body is captured by value, as the handler runs after answerWith has returned. A later call
    // puts a new answer in place of the old one, which ResponseTable uses for its rows.
    server_.handle("/complete/search", [body](const RequestRecord&) {
      Reply reply;
      reply.body = body;
      reply.contentType = "text/javascript";
      return reply;
    });
  }
  std::optional<testkit::CallbackEvent> waitFor(CallbackKind kind, int id) {
    return CallbackRecorder::instance().waitForEvent(testkit::isEvent(kind, id), 30s);
  }
  // Jobs run in order: once a later history answer is there, every job
  // before it has run.
  void drain() { ASSERT_TRUE(waitFor(CallbackKind::AssociateHistory, associateHistory())); }
  // Counts over all ids, so an answer to a request that a newer one replaced would show here too.
  std::size_t suggestionAnswers() const {
    return CallbackRecorder::instance().events(CallbackKind::Associate).size();
  }
  std::string historyFile() const { return env_.resultsPath() + "history.txt"; }
  // Asks for the history and waits for it, so saves and erases asked for earlier have run by then.
  // An empty list stands for the answer null, which has no entries to walk, and also for no answer
  // within 30 s.
  std::vector<std::string> historyNow() {
    const auto answer = waitFor(CallbackKind::AssociateHistory, associateHistory());
    std::vector<std::string> list;
    if (!answer) return list;
    for (const auto& entry : scripttest::parseJson(answer->text)) list.push_back(entry.asString());
    return list;
  }

  scripttest::ScriptEnv env_{""};
  HttpServer server_;
  std::mutex linesMutex_;
  // Filled by the sink and read by settled, both under linesMutex_, since lines can arrive while
  // the test is reading.
  std::vector<std::string> lines_;
  platform::DebugSink previousSink_;
};

TEST_F(Suggestions, ExactQueryAndSuggestionsInOrder) {
  // Four kinds of row: a plain one, one with an extra array, an empty one and a bare text. Just
  // the first two hold a suggestion, so the answer has two entries, and the object after the list
  // is passed over.
  answerWith(jsonp(R"(["abc",[["abc news",0],["abc kids",0,[1]],[],"x"],{"k":"v"}])"));
  const int id = associate("abc, d\xC3\xA9");
  const auto answer = waitFor(CallbackKind::Associate, id);
  ASSERT_TRUE(answer) << CallbackRecorder::instance().dump();
  EXPECT_EQ(answer->text, "[ \"abc news\", \"abc kids\" ]\n");
  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].path, "/complete/search");
  // The comma, the space and each of the two UTF-8 bytes of the last letter become an escape of
  // their own; a space is %20, not a plus sign.
  EXPECT_EQ(requests[0].query, std::string(kQueryHead) + "abc%2C%20d%C3%A9");
}

// Letters, digits and the signs - . _ ~ stay as they are, and each other byte in the table turns
// into a percent sign and two upper case hex digits. The escaped text can be read from a job that
// was merely constructed, so no server is needed.
TEST(SuggestionKeyword, EscapingTable) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a, b", "a%2C%20b"},
      {"d\xC3\xA9j\xC3\xA0", "d%C3%A9j%C3%A0"},
      {"a+b/c?d%e#f&g=h", "a%2Bb%2Fc%3Fd%25e%23f%26g%3Dh"},
      {"Az09-._~", "Az09-._~"},
      {"(live) \"x\"", "%28live%29%20%22x%22"},
      {"", ""},
  };
  for (const auto& [keyword, escaped] : cases) {
    Associate job(1, keyword.c_str());
    EXPECT_EQ(job.keyword(), escaped) << keyword;
  }
}

TEST_F(Suggestions, ResponseTable) {
  struct Case {
    const char* name;
    std::string body;
    std::optional<std::string> answer;  // none: no answer at all
  };
  // Two failures are told apart: JSON without a suggestion list is answered with null, while a
  // body that is no JSON, or is empty, gives no event. In the first row the parentheses inside the
  // texts must not be taken for the end of the wrapper.
  const std::vector<Case> cases = {
      {"parentheses inside a suggestion", jsonp(R"J(["q",[["song (live)",0],[":)",0]]])J"),
       "[ \"song (live)\", \":)\" ]\n"},
      {"plain JSON without the wrapper", R"(["q",[["plain",0]]])", "[ \"plain\" ]\n"},
      {"wrong shape", jsonp(R"({"q":1})"), "null\n"},
      {"only the typed text", jsonp(R"(["q"])"), "null\n"},
      {"HTML error page", "<html><body>Error (503)</body></html>", std::nullopt},
      {"empty body", "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    answerWith(c.body);
    const int id = associate("q");
    // Waiting for either outcome lets the rows without an answer finish at their debug line rather
    // than at a timeout, and makes the check for no events below meaningful.
    ASSERT_TRUE(settled(id));
    const auto answers = CallbackRecorder::instance().events(CallbackKind::Associate, id);
    if (c.answer) {
      ASSERT_EQ(answers.size(), 1u);
      EXPECT_EQ(answers[0].text, *c.answer);
    } else {
      EXPECT_TRUE(answers.empty());
    }
  }
}

// The first request of a burst hangs at the service: the newer requests
// end it and do not wait for it; only the newest is answered, and a save
// made during the burst is kept.
TEST_F(Suggestions, BurstIsAnsweredOnceForTheNewestAndKeepsASave) {
  // Shared with the server's connection threads, which may still be in the
  // handler when the test body returns.
  struct Hold {
    std::atomic<bool> release{false};
    std::atomic<int> seen{0};
  };
  const auto hold = std::make_shared<Hold>();
  // Refers into hold, which the local pointer keeps alive here while the handler owns a copy of
  // its own.
  std::atomic<int>& seen = hold->seen;
  server_.handle("/complete/search", [hold](const RequestRecord& request) {
    // The first request is held until the test ends.
    if (hold->seen.fetch_add(1) == 0) testkit::waitFor([&] { return hold->release.load(); }, 60s);
    Reply reply;
    // Echoes the keyword of the request itself, so an answer shows whom it belongs to: a query
    // ending in q=k19 gives a list with the one entry k19.
    reply.body = jsonp(R"(["q",[[")" + request.query.substr(request.query.rfind('=') + 1) +
                       R"(",0]]])");
    return reply;
  });
  std::vector<int> ids;
  ids.push_back(associate("k0"));
  // The burst begins once k0 is at the server; before that, a newer request could replace it
  // without it ever hanging.
  ASSERT_TRUE(testkit::waitFor([&] { return seen.load() == 1; }, 30s));
  for (int i = 1; i < 20; ++i) {
    ids.push_back(associate(("k" + std::to_string(i)).c_str()));
    // Placed amid the burst, so that dropping the outdated suggestion requests would show if it
    // dropped a save as well.
    if (i == 10) saveAssociateHistory("saved during the burst");
  }
  const auto answer = waitFor(CallbackKind::Associate, ids.back());
  ASSERT_TRUE(answer) << "answered while the first request still hangs";
  EXPECT_EQ(answer->text, "[ \"k19\" ]\n");
  // k0 is over while its handler is still held, so the client ended it and not the server. The
  // count below shows that it ended without an answer.
  EXPECT_TRUE(settled(ids.front()));
  drain();
  EXPECT_EQ(suggestionAnswers(), 1u) << CallbackRecorder::instance().dump();
  // A lower bound, as requests between the first and the newest may or may not reach the server
  // before they are replaced.
  EXPECT_GE(seen.load(), 2) << "the held request and the newest one";
  EXPECT_EQ(scripttest::parseJson(testkit::readFile(historyFile()))[0].asString(),
            "saved during the burst");
  // Lets the held handler return now; without this it would wait out its 60 s.
  hold->release.store(true);
}

// A host program's AssociateCallback that throws its own kind of exception
// on its first call: the suggestion thread goes on and answers the next
// request.
struct HostError {};
// Global because the callback is a plain function pointer, which cannot capture a counter.
std::atomic<int> thrownSuggestions{0};
// Throws on the first call. From the second on it records the event itself, so the fixture's
// waitFor still finds answers while this function is the callback.
void throwFirstSuggestion(int id, const char* text) {
  if (thrownSuggestions.fetch_add(1) == 0) throw HostError{};
  testkit::CallbackEvent event;
  event.kind = CallbackKind::Associate;
  event.id = id;
  // A null text is recorded as an empty one, since a std::string cannot be assigned from a null
  // pointer.
  event.text = text != nullptr ? text : "";
  CallbackRecorder::instance().record(std::move(event));
}

TEST_F(Suggestions, AThrowingHostCallbackLeavesTheThreadRunning) {
  answerWith(jsonp(R"(["q",[["x",0]]])"));
  setAssociateCallback(&throwFirstSuggestion);
  associate("first");
  // The second request waits for the throw; made sooner, it could end the first one before its
  // callback ran.
  ASSERT_TRUE(testkit::waitFor([] { return thrownSuggestions.load() == 1; }, 30s));
  const int next = associate("next");
  const auto answer = waitFor(CallbackKind::Associate, next);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->text, "[ \"x\" ]\n");
}

// The history is local: it is answered at once while a suggestion request
// hangs at the service.
TEST_F(Suggestions, HistoryNeverWaitsBehindTheNetwork) {
  testkit::FaultPlan hang;
  hang.stallBeforeHead = true;
  // Far longer than the 5 s the history is given below, so a history answer in time cannot have
  // waited for this request.
  hang.stallFor = 60000ms;
  answerWith(jsonp(R"(["q",[["x",0]]])"));
  server_.setFaults("/complete/search", hang);
  saveAssociateHistory("local");
  const int id = associate("q");
  // The request is at the server before the history is asked for, so the two do overlap.
  ASSERT_TRUE(testkit::waitFor([&] { return server_.requests().size() == 1; }, 30s));
  const auto history = CallbackRecorder::instance().waitForEvent(
      testkit::isEvent(CallbackKind::AssociateHistory, associateHistory()), 5s);
  ASSERT_TRUE(history) << "the history waited for the suggestion service";
  EXPECT_EQ(history->text, "[ \"local\" ]\n");
  EXPECT_TRUE(CallbackRecorder::instance().events(CallbackKind::Associate, id).empty());
}

// A suggestion request ends on its own: one that trickles without end is
// given up at its deadline, one far larger than any suggestion list at its
// cap; neither is answered nor held whole.
TEST_F(Suggestions, TricklingAndHugeAnswersAreGivenUp) {
  struct Case {
    const char* name;
    // At 20 bytes a second the 35 MiB body would take about 21 days, so that row can end in time
    // just by the deadline. The other row tests the cap on size.
    std::uint64_t bytesPerSecond;
  };
  for (const Case& c : {Case{"trickle", 20}, Case{"35 MB answer", 0}}) {
    SCOPED_TRACE(c.name);
    // A server for each row, so that bodyBytesSent counts one row alone and no fault plan carries
    // over to the next.
    HttpServer server;
    ::setenv("FETCHORA_SUGGEST_BASE_URL", server.url("").c_str(), 1);
    server.serveGenerated("/complete/search", 35u << 20, "text/javascript");
    testkit::FaultPlan plan;
    plan.bytesPerSecond = c.bytesPerSecond;
    server.setFaults("/complete/search", plan);
    const auto start = std::chrono::steady_clock::now();
    const int id = associate("q");
    ASSERT_TRUE(settled(id));
    EXPECT_LT(std::chrono::steady_clock::now() - start, Associate::kDeadline + 10s);
    EXPECT_TRUE(CallbackRecorder::instance().events(CallbackKind::Associate, id).empty());
    // Bytes sent can exceed the bytes the client has read, because socket buffers fill as well; 8
    // MiB leaves room for that and is still far below the 35 MiB served.
    EXPECT_LT(server.bodyBytesSent(), 8u << 20) << "the answer was not read whole";
    EXPECT_FALSE(std::filesystem::exists(env_.resultsPath() + "suggestions.part"));
  }
}

TEST_F(Suggestions, HistoryTable) {
  EXPECT_EQ(waitFor(CallbackKind::AssociateHistory, associateHistory())->text, "null\n")
      << "no history yet";
  // The second save replaces the first entry instead of adding one, and the newer spelling stays.
  // Erasing compares exactly, so music leaves Music in place.
  saveAssociateHistory("music");
  saveAssociateHistory("Music");
  EXPECT_EQ(historyNow(), std::vector<std::string>{"Music"}) << "save ignores case";
  eraseAssociateHistory("music");
  EXPECT_EQ(historyNow(), std::vector<std::string>{"Music"}) << "erase does not";
  eraseAssociateHistory("Music");
  EXPECT_TRUE(historyNow().empty());
  // The list holds six entries, newest first: after k1 to k7 it runs from k7 down to k2, and k1 is
  // gone.
  for (int i = 1; i <= 7; ++i) saveAssociateHistory(("k" + std::to_string(i)).c_str());
  const std::vector<std::string> six = {"k7", "k6", "k5", "k4", "k3", "k2"};
  EXPECT_EQ(historyNow(), six) << "the seventh save drops the oldest";
  // The file is read after historyNow has returned, so the saves are through, and it must hold the
  // same order as the answer.
  std::vector<std::string> onDisk;
  for (const auto& entry : scripttest::parseJson(testkit::readFile(historyFile()))) {
    onDisk.push_back(entry.asString());
  }
  EXPECT_EQ(onDisk, six);
  EXPECT_FALSE(std::filesystem::exists(historyFile() + ".part"));
}

// A new process finds the file; its first save keeps the older entries.
TEST_F(Suggestions, HistorySurvivesARestart) {
  std::filesystem::create_directories(env_.resultsPath());
  // Planted before the first history call, so the save has to read the older entries from the file
  // and put the new one ahead of them.
  testkit::writeFile(historyFile(), "[ \"old one\", \"old two\" ]\n");
  saveAssociateHistory("new");
  EXPECT_EQ(historyNow(), (std::vector<std::string>{"new", "old one", "old two"}));
  drain();
  EXPECT_EQ(testkit::readFile(historyFile()), "[ \"new\", \"old one\", \"old two\" ]\n");
}

// Someone who may write the results folder leaves a link at the save's
// working name, to a user's file or to a name where nothing is yet: the
// save writes neither, and the history still takes the new list.
TEST_F(Suggestions, AHistorySaveNeverWritesThroughALinkAtItsWorkingName) {
  // The second row's link leads nowhere: opening it for writing would create its target, which the
  // check below would find.
  const struct {
    const char* name;
    bool userFileThere;
  } cases[] = {{"a link to a user's file", true}, {"a link to a name where nothing is", false}};
  testkit::TempDir user;
  // Gives each row a target and a keyword of its own, so the second row cannot pass on what the
  // first one left.
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::create_directories(env_.resultsPath());
    const std::string target = user.file("notes-" + std::to_string(round) + ".txt");
    if (c.userFileThere) testkit::writeFile(target, "the user's own notes\n");
    // remove takes away the link itself and not what it leads to, and a free name is no error.
    // create_symlink would fail if the name were still taken.
    std::filesystem::remove(historyFile() + ".part");
    std::filesystem::create_symlink(target, historyFile() + ".part");
    const std::string keyword = "after link " + std::to_string(round++);
    saveAssociateHistory(keyword.c_str());
    drain();
    if (c.userFileThere) {
      EXPECT_EQ(testkit::readFile(target), "the user's own notes\n");
    } else {
      EXPECT_FALSE(std::filesystem::exists(target)) << "a file was made where the link led";
    }
    // Moving the planted link into place would make the history file a link too, and reading it
    // would then show the user's file.
    ASSERT_FALSE(std::filesystem::is_symlink(historyFile()));
    const Json::Value onDisk = scripttest::parseJson(testkit::readFile(historyFile()));
    ASSERT_TRUE(onDisk.isArray() && !onDisk.empty()) << testkit::readFile(historyFile());
    EXPECT_EQ(onDisk[0].asString(), keyword);
    // symlink_status looks at the name itself; plain exists follows a link and would report one
    // that leads nowhere as absent.
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(historyFile() + ".part")));
  }
}

TEST_F(Suggestions, UnreadableHistoryIsNotAnswered) {
  std::filesystem::create_directories(env_.resultsPath());
  testkit::writeFile(historyFile(), "not json");
  const int id = associateHistory();
  answerWith(jsonp(R"(["q",[["x",0]]])"));
  // The suggestion asked for afterwards serves as the marker: its answer is awaited before the
  // check that the history request brought no event.
  ASSERT_TRUE(waitFor(CallbackKind::Associate, associate("q")));
  EXPECT_TRUE(CallbackRecorder::instance().events(CallbackKind::AssociateHistory, id).empty());
}

}  // namespace
