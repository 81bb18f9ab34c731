#pragma once
// One script job: parse, search, download format, site list (id -1) or
// reachability (id -2). It runs on a script worker, calls the script module
// with the interpreter lock held and answers through the callback registry
// after giving the lock back. A call that the watchdog gives up on is
// answered from the watchdog's thread, as a timed-out call, and its worker
// stays silent when the call returns.
#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "scripts/python_base_task.h"
#include "scripts/python_runtime.h"

class RunPythonManage;

class YoutubePythonTask : public PythonBaseTask,
                          public std::enable_shared_from_this<YoutubePythonTask> {
 public:
  enum class Kind { Parse, Search, DownloadFormat, SiteList, Reachability };
  static constexpr int kSiteListId = -1;
  static constexpr int kReachabilityId = -2;

  YoutubePythonTask(int id, std::weak_ptr<RunPythonManage> manager);

  void run() override;
  void fail() override;

  Kind kind() const;
  int id() const { return id_; }
  // Safe from any thread; a cancelled job gives no answer.
  void cancel();
  bool cancelled() const { return cancel_.load(); }

  std::string input;    // parse and search: the link or keywords
  std::string request;  // download format: the ParseRequestDocument
  std::string cookies;  // parse and search: the CookieText (never logged)
  std::string param;    // download format: echoed when the scripts give nothing

 private:
  struct Outcome {
    PythonRuntime::Result result;
    bool timedOut = false;
    bool givenUp = false;  // answered by the watchdog's give-up action
  };

  Outcome callScript(const std::string& scriptsPath, bool& moduleReady);
  // What answers the job and frees its worker's queue when its call is
  // given up on.
  std::function<void()> giveUpAction();
  // True for the first answer only: a job answers once, whichever thread
  // gets there first.
  bool claimAnswer() { return !answered_.exchange(true); }
  void answer(const Outcome& outcome);
  void answerParse(const Outcome& outcome);
  void reportInitFailed();
  // The failure answer of the job's kind: parse and search jobs answer with
  // code and document, download-format jobs with 3010 and their param,
  // reachability jobs with false.
  void reportFailure(int code, const std::string& document);
  void reportParseResult(int code, const std::string& text);

  std::atomic<bool> cancel_{false};
  std::atomic<bool> answered_{false};
  const int id_;
  std::weak_ptr<RunPythonManage> manager_;
};

// The engine's own failure document: code (msg, error) and, with media
// fields, empty info, videos and audios; written with the styled writer.
std::string buildErrorJson(const std::string& message, bool withMediaFields,
                           const std::string& code);
