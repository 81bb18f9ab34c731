/*
 * Runs one script job on the Python interpreter and turns its outcome into an engine callback. The
 * fields set on the task beforehand decide the kind of job, and the kind picks the script
 * function, its arguments and the callback. The job imports the scripts and calls them under one
 * deadline, then sorts the result into an answer or an error document. A call given up on takes a
 * second path, which builds a timed-out outcome and feeds it to the same answering code. Both
 * paths check the cancel flag, and callbacks to the requester are gated by a claim on the answer.
 */
#include "scripts/youtube_python_task.h"

#include <filesystem>
#include <fstream>
#include <iterator>

#include "download/proxy_store.h"
#include "helper/code_conv.h"
#include "helper/engine_log.h"
#include "report/fun_callback.h"
#include "scripts/run_python_manage.h"
#include "scripts/script_lane.h"
#include "scripts/styled_json.h"

namespace {

constexpr std::size_t kShortAnswer = 20;  // a text this long or shorter is no answer

using common::helper::engineLog;

// The proxy as the scripts take it: credentials, when set, go in front of
// the host ("user:password@host:port", after a scheme when there is one).
std::string proxyText() {
  const ProxySettings settings = ProxyStore::get();
  if (settings.proxy.empty() || settings.proxyUserPwd.empty()) return settings.proxy;
  const auto scheme = settings.proxy.find("://");
  const auto at = scheme == std::string::npos ? 0 : scheme + 3;
  return settings.proxy.substr(0, at) + settings.proxyUserPwd + "@" + settings.proxy.substr(at);
}

std::string readWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // A missing file and an empty one look the same to the caller.
  if (!in) return std::string();
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void removeFile(const std::string& path) {
  // The error_code overload keeps a failed removal from throwing; a file that is not there is no
  // error at all.
  std::error_code ec;
  std::filesystem::remove(path, ec);
}

// The request text for the log: the cookie text stays out of it.
std::string withoutCookies(const std::string& request) {
  Json::Value root;
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  if (!reader->parse(request.data(), request.data() + request.size(), &root, nullptr) ||
      !root.isObject()) {
    // The raw text is not logged here, since cookies could not be found and blanked in it.
    return "(request not JSON)";
  }
  // Blanked rather than removed, so the log still shows that the request carried the member.
  if (root.isMember("cookiesfile")) root["cookiesfile"] = "";
  Json::StreamWriterBuilder writer;
  writer["indentation"] = "";
  return Json::writeString(writer, root);
}

}  // namespace

// Builds the document that stands in for a script's answer. With media fields, "data" has the
// members of a parse result, all empty; without them it is null. For example ("timed out", false,
// "10002") gives code.msg "timed out", code.error "10002" and data null.
std::string buildErrorJson(const std::string& message, bool withMediaFields,
                           const std::string& code) {
  Json::Value root(Json::objectValue);
  root["code"]["msg"] = message;
  root["code"]["error"] = code;
  if (withMediaFields) {
    Json::Value& info = root["data"]["info"];
    for (const char* name : {"duration", "view_count", "thumbnail", "title"}) info[name] = "";
    root["data"]["videos"] = Json::Value(Json::arrayValue);
    root["data"]["audios"] = Json::Value(Json::arrayValue);
  } else {
    root["data"] = Json::Value(Json::nullValue);
  }
  return styledJson(root);
}

YoutubePythonTask::YoutubePythonTask(int id, std::weak_ptr<RunPythonManage> manager)
    : id_(id), manager_(std::move(manager)) {}

// The order decides: a non-empty request wins over the reserved ids, and those win over the search
// flag. The kind is worked out anew at each call, so these fields must not change once the job
// runs.
YoutubePythonTask::Kind YoutubePythonTask::kind() const {
  if (!request.empty()) return Kind::DownloadFormat;
  if (id_ == kSiteListId) return Kind::SiteList;
  if (id_ == kReachabilityId) return Kind::Reachability;
  return search_ ? Kind::Search : Kind::Parse;
}

// Only sets the flag. The running call sees it through the pointer in its watchdog record, and the
// steps around the call test it themselves.
void YoutubePythonTask::cancel() { cancel_.store(true); }

void YoutubePythonTask::run() {
  auto manager = manager_.lock();
  // Holding the manager here also keeps it alive for callScript and answerParse, which lock the
  // weak pointer again and use it without a null check.
  if (!manager || manager->stopping() || cancelled()) return;
  if (!PythonRuntime::started()) {
    // Not started, or its one start failed: the request still gets its answer.
    reportInitFailed();
    return;
  }
  bool moduleReady = false;
  const Outcome outcome = callScript(manager->scriptsPath(), moduleReady);
  // No answer for a cancelled job or once the engine shuts down; a job
  // given up on was answered already.
  if (outcome.givenUp || cancelled() || manager->stopping()) return;
  if (!moduleReady) {
    reportInitFailed();
    return;
  }
  answer(outcome);
}

void YoutubePythonTask::fail() {
  auto manager = manager_.lock();
  if (!manager || manager->stopping() || cancelled() || answered_.load()) return;
  // The site-list job has no answer of its own.
  if (kind() == Kind::SiteList) return;
  // The document reaches parse and search jobs only; the other kinds have a fixed failure answer
  // in reportFailure.
  reportFailure(400, buildErrorJson("script job failed", kind() != Kind::Search, "10002"));
}

YoutubePythonTask::Outcome YoutubePythonTask::callScript(const std::string& scriptsPath,
                                                         bool& moduleReady) {
  auto manager = manager_.lock();
  Outcome outcome;
  using Function = PythonRuntime::Function;
  Function function = Function::Parse;
  std::vector<std::string> args;
  const Kind jobKind = kind();
  const std::string results = jobKind == Kind::SiteList || jobKind == Kind::Reachability
                                  ? std::string()
                                  : manager->resultsPath();
  switch (jobKind) {
    case Kind::Parse:
    case Kind::Search: {
      const char* stem = jobKind == Kind::Search ? "parse_search" : "parse";
      const std::string resultFile = common::helper::code_conv::convert(results + stem + ".json");
      const std::string errorFile = common::helper::code_conv::convert(results + stem + "_err.json");
      // The file names are the same for every job of this kind, so an error text left by an
      // earlier job would otherwise be read by answerParse as this one's.
      removeFile(resultFile);
      removeFile(errorFile);
      engineLog("YoutubePythonTask::run ", input);
      args = {input, resultFile, errorFile, proxyText(), cookies};
      break;
    }
    case Kind::DownloadFormat: {
      function = Function::ParseDownloadFormat;
      const std::string resultFile = common::helper::code_conv::convert(results + "parsedownload.json");
      const std::string errorFile =
          common::helper::code_conv::convert(results + "parsedownload_err.json");
      removeFile(resultFile);
      removeFile(errorFile);
      engineLog("YoutubePythonTask::parseDownoadRun ", withoutCookies(request));
      args = {request, resultFile, errorFile, proxyText()};
      break;
    }
    case Kind::SiteList:
      function = Function::GetDefaultParams;
      engineLog("YoutubePythonTask::initSearchlistUrls ");
      break;
    case Kind::Reachability:
      function = Function::TestHostReachable;
      engineLog("YoutubePythonTask::testNetWorkValid ");
      args = {std::string()};
      break;
  }

  ScriptWatchdog::Call watched;
  watched.cancel = &cancel_;
  // The clock starts before the interpreter lock is taken, so waiting for the lock and importing
  // the scripts both use up the call's limit.
  watched.deadline = ScriptWatchdog::Clock::now() + manager->callTimeLimit(jobKind == Kind::Search);
  watched.giveUp = giveUpAction();

  PythonRuntime::Lock interpreter;
  const PythonRuntime::Status prepared = PythonRuntime::prepare(
      common::helper::code_conv::convert(scriptsPath), watched, manager->watchdog());
  // An import past the call's limit is answered as the call would be.
  moduleReady = prepared != PythonRuntime::Status::Failed;
  // A cancel that arrives during the import skips the call; run then sends no answer.
  if (prepared == PythonRuntime::Status::Ok && !cancelled()) {
    outcome.result = PythonRuntime::call(function, args, watched, manager->watchdog());
  } else if (prepared == PythonRuntime::Status::Interrupted) {
    outcome.result.status = PythonRuntime::Status::Interrupted;
  }
  // Read after the call has returned, as the watchdog may set both while it runs. givenUp tells
  // run that the other path has taken over the answer.
  outcome.timedOut = watched.timedOut.load();
  outcome.givenUp = watched.givenUp.load();
  return outcome;
}

// Returns an empty function when no shared pointer owns the task. Otherwise the callback holds the
// task alive, and the handle that frees the worker is taken now, while this job is being set up,
// not when the callback fires.
std::function<void()> YoutubePythonTask::giveUpAction() {
  auto self = weak_from_this().lock();
  if (!self) return {};
  return [self, freeWorker = ScriptLane::abandonHandle()] {
    // Comes first so that the worker is freed even when the manager is gone or the job was
    // cancelled.
    if (freeWorker) freeWorker();
    auto manager = self->manager_.lock();
    if (!manager) return;
    manager->removeRunningTask(self);
    if (self->cancelled() || manager->stopping()) return;
    Outcome outcome;
    outcome.result.status = PythonRuntime::Status::Interrupted;
    // Makes answerParse report "timed out"; an interrupted outcome without this flag is dropped
    // there in silence.
    outcome.timedOut = true;
    self->answer(outcome);
  };
}

void YoutubePythonTask::answer(const Outcome& outcome) {
  using Status = PythonRuntime::Status;
  const auto& result = outcome.result;
  auto callbacks = FunCallback::instance();
  switch (kind()) {
    case Kind::Parse:
    case Kind::Search:
      answerParse(outcome);
      return;
    case Kind::DownloadFormat:
      if (result.status == Status::Ok && !result.text.empty()) {
        // The document may carry what the request carried (cookies): only its size is logged.
        engineLog("YoutubePythonTask::parseDownoadRun result ", result.text.size(), " bytes");
        if (claimAnswer()) callbacks->requestFromRemoteWwebServer(id_, 200, result.text);
      } else if (claimAnswer()) {
        // Failure, interruption and an empty text all end here: code 3010 with the task's param in
        // place of a document.
        callbacks->requestFromRemoteWwebServer(id_, 3010, param);
      }
      return;
    case Kind::SiteList:
      if (result.status == Status::Ok) {
        if (auto manager = manager_.lock()) manager->loadDefaultParams(result.text);
      }
      return;
    case Kind::Reachability:
      if (claimAnswer()) callbacks->testNetWorkValid(result.status == Status::Ok && result.truth);
      return;
  }
}

void YoutubePythonTask::answerParse(const Outcome& outcome) {
  const bool isSearchJob = kind() == Kind::Search;
  if (outcome.result.status == PythonRuntime::Status::Interrupted) {
    // Interrupted without a timeout gets no answer.
    if (outcome.timedOut) reportParseResult(400, buildErrorJson("timed out", !isSearchJob, "10002"));
    return;
  }
  // A text of 20 bytes falls through to the error file, one of 21 is passed on as the result.
  if (outcome.result.status == PythonRuntime::Status::Ok &&
      outcome.result.text.size() > kShortAnswer) {
    reportParseResult(200, outcome.result.text);
    return;
  }
  auto manager = manager_.lock();
  const std::string errorFile = common::helper::code_conv::convert(
      manager->resultsPath() + (isSearchJob ? "parse_search_err.json" : "parse_err.json"));
  const std::string errorText = readWholeFile(errorFile);
  // Rate limiting has its own code, and the callback gets the original input instead of an error
  // document.
  if (errorText.find("HTTP Error 429") != std::string::npos) {
    reportParseResult(429, input);
    return;
  }
  // With no error file the text is empty, and the document still goes out with an empty message.
  reportParseResult(400, buildErrorJson(errorText, !isSearchJob, "10002"));
}

void YoutubePythonTask::reportParseResult(int code, const std::string& text) {
  // The claim comes before the callback, so a path that finds the answer taken sends nothing.
  if (!claimAnswer()) return;
  if (kind() == Kind::Search) {
    FunCallback::instance()->searchResult(id_, code, text);
  } else {
    FunCallback::instance()->parseUtubedlUrl(id_, code, text);
  }
}

void YoutubePythonTask::reportInitFailed() {
  // Sent with code 200: for parse and search jobs the failure shows only inside the document, as
  // error "50002".
  reportFailure(200, buildErrorJson("init failed", true, "50002"));
}

void YoutubePythonTask::reportFailure(int code, const std::string& document) {
  switch (kind()) {
    case Kind::DownloadFormat:
      if (claimAnswer()) FunCallback::instance()->requestFromRemoteWwebServer(id_, 3010, param);
      return;
    case Kind::Reachability:
      if (claimAnswer()) FunCallback::instance()->testNetWorkValid(false);
      return;
    default:
      reportParseResult(code, document);
      return;
  }
}
