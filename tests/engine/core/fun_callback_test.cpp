// The callback registry: every setter export fills exactly the slot that the
// engine's matching report reads, with the arguments in slot order.
#include "report/fun_callback.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "core/fetchengine.h"
#include "engine/core/engine_threads.h"
#include "support/wait_for.h"

namespace {

std::mutex callsMutex;
// One text line per callback, in order of arrival; access it only with callsMutex held.
std::vector<std::string> calls;

// Joins the slot name and the arguments with spaces, so record("DownloadDone", 3, -1) stores
// "DownloadDone 3 -1". Text arguments are copied into the line, so their pointers need to be valid
// only during the callback.
template <class... Args>
void record(const char* slot, const Args&... args) {
  std::ostringstream line;
  line << slot;
  ((line << ' ' << args), ...);
  std::lock_guard<std::mutex> lock(callsMutex);
  calls.push_back(line.str());
}

// Swapping empties the shared list in the same locked step, so each check sees just the calls
// since the previous one. Tests call this right after a report without waiting, which relies on
// the callback having run before the report returns.
std::vector<std::string> takeCalls() {
  std::lock_guard<std::mutex> lock(callsMutex);
  std::vector<std::string> taken;
  taken.swap(calls);
  return taken;
}

std::shared_ptr<FunCallback> registry() { return FunCallback::instance(); }

// The members set and clear hold lambdas that capture the setter, hence std::function; report
// captures nothing and fits a plain pointer.
struct SlotCase {
  const char* slot;
  std::function<void()> set;    // registers a recording callback through the setter export
  std::function<void()> clear;  // the same export with a null pointer
  void (*report)();             // one report through the registry
  const char* expected;
};

// The row of one setter export. The recorder's type comes from the setter
// alone, so a lambda converts to the slot's function pointer type.
template <class Callback>
SlotCase slotCase(const char* slot, void (*setter)(Callback), std::common_type_t<Callback> recorder,
                  void (*report)(), const char* expected) {
  // Both lambdas copy the function pointers, so the row stays usable after this call. No setter
  // runs here: building the table registers nothing.
  return {slot, [setter, recorder] { setter(recorder); }, [setter] { setter(nullptr); }, report,
          expected};
}

// Arguments within a row mostly differ, so a swapped pair changes the recorded text. The 64-bit
// values do not fit in 32 bits: 4294967296 is 2^32 and would arrive as 0 if cut. Some reports pass
// fewer arguments than their callback receives, and the row pins what is filled in:
// downloadDone(3) delivers index -1 and queryDownloadedInfo(6) four zeros.
const SlotCase kSlots[] = {
    slotCase(
        "Downloading", setDownloadingCallback,
        [](int id, int idx, int64_t total, int64_t block, int64_t done, int speed) {
          record("Downloading", id, idx, total, block, done, speed);
        },
        [] { registry()->downloading(1, -1, 5000000000LL, 6000000000LL, 7000000000LL, 8); },
        "Downloading 1 -1 5000000000 6000000000 7000000000 8"),
    slotCase(
        "DownloadBegin", setDownloadBeginCallback,
        [](int id, int code, int64_t total) { record("DownloadBegin", id, code, total); },
        [] { registry()->downloadBegin(2, 206, 4294967296LL); }, "DownloadBegin 2 206 4294967296"),
    slotCase(
        "DownloadDone", setDownloadDoneCallback,
        [](int id, int idx) { record("DownloadDone", id, idx); },
        [] { registry()->downloadDone(3); }, "DownloadDone 3 -1"),
    slotCase(
        "DownloadOperateState", setDownloadOperateStateCallback,
        [](int id, int code) { record("DownloadOperateState", id, code); },
        [] { registry()->downloadOperateState(4, 8); }, "DownloadOperateState 4 8"),
    slotCase(
        "ConvertProgress", setConvertProgressCallback,
        [](int id, int type, int progress) { record("ConvertProgress", id, type, progress); },
        [] { registry()->convertProgress(5, 2, 99); }, "ConvertProgress 5 2 99"),
    slotCase(
        "QueryDownloadedInfo", setQueryDownloadedInfoCallback,
        [](int id, int a, int b, int c, int d) { record("QueryDownloadedInfo", id, a, b, c, d); },
        [] { registry()->queryDownloadedInfo(6); }, "QueryDownloadedInfo 6 0 0 0 0"),
    slotCase(
        "RequestFromRemoteWwebServer", setRequestFromRemoteWwebServerCallback,
        [](int id, int code, const char* text) {
          record("RequestFromRemoteWwebServer", id, code, text);
        },
        [] { registry()->requestFromRemoteWwebServer(7, 3010, "{\"param\":\"12\"}"); },
        "RequestFromRemoteWwebServer 7 3010 {\"param\":\"12\"}"),
    slotCase(
        "Mp3ConvertProgress", setMp3ConvertProgressCallback,
        [](int handle, int progress) { record("Mp3ConvertProgress", handle, progress); },
        [] { registry()->mp3ConvertProgress(8, -1); }, "Mp3ConvertProgress 8 -1"),
    slotCase(
        "ParseUtubedlUrl", setParseUtubedlUrlCallback,
        [](int id, int code, const char* text) { record("ParseUtubedlUrl", id, code, text); },
        [] { registry()->parseUtubedlUrl(9, 400, "parse"); }, "ParseUtubedlUrl 9 400 parse"),
    slotCase(
        "PerformRemoteUrl", setPerformRemoteUrlCallback,
        [](int id, int code, const char* text) { record("PerformRemoteUrl", id, code, text); },
        [] { registry()->performRemoteUrl(10, -1, "body"); }, "PerformRemoteUrl 10 -1 body"),
    slotCase(
        "SearchResult", setSearchResultCallback,
        [](int id, int code, const char* text) { record("SearchResult", id, code, text); },
        [] { registry()->searchResult(11, 429, "HTTP Error 429"); },
        "SearchResult 11 429 HTTP Error 429"),
    slotCase(
        "Associate", setAssociateCallback,
        [](int id, const char* json) { record("Associate", id, json); },
        [] { registry()->associate(12, "[\"a\"]"); }, "Associate 12 [\"a\"]"),
    slotCase(
        "AssociateHistory", setAssociateHistoryCallback,
        [](int id, const char* json) { record("AssociateHistory", id, json); },
        [] { registry()->associateHistory(13, "[]"); }, "AssociateHistory 13 []"),
    slotCase(
        "ConvertSubtitleToLyrics", setConvertSubtitleToLyricsCallback,
        [](int id, const char* file) { record("ConvertSubtitleToLyrics", id, file); },
        [] { registry()->convertSubtitleToLyrics(14, "/music/ä.lrc"); },
        "ConvertSubtitleToLyrics 14 /music/ä.lrc"),
    slotCase(
        "ConvertVideoToMp3", setConvertVideoToMp3Callback,
        [](int id, const char* file) { record("ConvertVideoToMp3", id, file); },
        [] { registry()->convertVideoToMp3(15, "/music/a.mp3"); },
        "ConvertVideoToMp3 15 /music/a.mp3"),
    slotCase(
        "SitesLoginUrlInfo", setSitesLoginUrlInfoCallback,
        [](const char* json) { record("SitesLoginUrlInfo", json); },
        [] { registry()->sitesLoginUrlInfo("[[\"k\",\"v\"]]"); },
        "SitesLoginUrlInfo [[\"k\",\"v\"]]"),
    slotCase(
        "TestNetWorkValid", setTestNetWorkValidCallback,
        [](int result) { record("TestNetWorkValid", result); },
        [] { registry()->testNetWorkValid(1); }, "TestNetWorkValid 1"),
};

void reportEverySlot() {
  for (const auto& c : kSlots) c.report();
}

// Needs a process in which no setter has filled a slot yet. It stands first because later tests,
// such as SettersDoNotStartTheEngine, leave callbacks registered.
TEST(FunCallback, EverySlotStartsEmptyAndAReportToAnEmptySlotIsDropped) {
  reportEverySlot();
  EXPECT_TRUE(takeCalls().empty());
}

TEST(FunCallback, EachSetterFillsOnlyItsOwnSlotAndNullEmptiesIt) {
  // A new slot needs a row in the table and a new count here; without the row the loop below would
  // not cover it.
  ASSERT_EQ(std::size(kSlots), 17u);
  for (const auto& c : kSlots) {
    SCOPED_TRACE(c.slot);
    c.set();
    // Reports to all slots, not just the one under test, so a callback stored in a wrong slot
    // shows up as a wrong or additional line.
    reportEverySlot();
    // Exact equality also catches a callback that runs twice for one report.
    EXPECT_EQ(takeCalls(), std::vector<std::string>{c.expected});
    c.clear();
    // Confirms that the null pointer emptied the slot, so the next row starts with all of them
    // empty again.
    reportEverySlot();
    EXPECT_TRUE(takeCalls().empty());
  }
}

TEST(FunCallback, SettersDoNotStartTheEngine) {
  // The callbacks stay registered after the test; they capture nothing, so they remain valid.
  for (const auto& c : kSlots) c.set();
  EXPECT_EQ(coretest::queryWorkers(), 0);
}

// If the second setter added a callback instead of replacing the first, the report for id 2 would
// also record "first 2".
TEST(FunCallback, AReplacedCallbackGetsOnlyLaterReports) {
  setDownloadBeginCallback([](int id, int, int64_t) { record("first", id); });
  registry()->downloadBegin(1, 200, 0);
  setDownloadBeginCallback([](int id, int, int64_t) { record("second", id); });
  registry()->downloadBegin(2, 200, 0);
  EXPECT_EQ(takeCalls(), (std::vector<std::string>{"first 1", "second 2"}));
}

TEST(FunCallback, OneRegistryForAllThreads) {
  // Sized before the threads start, so each one writes its own element and the vector never
  // reallocates; no lock is needed.
  std::vector<std::shared_ptr<FunCallback>> seen(8);
  // Holds the threads back until all are created, so that their calls to instance() overlap as
  // much as possible.
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (size_t i = 0; i < seen.size(); ++i) {
    threads.emplace_back([&, i] {
      while (!go.load()) std::this_thread::yield();
      seen[i] = FunCallback::instance();
    });
  }
  go.store(true);
  // The joins make the writes to seen visible here before they are compared.
  for (auto& t : threads) t.join();
  // The pointers in seen keep their objects alive, so two separate registries could not show the
  // same address.
  for (const auto& p : seen) EXPECT_EQ(p.get(), seen.front().get());
}

// Atomic because the reporting thread increments it while the test thread reads it.
std::atomic<int> stateReports{0};
// Counts instead of calling record(), since the reporter loops without a pause and would pile up
// lines.
void countState(int, int) { stateReports.fetch_add(1); }

// Run under TSan: a slot written by one thread and read by a reporting one.
TEST(FunCallback, SlotsMayChangeWhileOtherThreadsReport) {
  std::atomic<bool> stop{false};
  std::thread reporter([&] {
    while (!stop.load()) registry()->downloadOperateState(1, 2);
  });
  // Fills and empties the slot 2000 times while the reporter reads it, so a report may meet either
  // state and must cope with both.
  for (int i = 0; i < 2000; ++i) {
    setDownloadOperateStateCallback(countState);
    setDownloadOperateStateCallback(nullptr);
  }
  // The loop ends with an empty slot, so it has to be filled once more or the count below could
  // not grow.
  setDownloadOperateStateCallback(countState);
  // Taken after the last registration: a higher count later shows that reports still reach the
  // callback once the changes are over.
  const int before = stateReports.load();
  // Must not end the test early on failure, because destroying a thread that has not been joined
  // terminates the process.
  EXPECT_TRUE(testkit::waitFor([&] { return stateReports.load() > before; }));
  stop.store(true);
  // The reporter holds a reference to stop, so it has to finish before that variable goes out of
  // scope.
  reporter.join();
}

}  // namespace
