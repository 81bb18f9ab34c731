/*
 * Engine callbacks arrive at the small handlers here, which pack their arguments into a
 * CallbackEvent and pass it through put to the recorder's record method. That method stamps the
 * event, appends it to a record guarded by one mutex, wakes waiting tests and may then hold the
 * reporting thread at a gate. Tests read the record as copies, or block in waitFor until a
 * predicate accepts it. Predicates, matchers and the gate run with that mutex held, so they must
 * not call back into the recorder. The first call of instance() registers the handlers, so it must
 * come before the reports a test wants to see.
 */
#include "support/callback_recorder.h"

#include <algorithm>
#include <sstream>
#include <utility>

#include "core/fetchengine.h"

namespace testkit {
namespace {

// Leaves thread, time and seq unset, because record fills them in; it must therefore run on the
// thread that made the report.
void put(CallbackKind kind, int id, std::vector<int64_t> args, std::string text = {}) {
  CallbackEvent e;
  e.kind = kind;
  e.id = id;
  e.args = std::move(args);
  e.text = std::move(text);
  CallbackRecorder::instance().record(std::move(e));
}

// Copies the text, so the event does not depend on the engine's pointer after the callback
// returns. Null and an empty string both become empty and cannot be told apart later.
std::string textOf(const char* s) { return s ? std::string(s) : std::string(); }

// The position in the braces is the index for CallbackEvent::arg: threadIdx is arg(0), total
// arg(1), done arg(3). Reordering them would silently change what matchers compare.
void onDownloading(int id, int threadIdx, int64_t total, int64_t block, int64_t done, int speed) {
  put(CallbackKind::Downloading, id, {threadIdx, total, block, done, speed});
}
void onDownloadBegin(int id, int code, int64_t total) {
  put(CallbackKind::DownloadBegin, id, {code, total});
}
void onDownloadDone(int id, int threadIdx) { put(CallbackKind::DownloadDone, id, {threadIdx}); }
void onOperateState(int id, int state) { put(CallbackKind::DownloadOperateState, id, {state}); }
void onConvertProgress(int id, int filetype, int progress) {
  put(CallbackKind::ConvertProgress, id, {filetype, progress});
}
void onQueryInfo(int id, int a, int b, int c, int d) {
  put(CallbackKind::QueryDownloadedInfo, id, {a, b, c, d});
}
void onRemote(int id, int code, const char* text) {
  put(CallbackKind::RequestFromRemoteWwebServer, id, {code}, textOf(text));
}
void onMp3Progress(int handle, int progress) {
  put(CallbackKind::Mp3ConvertProgress, handle, {progress});
}
void onParse(int id, int code, const char* text) {
  put(CallbackKind::ParseUtubedlUrl, id, {code}, textOf(text));
}
void onPerform(int id, int code, const char* text) {
  put(CallbackKind::PerformRemoteUrl, id, {code}, textOf(text));
}
void onSearch(int id, int code, const char* text) {
  put(CallbackKind::SearchResult, id, {code}, textOf(text));
}
void onAssociate(int id, const char* text) { put(CallbackKind::Associate, id, {}, textOf(text)); }
void onAssociateHistory(int id, const char* text) {
  put(CallbackKind::AssociateHistory, id, {}, textOf(text));
}
void onLyrics(int id, const char* path) {
  put(CallbackKind::ConvertSubtitleToLyrics, id, {}, textOf(path));
}
void onToMp3(int id, const char* path) { put(CallbackKind::ConvertVideoToMp3, id, {}, textOf(path)); }
void onSitesLogin(const char* json) { put(CallbackKind::SitesLoginUrlInfo, 0, {}, textOf(json)); }
void onNetValid(int result) { put(CallbackKind::TestNetWorkValid, result, {}); }

}  // namespace

const char* callbackKindName(CallbackKind kind) {
  switch (kind) {
    case CallbackKind::Downloading: return "Downloading";
    case CallbackKind::DownloadBegin: return "DownloadBegin";
    case CallbackKind::DownloadDone: return "DownloadDone";
    case CallbackKind::DownloadOperateState: return "DownloadOperateState";
    case CallbackKind::ConvertProgress: return "ConvertProgress";
    case CallbackKind::QueryDownloadedInfo: return "QueryDownloadedInfo";
    case CallbackKind::RequestFromRemoteWwebServer: return "RequestFromRemoteWwebServer";
    case CallbackKind::Mp3ConvertProgress: return "Mp3ConvertProgress";
    case CallbackKind::ParseUtubedlUrl: return "ParseUtubedlUrl";
    case CallbackKind::PerformRemoteUrl: return "PerformRemoteUrl";
    case CallbackKind::SearchResult: return "SearchResult";
    case CallbackKind::Associate: return "Associate";
    case CallbackKind::AssociateHistory: return "AssociateHistory";
    case CallbackKind::ConvertSubtitleToLyrics: return "ConvertSubtitleToLyrics";
    case CallbackKind::ConvertVideoToMp3: return "ConvertVideoToMp3";
    case CallbackKind::SitesLoginUrlInfo: return "SitesLoginUrlInfo";
    case CallbackKind::TestNetWorkValid: return "TestNetWorkValid";
  }
  // Reached only by a value outside the enumerators; with no default case, compilers can warn when
  // a new kind lacks a name.
  return "?";
}

// An event with seq 3, id 7 and args 0 and 500 reads "#3 DownloadBegin(7, 0, 500)". Text of 200
// bytes is shown whole; from 201 on it is cut to 200 and followed by "...".
std::string CallbackEvent::describe() const {
  std::ostringstream out;
  out << '#' << seq << ' ' << callbackKindName(kind) << '(' << id;
  for (int64_t a : args) out << ", " << a;
  if (!text.empty()) out << ", \"" << text.substr(0, 200) << (text.size() > 200 ? "..." : "") << '"';
  out << ')';
  return out.str();
}

CallbackRecorder& CallbackRecorder::instance() {
  // Never destroyed: engine threads may still report while the process exits.
  static CallbackRecorder* const recorder = new CallbackRecorder();
  return *recorder;
}

// Runs inside the initialization of the static in instance(), so a report from another thread
// during registration waits there until the constructor has finished.
CallbackRecorder::CallbackRecorder() {
  setDownloadingCallback(&onDownloading);
  setDownloadBeginCallback(&onDownloadBegin);
  setDownloadDoneCallback(&onDownloadDone);
  setDownloadOperateStateCallback(&onOperateState);
  setConvertProgressCallback(&onConvertProgress);
  setQueryDownloadedInfoCallback(&onQueryInfo);
  setRequestFromRemoteWwebServerCallback(&onRemote);
  setMp3ConvertProgressCallback(&onMp3Progress);
  setParseUtubedlUrlCallback(&onParse);
  setPerformRemoteUrlCallback(&onPerform);
  setSearchResultCallback(&onSearch);
  setAssociateCallback(&onAssociate);
  setAssociateHistoryCallback(&onAssociateHistory);
  setConvertSubtitleToLyricsCallback(&onLyrics);
  setConvertVideoToMp3Callback(&onToMp3);
  setSitesLoginUrlInfoCallback(&onSitesLogin);
  setTestNetWorkValidCallback(&onNetValid);
}

void CallbackRecorder::record(CallbackEvent event) {
  // Thread and time are taken before the lock, so with two threads reporting at once the order of
  // seq may differ from the order of time.
  event.thread = std::this_thread::get_id();
  event.time = std::chrono::steady_clock::now();
  std::unique_lock<std::mutex> lock(mutex_);
  // Numbered under the lock, so seq equals the index in events_; numbering starts at 0 again after
  // clear.
  event.seq = events_.size();
  // Stored as a copy, since the gate below still tests the local event, which stays valid if
  // events_ grows or is cleared meanwhile.
  events_.push_back(event);
  changed_.notify_all();
  // Waiting releases the mutex, so other threads can record and openGate can get in. The empty
  // check comes first because calling an empty std::function throws.
  gateChanged_.wait(lock, [this, &event] { return !gate_ || !gate_(event); });
}

// Notifies nobody: threads already held test the new matcher only when they next wake.
void CallbackRecorder::closeGate(Match match) {
  std::lock_guard<std::mutex> lock(mutex_);
  gate_ = std::move(match);
}

void CallbackRecorder::openGate() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    gate_ = nullptr;
  }
  gateChanged_.notify_all();
}

CallbackRecorder::Events CallbackRecorder::events() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return events_;
}

// Without an id, events of that kind match whatever their id.
CallbackRecorder::Events CallbackRecorder::events(CallbackKind kind, std::optional<int> id) const {
  std::lock_guard<std::mutex> lock(mutex_);
  Events out;
  for (const auto& e : events_) {
    if (e.kind == kind && (!id || e.id == *id)) out.push_back(e);
  }
  return out;
}

std::size_t CallbackRecorder::count(const Match& match) const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::size_t n = 0;
  for (const auto& e : events_) n += match(e) ? 1 : 0;
  return n;
}

void CallbackRecorder::clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  events_.clear();
}

// The predicate is tested before any waiting, so a record that already satisfies it returns at
// once. It is tested again after each report and a last time at the deadline, and that result is
// returned.
bool CallbackRecorder::waitFor(const std::function<bool(const Events&)>& pred,
                               std::chrono::milliseconds deadline) {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, deadline, [&] { return pred(events_); });
}

std::optional<CallbackEvent> CallbackRecorder::waitForEvent(const Match& match,
                                                            std::chrono::milliseconds deadline) {
  // Holds a copy, because a reference into events_ could dangle once the lock is released. Each
  // test scans from the start, so the earliest match wins.
  std::optional<CallbackEvent> found;
  waitFor(
      [&](const Events& all) {
        for (const auto& e : all) {
          if (match(e)) {
            found = e;
            return true;
          }
        }
        return false;
      },
      deadline);
  return found;
}

std::string CallbackRecorder::dump() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::string out;
  // Calling describe under the lock is fine, as it reads only the event and never locks.
  for (const auto& e : events_) out += e.describe() + "\n";
  return out;
}

CallbackRecorder::Match isEvent(CallbackKind kind, int id) {
  return [kind, id](const CallbackEvent& e) { return e.kind == kind && e.id == id; };
}

// A missing argument reads as 0, so firstArg 0 also matches events that carry no integer
// arguments, such as Associate.
CallbackRecorder::Match isEvent(CallbackKind kind, int id, int64_t firstArg) {
  return [kind, id, firstArg](const CallbackEvent& e) {
    return e.kind == kind && e.id == id && e.arg(0) == firstArg;
  };
}

// With startCodes {0}, a begin report with code 0 does not match but one with code 5 does. A done
// report for thread 2 does not match, as only -1 there counts as the end.
CallbackRecorder::Match isDownloadEnd(int id, std::vector<int64_t> startCodes) {
  return [id, startCodes = std::move(startCodes)](const CallbackEvent& e) {
    if (e.id != id) return false;
    if (e.kind == CallbackKind::DownloadDone) return e.arg(0) == -1;
    return e.kind == CallbackKind::DownloadBegin &&
           std::find(startCodes.begin(), startCodes.end(), e.arg(0)) == startCodes.end();
  };
}

}  // namespace testkit
