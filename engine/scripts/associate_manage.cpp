/*
 * Fetches search suggestions and keeps the search history, reporting both through FunCallback.
 * Requests become jobs on one of two lanes, each with its own queue and thread, so a slow
 * suggestion request does not hold up history reads and saves. A new suggestion request replaces
 * the older ones. The history lives in memory, is loaded from its file on first use and is written
 * back by a job after a change. lock_ guards the history and each lane's running job, while
 * fetchMutex_ guards a job's own fetch. After stop, new jobs are dropped.
 */
#include "scripts/associate_manage.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <json/json.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>

#include "helper/disk_sync.h"
#include "helper/engine_log.h"
#include "helper/string_helpers.h"
#include "report/fun_callback.h"
#include "scripts/bounded_fetch.h"
#include "scripts/bounded_join.h"
#include "scripts/run_python_manage.h"
#include "scripts/styled_json.h"

using common::helper::xscoped_lock;

#ifndef FETCHORA_SUGGEST_BASE_URL_DEFAULT
#define FETCHORA_SUGGEST_BASE_URL_DEFAULT "https://suggestqueries-clients6.youtube.com"
#endif
#ifndef FETCHORA_SUGGEST_TOKEN
#define FETCHORA_SUGGEST_TOKEN "Rn3-tWq7LmZc0aHs2dKe9x"
#endif
#ifndef FETCHORA_SUGGEST_GBG
#define FETCHORA_SUGGEST_GBG "8KwE51mRxTzV4cNa0gHqJ2sYb6LoP3e"
#endif

namespace {

const char kWrapper[] = "window.google.ac.h(";

int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// An empty list stays a JSON null instead of an empty array; ensureLoaded accepts that as a
// history without entries.
std::string listDocument(const std::vector<std::string>& list) {
  Json::Value result;  // null until a value is appended
  for (const auto& entry : list) result.append(entry);
  return styledJson(result);
}

std::mutex slotMutex;
// Never destroyed: the worker may still hold the manager at exit.
std::shared_ptr<AssociateManage>* slot = nullptr;

}  // namespace

// ---- jobs ----

AssociateBase::AssociateBase() : createdMs_(nowMs()) {}

Associate::Associate(int id, const char* keyword) {
  setRequestId(id);
  setKeyword(keyword);
}

// Keeps the keyword percent-escaped, ready for the URL: "a b" becomes "a%20b". A null or empty
// keyword, or a failed escape, leaves it empty.
void Associate::setKeyword(const char* keyword) {
  const std::string text = keyword != nullptr ? keyword : "";
  keyword_.clear();
  if (text.empty()) return;
  char* escaped = curl_easy_escape(nullptr, text.data(), static_cast<int>(text.size()));
  if (escaped == nullptr) return;
  keyword_ = escaped;
  curl_free(escaped);
}

// The flag covers a fetch that has not begun, the pointer one that is running. fetchMutex_ keeps
// the fetch alive during the call, because fetchBody needs it to clear fetch_ before the fetch
// goes out of scope.
void Associate::cancel() {
  std::lock_guard<std::mutex> lock(fetchMutex_);
  cancelled_ = true;
  if (fetch_ != nullptr) fetch_->cancel();
}

// Turns window.google.ac.h(["c",[["cat"]]]) into ["c",[["cat"]]]: the 19 characters of the opening
// go, then the last parenthesis and any blanks after it.
std::string Associate::stripWrapper(const std::string& body) {
  std::string text = body;
  const std::size_t wrapper = text.find(kWrapper);
  if (wrapper != std::string::npos) text.erase(wrapper, sizeof kWrapper - 1);
  // Only the call's own closing parenthesis goes; suggestions keep theirs.
  const std::size_t last = text.find_last_not_of(" \t\r\n");
  if (last != std::string::npos && text[last] == ')') text.erase(last);
  return text;
}

// Collects the first element of each entry in the answer's second element:
// ["c",[["cat",0],["car",0]]] gives ["cat","car"]. Only text that does not parse fails; valid JSON
// of another shape gives a null document, which still counts as an answer.
bool Associate::suggestionsOf(const std::string& text, std::string& document) {
  Json::Value root;
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  if (!reader->parse(text.data(), text.data() + text.size(), &root, nullptr)) return false;
  Json::Value result;
  if (root.isArray() && root.size() > 1 && root[1].isArray()) {
    for (const auto& entry : root[1]) {
      if (entry.isArray() && !entry.empty()) result.append(entry[0]);
    }
  }
  document = styledJson(result);
  return true;
}

std::string Associate::fetchBody(const std::string& url) {
  auto scripts = RunPythonManage::existing();
  if (!scripts || scripts->workPath().empty()) {
    common::helper::engineLog("suggestions: no work folder for the answer");
    return std::string();
  }
  // One suggestion request runs at a time, so one working name serves.
  const std::string path = scripts->resultsPath() + "suggestions.part";
  // A failed fetch returns below without removing its file, so a leftover is cleared here.
  std::remove(path.c_str());
  BoundedFetch fetch(url, path, FetchLimits{kDeadline, kAnswerCap}, "http,https", 10, 10);
  {
    std::lock_guard<std::mutex> lock(fetchMutex_);
    // Tested under the same lock that publishes fetch_: a cancel comes either before, and is seen
    // here, or after, and reaches the fetch.
    if (cancelled_) return std::string();
    fetch_ = &fetch;
  }
  const int code = fetch.run(1, [](int) { return false; });
  {
    std::lock_guard<std::mutex> lock(fetchMutex_);
    fetch_ = nullptr;
  }
  if (code != 0) {
    if (fetch.overCap()) common::helper::engineLog("suggestions: the answer passed its size cap");
    if (fetch.pastDeadline()) common::helper::engineLog("suggestions: no answer in time");
    return std::string();
  }
  std::ifstream in(path, std::ios::binary);
  std::string body((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  in.close();
  std::remove(path.c_str());
  return body;
}

void Associate::run() {
  const int id = requestId();
  // A newer request took over while this one waited or was on its way.
  auto latest = [id] {
    auto manager = AssociateManage::existing();
    return manager && manager->isLatestSuggestion(id);
  };
  std::string document;
  // The first check saves the request, the second drops an answer that was overtaken while it was
  // fetched. A failed fetch gives an empty body, which does not parse, so it ends in the log line
  // without a callback.
  if (latest() && suggestionsOf(stripWrapper(fetchBody(AssociateManage::suggestionUrl(keyword_))),
                                document) &&
      latest()) {
    FunCallback::instance()->associate(id, document);
    return;
  }
  common::helper::engineLog("suggestions: no answer for ", id);
}

AssociateHistory::AssociateHistory(int id) { setRequestId(id); }

void AssociateHistory::run() {
  auto manager = AssociateManage::existing();
  std::string document;
  if (!manager || !manager->historyDocument(document)) return;
  FunCallback::instance()->associateHistory(requestId(), document);
}

AssociateHistorySave::AssociateHistorySave(std::vector<std::string> list, std::string path)
    : list_(std::move(list)), path_(std::move(path)) {}

void AssociateHistorySave::run() {
  if (path_.empty()) return;
  // A cut-off write never replaces the history that was there. The working
  // name is made new, never opened through a link someone left there: that
  // would write the list into whatever file the link leads to.
  const std::string temporary = path_ + ".part";
  ::unlink(temporary.c_str());
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) {
    common::helper::engineLog("suggest-history: cannot make ", temporary, ": ", std::strerror(errno));
    return;
  }
  const std::string document = listDocument(list_);
  bool written = common::helper::writeAll(fd, document.data(), document.size());
  written = written && common::helper::syncData(fd);
  // closeChecked comes first in the expression so that the descriptor is closed even when the
  // write failed.
  written = common::helper::closeChecked(fd) && written;
  if (!written || std::rename(temporary.c_str(), path_.c_str()) != 0) {
    common::helper::engineLog("suggest-history: not saved to ", path_);
    ::unlink(temporary.c_str());
  }
}

// ---- manager ----

std::shared_ptr<AssociateManage> AssociateManage::instance() {
  std::lock_guard<std::mutex> lock(slotMutex);
  if (slot == nullptr) {
    auto manager = std::shared_ptr<AssociateManage>(new AssociateManage());
    start(manager, manager->network_, "suggestions");
    start(manager, manager->local_, "suggest-history");
    slot = new std::shared_ptr<AssociateManage>(std::move(manager));
  }
  return *slot;
}

std::shared_ptr<AssociateManage> AssociateManage::existing() {
  std::lock_guard<std::mutex> lock(slotMutex);
  return slot != nullptr ? *slot : nullptr;
}

AssociateManage::AssociateManage() = default;

AssociateManage::~AssociateManage() {
  for (Lane* lane : {&network_, &local_}) {
    if (lane->thread.joinable()) lane->thread.detach();
  }
}

void AssociateManage::start(const std::shared_ptr<AssociateManage>& manager, Lane& lane,
                            const char* name) {
  // The thread holds the manager: it is never destroyed under a job.
  std::packaged_task<void()> loop([manager, &lane] { manager->worker(lane); });
  // Taken before loop is moved into the thread; stop waits on this future because a plain join has
  // no time limit.
  lane.ended = loop.get_future();
  lane.thread = std::thread(std::move(loop));
  // Linux limits thread names to 15 characters, which "suggest-history" just fills.
  pthread_setname_np(lane.thread.native_handle(), name);
}

void AssociateManage::worker(Lane& lane) {
  std::shared_ptr<AssociateBase> job;
  while (!stopping_.load() && lane.queue.pop(job)) {
    {
      // Published so that associate and stop can cancel the job. run() itself goes without lock_:
      // holding it would block them for a whole request.
      xscoped_lock lock(lock_);
      lane.running = job;
    }
    // Nothing a job throws ends the thread: the job is over without an
    // answer, as for any other failed request, and the next one runs.
    try {
      job->run();
    } catch (const std::exception& e) {
      common::helper::engineLog("suggestion job failed: ", e.what());
    } catch (...) {
      common::helper::engineLog("suggestion job failed");
    }
    xscoped_lock lock(lock_);
    lane.running.reset();
    job.reset();
  }
}

void AssociateManage::schedule(std::shared_ptr<AssociateBase> job) {
  if (stopping_.load()) return;
  Lane& lane = job->isSuggestion() ? network_ : local_;
  lane.queue.push(std::move(job));
}

std::string AssociateManage::suggestionUrl(const std::string& escapedKeyword) {
  std::string base;
  if (const char* env = std::getenv("FETCHORA_SUGGEST_BASE_URL"); env != nullptr && *env != '\0') {
    base = env;
  } else {
    base = FETCHORA_SUGGEST_BASE_URL_DEFAULT;
  }
  while (!base.empty() && base.back() == '/') base.pop_back();
  // The fixed part is already percent-encoded, and the keyword must arrive escaped; escaping the
  // whole again would turn %2C into %252C.
  return base +
         "/complete/search?client=youtube&hl=en&gl=gb&sugexp="
         "psrt2_3e%2Cytpso.bo.me%3D1%2Cytpso.bo.rm%3D4%2Cytpso.bo.wc%3D5%2Cytpso.bo.fp%3D1.07"
         "%2Cytpso.bo.rp%3D1.57%2Ccfro%3D1%2Cytpso.bo.me%3D0"
         "&gs_rn=64&gs_ri=youtube&tok=" FETCHORA_SUGGEST_TOKEN
         "&ds=yt&cp=6&gs_id=fl&gs_gbg=" FETCHORA_SUGGEST_GBG "&q=" +
         escapedKeyword;
}

void AssociateManage::associate(int id, const char* keyword) {
  auto job = std::make_shared<Associate>(id, keyword);
  // Stored before the older job is cancelled, so that its next check in run() already finds it
  // outdated. This also covers a job that a worker has taken from the queue but not yet entered as
  // running, which the cancel below misses.
  latestSuggestion_.store(id);
  // Only suggestion requests go stale: the waiting ones are dropped and the
  // one on its way is ended; history and save jobs are not touched.
  network_.queue.removeIf([](const std::shared_ptr<AssociateBase>&) { return true; });
  {
    xscoped_lock lock(lock_);
    if (network_.running) network_.running->cancel();
  }
  schedule(std::move(job));
}

void AssociateManage::associateHistory(int id) {
  schedule(std::make_shared<AssociateHistory>(id));
}

// Empty when there is no work folder; ensureLoaded then postpones the load and a save job does
// nothing.
std::string AssociateManage::historyPath() const {
  auto scripts = RunPythonManage::existing();
  if (!scripts || scripts->workPath().empty()) return std::string();
  return scripts->resultsPath() + "history.txt";
}

// Must be called with lock_ held, since it fills history_.
void AssociateManage::ensureLoaded() {
  if (loaded_) return;
  const std::string path = historyPath();
  // Without a work folder there is no file yet; it is read once there is.
  if (path.empty()) return;
  // Set before reading, so a missing or broken file is not tried again.
  loaded_ = true;
  std::ifstream in(path, std::ios::binary);
  if (!in) return;
  std::stringstream buffer;
  buffer << in.rdbuf();
  const std::string text = buffer.str();
  if (text.empty()) return;
  Json::Value root;
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  if (!reader->parse(text.data(), text.data() + text.size(), &root, nullptr)) {
    // Kept apart from an empty history: historyDocument gives no answer after this until an entry
    // is in the list.
    loadFailed_ = true;
    return;
  }
  if (!root.isArray()) return;
  for (const auto& entry : root) {
    if (history_.size() >= kHistorySize) break;
    // Appended, so entries saved before the work folder was known stay in front.
    if (entry.isString()) history_.push_back(entry.asString());
  }
}

bool AssociateManage::historyDocument(std::string& document) {
  xscoped_lock lock(lock_);
  ensureLoaded();
  if (history_.empty() && loadFailed_) return false;
  if (history_.size() > kHistorySize) history_.resize(kHistorySize);
  document = listDocument(history_);
  return true;
}

void AssociateManage::saveAssociateHistory(const char* keyword) {
  const std::string text = keyword != nullptr ? keyword : "";
  xscoped_lock lock(lock_);
  // Older entries of the file are kept, not overwritten by this one alone.
  ensureLoaded();
  for (auto it = history_.begin(); it != history_.end(); ++it) {
    if (common::helper::iequalsString(*it, text)) {
      history_.erase(it);
      break;
    }
  }
  // The keyword moves to the front: with ["dog","cat"], saving "cat" gives ["cat","dog"]. Past
  // kHistorySize the oldest entry falls off.
  history_.insert(history_.begin(), text);
  if (history_.size() > kHistorySize) history_.resize(kHistorySize);
  // Queued while lock_ is held, so save jobs enter the queue in the order of the changes; each
  // takes its own copy of the list.
  schedule(std::make_shared<AssociateHistorySave>(history_, historyPath()));
}

void AssociateManage::eraseAssociateHistory(const char* keyword) {
  const std::string text = keyword != nullptr ? keyword : "";
  xscoped_lock lock(lock_);
  ensureLoaded();
  for (auto it = history_.begin(); it != history_.end(); ++it) {
    // Compared exactly, unlike in saveAssociateHistory; when nothing matches, no save is queued.
    if (*it == text) {
      history_.erase(it);
      schedule(std::make_shared<AssociateHistorySave>(history_, historyPath()));
      return;
    }
  }
}

// The deadline is fixed once for both workers: with a bound of 500 ms, if the first takes 300, the
// second has 200 left. False means that a worker did not end in time.
bool AssociateManage::stop(std::chrono::milliseconds bound) {
  stopping_.store(true);
  const auto deadline = std::chrono::steady_clock::now() + bound;
  for (Lane* lane : {&network_, &local_}) {
    lane->queue.close();
    xscoped_lock lock(lock_);
    if (lane->running) lane->running->cancel();
  }
  bool ended = true;
  for (Lane* lane : {&network_, &local_}) {
    if (!joinBy(lane->thread, lane->ended, deadline)) ended = false;
  }
  if (!ended) common::helper::engineLog("suggestions: a worker did not end in time");
  return ended;
}
