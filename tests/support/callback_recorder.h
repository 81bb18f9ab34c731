#pragma once
// Records every callback the engine makes, from any thread, so tests can
// wait for a report with a deadline and check order, arguments and the
// reporting thread. The engine's callbacks are plain function pointers, so
// the recorder is one per process; its first use registers it with all 17
// set...Callback exports.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace testkit {

// In the engine's slot order.
enum class CallbackKind {
  Downloading,
  DownloadBegin,
  DownloadDone,
  DownloadOperateState,
  ConvertProgress,
  QueryDownloadedInfo,
  RequestFromRemoteWwebServer,
  Mp3ConvertProgress,
  ParseUtubedlUrl,
  PerformRemoteUrl,
  SearchResult,
  Associate,
  AssociateHistory,
  ConvertSubtitleToLyrics,
  ConvertVideoToMp3,
  SitesLoginUrlInfo,
  TestNetWorkValid,
};

const char* callbackKindName(CallbackKind kind);

struct CallbackEvent {
  CallbackKind kind{};
  // The first int argument: the request id (the handle of
  // Mp3ConvertProgress, the result of TestNetWorkValid); 0 for
  // SitesLoginUrlInfo, which carries none.
  int id = 0;
  // The integer arguments after the first, in order.
  std::vector<int64_t> args;
  // The text argument, for the callbacks that have one.
  std::string text;
  std::thread::id thread;
  std::chrono::steady_clock::time_point time;
  std::size_t seq = 0;  // position in the record, from 0

  int64_t arg(std::size_t i) const { return i < args.size() ? args[i] : 0; }
  std::string describe() const;
};

class CallbackRecorder {
 public:
  using Events = std::vector<CallbackEvent>;
  using Match = std::function<bool(const CallbackEvent&)>;

  static CallbackRecorder& instance();

  Events events() const;
  // The events of one kind (and one id, when given), in order.
  Events events(CallbackKind kind, std::optional<int> id = std::nullopt) const;
  std::size_t count(const Match& match) const;
  void clear();

  // Waits until pred holds for the whole record; false at the deadline.
  bool waitFor(const std::function<bool(const Events&)>& pred,
               std::chrono::milliseconds deadline = std::chrono::seconds(10));
  // Waits for the first recorded event that matches (including earlier ones).
  std::optional<CallbackEvent> waitForEvent(
      const Match& match, std::chrono::milliseconds deadline = std::chrono::seconds(10));
  // Text of every event, one per line, for failure messages.
  std::string dump() const;

  void record(CallbackEvent event);

  // While closed, an engine thread whose report matches stays inside the
  // callback (its event already recorded) until the gate opens: a test can
  // hold a download's own thread where it reports.
  void closeGate(Match match);
  void openGate();

 private:
  CallbackRecorder();

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  Events events_;
  Match gate_;
  std::condition_variable gateChanged_;
};

// Matchers for waitForEvent and count.
CallbackRecorder::Match isEvent(CallbackKind kind, int id);
CallbackRecorder::Match isEvent(CallbackKind kind, int id, int64_t firstArg);
// The end of a download: its done report (-1), or a begin report whose code
// is none of the start codes.
CallbackRecorder::Match isDownloadEnd(int id, std::vector<int64_t> startCodes);

}  // namespace testkit
