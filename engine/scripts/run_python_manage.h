#pragma once
// The single owner of the site scripts' side of the engine: the work folder
// and its layout, the CA file path, the three job queues and their workers,
// the running script jobs by request id, and the URL lists that the scripts
// supply at start-up.
//
// Threads: one lane of workers per queue (parse, search, download format)
// and the watchdog that interrupts cancelled or overdue script calls and
// gives up on those that stay stuck. A lane replaces a worker that was given
// up on, within its bound (ScriptLane). The workers start with the first
// instance() call; stop() ends and joins them, bounded, and leaves a worker
// stuck in a script call running, detached.
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "helper/blocking_queue.h"
#include "helper/xthread.h"
#include "scripts/python_base_task.h"
#include "scripts/script_lane.h"
#include "scripts/script_watchdog.h"
#include "scripts/url_list_items.h"

class YoutubePythonTask;

class RunPythonManage : public std::enable_shared_from_this<RunPythonManage> {
 public:
  using TaskQueue = common::BlockingQueue<std::shared_ptr<PythonBaseTask>>;
  using UrlItems = std::vector<std::shared_ptr<SearchlistUrlItem>>;

  // The one manager; the first call creates it, every call makes sure the
  // workers run (until stop()).
  static std::shared_ptr<RunPythonManage> instance();
  // The manager when it exists; never creates it.
  static std::shared_ptr<RunPythonManage> existing();

  RunPythonManage(const RunPythonManage&) = delete;
  RunPythonManage& operator=(const RunPythonManage&) = delete;
  ~RunPythonManage();

  // WorkPathSpec: the work root, optionally a double quote and the
  // application folder (with its trailing "/").
  void setWorkPath(const std::string& spec);
  // Starts the interpreter on the calling thread and queues the updater and
  // then the site-list job.
  void startUpdate();

  int parseUtubedlUrl(int id, const std::string& input, const std::string& cookies);
  // Replaces every search still waiting.
  void search(int id, const std::string& input, const std::string& cookies);
  int parseUrl(int id, const std::string& request, const std::string& param);
  // The reachability job, answered through TestNetWorkValidCallback.
  void testNetWorkValid();
  // Cancels a waiting or running script job; false when none has the id.
  bool cancelTask(int id);

  void addRunningTask(const std::shared_ptr<PythonBaseTask>& task);
  void removeRunningTask(const std::shared_ptr<PythonBaseTask>& task);

  std::string workPath() const;
  std::string applicationPath() const;
  std::string caFilePath() const;
  bool checkCacert();
  // Each call creates its folder (one level, errors ignored).
  std::string scriptsPath() const;
  std::string tempScriptsPath() const;
  std::string resultsPath() const;

  // Reads a DefaultParamsDocument into the URL lists; reports SitesLoginUrl.
  void loadDefaultParams(const std::string& text);
  static bool matchUrlItems(const std::string& link, const UrlItems& list);
  bool isSearchlistUrl(const std::string& link) const;
  bool isSearchMixedUlr(const std::string& link) const;
  bool isUrlInSupportedSites(const std::string& link) const;
  bool isLoginCookiesTagMatched(const std::string& link, const std::string& cookieName) const;

  // Time limits of one script call: parse, format, site-list and
  // reachability calls take the first, searches the second.
  void setCallTimeLimits(std::chrono::milliseconds parse, std::chrono::milliseconds search);
  std::chrono::milliseconds callTimeLimit(bool search) const;

  ScriptWatchdog& watchdog() { return watchdog_; }
  bool stopping() const { return stopping_.load(); }
  bool ready() const;
  // Shut-down: no job is taken any more, running scripts are interrupted,
  // a call that stays stuck is given up on, and every other thread is
  // joined within the bound. True when all of them ended.
  bool stop(std::chrono::milliseconds bound = std::chrono::milliseconds(5000));

 private:
  RunPythonManage();
  void startWorkers();
  std::shared_ptr<YoutubePythonTask> newTask(int id);
  void parseWorker();
  void searchWorker();
  void parseUrlWorker();
  bool waitReady();
  void markReady();
  static void runJob(PythonBaseTask& task);
  void runAndForget(TaskQueue& queue, bool removeFirst);

  mutable common::helper::xrecursive_mutex pathMutex_;
  std::string workPath_;
  std::string applicationPath_;
  std::string caFilePath_;

  bool ready_ = false;
  std::atomic<bool> stopping_{false};
  bool threadsStarted_ = false;
  common::helper::xrecursive_mutex startMutex_;
  mutable common::helper::xrecursive_mutex manageMutex_;
  common::helper::condition_variable_recursive_mutex readyCondition_;
  mutable common::helper::xrecursive_mutex urlListMutex_;

  std::map<int, std::shared_ptr<YoutubePythonTask>> runningTasks_;
  TaskQueue parseQueue_;
  TaskQueue searchQueue_;
  TaskQueue parseUrlQueue_;

  UrlItems playlistUrls_;
  UrlItems mixedUrls_;
  std::shared_ptr<std::vector<std::string>> supportSites_;
  std::shared_ptr<PairItems> cookiesTags_;

  std::atomic<long long> parseLimitMs_;
  std::atomic<long long> searchLimitMs_;

  ScriptWatchdog watchdog_;
  std::vector<std::unique_ptr<ScriptLane>> lanes_;
};
