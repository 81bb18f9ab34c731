#pragma once
// Search suggestions and the search history: the exports associate,
// associateHistory, saveAssociateHistory and eraseAssociateHistory run here
// as jobs on the manager's two threads: suggestion requests (network) on
// one, history answers and saves (local) on the other, so that the history
// never waits behind a slow service. Each thread runs its jobs one at a
// time; answers go out through AssociateCallback and
// AssociateHistoryCallback on the thread that ran the job.
//
// The suggestion service's base URL is FETCHORA_SUGGEST_BASE_URL from the
// environment, else the build setting of that name.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <mutex>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "helper/blocking_queue.h"
#include "helper/xthread.h"

class BoundedFetch;

class AssociateBase {
 public:
  AssociateBase();
  virtual ~AssociateBase() = default;
  virtual void run() = 0;
  virtual void setRequestId(int id) { requestId_.store(id); }
  int requestId() const { return requestId_.load(); }
  // Suggestion jobs are dropped, or ended while they run, by a newer
  // suggestion request; they run on the network thread.
  virtual bool isSuggestion() const { return false; }
  // Ends a request in progress (a newer request, shut-down).
  virtual void cancel() {}

 protected:
  std::atomic<int> requestId_{-1};
  const int64_t createdMs_;
};

// One suggestion request: its own id and keyword.
class Associate : public AssociateBase {
 public:
  Associate(int id, const char* keyword);
  void run() override;
  bool isSuggestion() const override { return true; }
  void cancel() override;
  // Stores the keyword percent-encoded for the query.
  void setKeyword(const char* keyword);
  const std::string& keyword() const { return keyword_; }

  // The body with the JSONP wrapper taken off: the leading
  // "window.google.ac.h(" and the closing ")".
  static std::string stripWrapper(const std::string& body);
  // The SuggestionListDocument of a cleaned-up body; false when it is no JSON.
  static bool suggestionsOf(const std::string& text, std::string& document);

  // A suggestion answer is small; one past the cap, or one that has not
  // arrived by the deadline, is no answer.
  static constexpr std::uint64_t kAnswerCap = 1 << 20;
  static constexpr std::chrono::seconds kDeadline{10};

 private:
  // The answer body, read through a bounded fetch into the results folder;
  // empty when there is none.
  std::string fetchBody(const std::string& url);

  std::string keyword_;
  std::mutex fetchMutex_;
  bool cancelled_ = false;           // under fetchMutex_
  BoundedFetch* fetch_ = nullptr;  // the fetch in progress, under fetchMutex_
};

class AssociateHistory : public AssociateBase {
 public:
  explicit AssociateHistory(int id);
  void run() override;
};

// Writes a copy of the history list to the history file.
class AssociateHistorySave : public AssociateBase {
 public:
  AssociateHistorySave(std::vector<std::string> list, std::string path);
  void run() override;

 private:
  const std::vector<std::string> list_;
  const std::string path_;
};

class AssociateManage {
 public:
  static constexpr std::size_t kHistorySize = 6;

  static std::shared_ptr<AssociateManage> instance();
  static std::shared_ptr<AssociateManage> existing();
  ~AssociateManage();
  AssociateManage(const AssociateManage&) = delete;
  AssociateManage& operator=(const AssociateManage&) = delete;

  void associate(int id, const char* keyword);
  void associateHistory(int id);
  void saveAssociateHistory(const char* keyword);
  void eraseAssociateHistory(const char* keyword);
  // "history.txt" in the script results folder; empty while no work folder
  // is set (then the history is kept in memory only).
  std::string historyPath() const;
  void schedule(std::shared_ptr<AssociateBase> job);

  // The request link for an escaped keyword.
  static std::string suggestionUrl(const std::string& escapedKeyword);
  // Only the newest suggestion request is answered.
  bool isLatestSuggestion(int id) const { return latestSuggestion_.load() == id; }
  // The history as a SuggestionListDocument; false when the file on disk
  // is not a history document and nothing was saved since.
  bool historyDocument(std::string& document);

  // Shut-down: waiting jobs are dropped, a running request is ended and the
  // threads joined within the bound. True when both ended.
  bool stop(std::chrono::milliseconds bound = std::chrono::milliseconds(5000));

 private:
  using Queue = common::BlockingQueue<std::shared_ptr<AssociateBase>>;
  // One thread: its queue and the job it runs (under lock_).
  struct Lane {
    Queue queue;
    std::shared_ptr<AssociateBase> running;
    std::thread thread;
    std::future<void> ended;
  };

  AssociateManage();
  static void start(const std::shared_ptr<AssociateManage>& manager, Lane& lane,
                    const char* name);
  void worker(Lane& lane);
  // Under lock_: reads the history file once, before the list is first used.
  void ensureLoaded();

  mutable common::helper::xrecursive_mutex lock_;
  std::vector<std::string> history_;
  bool loaded_ = false;
  bool loadFailed_ = false;
  std::atomic<int> latestSuggestion_{-1};

  std::atomic<bool> stopping_{false};
  Lane network_;  // suggestion requests
  Lane local_;    // history answers and saves
};
