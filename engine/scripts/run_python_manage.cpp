#include "scripts/run_python_manage.h"

#include <json/json.h>
#include <sys/stat.h>

#include <filesystem>

#include "helper/engine_log.h"
#include "report/fun_callback.h"
#include "scripts/python_runtime.h"
#include "scripts/styled_json.h"
#include "scripts/youtube_dl_update_task.h"
#include "scripts/youtube_python_task.h"

using common::helper::xscoped_lock;

namespace {

// A folder of the work layout; an existing one or a failure changes nothing.
void makeFolder(const std::string& path) { ::mkdir(path.c_str(), 0755); }

// Texts of a JSON array; other kinds of elements read as empty texts.
std::vector<std::string> textsOf(const Json::Value& array) {
  std::vector<std::string> texts;
  for (const auto& element : array) {
    std::string text = element.isString() ? element.asString() : std::string();
    if (!text.empty()) texts.push_back(std::move(text));
  }
  return texts;
}

const Json::Value* nonEmptyArray(const Json::Value& root, const char* name) {
  const Json::Value* member = root.find(name, name + std::char_traits<char>::length(name));
  if (member == nullptr || !member->isArray() || member->empty()) return nullptr;
  return member;
}

// How long shut-down waits for a worker whose call was given up on.
constexpr std::chrono::milliseconds kAbandonedJoin{200};

}  // namespace

namespace {
std::mutex slotMutex;
// Never destroyed: the workers may still hold the manager at exit.
std::shared_ptr<RunPythonManage>* slot = nullptr;
}  // namespace

std::shared_ptr<RunPythonManage> RunPythonManage::instance() {
  std::shared_ptr<RunPythonManage> manager;
  {
    std::lock_guard<std::mutex> lock(slotMutex);
    if (slot == nullptr) slot = new std::shared_ptr<RunPythonManage>(new RunPythonManage());
    manager = *slot;
  }
  manager->startWorkers();
  return manager;
}

std::shared_ptr<RunPythonManage> RunPythonManage::existing() {
  std::lock_guard<std::mutex> lock(slotMutex);
  return slot != nullptr ? *slot : nullptr;
}

RunPythonManage::RunPythonManage()
    : parseLimitMs_(FETCHORA_SCRIPT_PARSE_LIMIT_S * 1000LL),
      searchLimitMs_(FETCHORA_SCRIPT_SEARCH_LIMIT_S * 1000LL) {}

RunPythonManage::~RunPythonManage() = default;

void RunPythonManage::startWorkers() {
  xscoped_lock lock(startMutex_);
  if (threadsStarted_ || stopping_.load()) return;
  threadsStarted_ = true;
  auto self = shared_from_this();
  // A replacement of the parse queue's worker takes over after a job that
  // was given up on: that job counts as the queue's first when it was.
  auto parseOn = [self] {
    self->markReady();
    self->runAndForget(self->parseQueue_, false);
  };
  auto searchOn = [self] { self->searchWorker(); };
  auto formatOn = [self] { self->parseUrlWorker(); };
  watchdog_.start();
  lanes_.push_back(
      std::make_unique<ScriptLane>("script-parse", [self] { self->parseWorker(); }, parseOn));
  lanes_.push_back(std::make_unique<ScriptLane>("script-search", searchOn, searchOn));
  lanes_.push_back(std::make_unique<ScriptLane>("script-format", formatOn, formatOn));
  for (auto& lane : lanes_) lane->start();
}

// ---- work folder ----

void RunPythonManage::setWorkPath(const std::string& spec) {
  // Split at double quotes, a run of quotes counting as one separator;
  // a quote at either end leaves an empty part there.
  std::vector<std::string> parts(1);
  for (std::size_t i = 0; i < spec.size(); ++i) {
    if (spec[i] != '"') {
      parts.back() += spec[i];
      continue;
    }
    while (i + 1 < spec.size() && spec[i + 1] == '"') ++i;
    parts.emplace_back();
  }
  xscoped_lock lock(pathMutex_);
  std::string root = spec;
  if (parts.size() == 2) {
    root = parts[0];
    applicationPath_ = parts[1];
    caFilePath_ = applicationPath_ + "cacert.pem";
  }
  if (root.empty() || root.front() == '"') {
    // No usable work root: keep whatever folder was set before.
    common::helper::engineLog("setWorkPath: no work root");
    return;
  }
  if (root.back() != '/') root += '/';
  workPath_ = root + ".kavel/";
  makeFolder(workPath_);
}

std::string RunPythonManage::workPath() const {
  xscoped_lock lock(pathMutex_);
  return workPath_;
}

std::string RunPythonManage::applicationPath() const {
  xscoped_lock lock(pathMutex_);
  return applicationPath_;
}

std::string RunPythonManage::caFilePath() const {
  xscoped_lock lock(pathMutex_);
  return caFilePath_;
}

bool RunPythonManage::checkCacert() {
  std::error_code ec;
  xscoped_lock lock(pathMutex_);
  if (std::filesystem::is_regular_file(caFilePath_, ec)) return true;
  caFilePath_ = workPath_ + "cacert.pem";
  return std::filesystem::is_regular_file(caFilePath_, ec);
}

std::string RunPythonManage::scriptsPath() const {
  const std::string path = workPath() + "youtubedl3/";
  makeFolder(path);
  return path;
}

std::string RunPythonManage::tempScriptsPath() const {
  const std::string path = workPath() + "tmp_youtubedl3/";
  makeFolder(path);
  return path;
}

std::string RunPythonManage::resultsPath() const {
  const std::string path = workPath() + "results/";
  makeFolder(path);
  return path;
}

// ---- jobs ----

std::shared_ptr<YoutubePythonTask> RunPythonManage::newTask(int id) {
  return std::make_shared<YoutubePythonTask>(id, weak_from_this());
}

void RunPythonManage::startUpdate() {
  startPython(applicationPath());
  // The updater runs before any script; the site-list job then reads the
  // lists of the scripts it left installed.
  parseQueue_.push(std::make_shared<YoutubeDlUpdateTask>(workPath()));
  parseQueue_.push(newTask(YoutubePythonTask::kSiteListId));
}

int RunPythonManage::parseUtubedlUrl(int id, const std::string& input,
                                     const std::string& cookies) {
  auto task = newTask(id);
  task->input = input;
  task->cookies = cookies;
  addRunningTask(task);
  parseQueue_.push(task);
  return id;
}

void RunPythonManage::search(int id, const std::string& input, const std::string& cookies) {
  auto task = newTask(id);
  task->input = input;
  task->cookies = cookies;
  task->search_ = true;
  addRunningTask(task);
  // Only the newest search is worth running; the replaced ones are never
  // answered, so they leave the running map too.
  for (const auto& replaced : searchQueue_.drain()) removeRunningTask(replaced);
  searchQueue_.push(task);
}

int RunPythonManage::parseUrl(int id, const std::string& request, const std::string& param) {
  auto task = newTask(id);
  task->request = request;
  task->param = param;
  addRunningTask(task);
  parseUrlQueue_.push(task);
  return id;
}

void RunPythonManage::testNetWorkValid() {
  parseQueue_.push(newTask(YoutubePythonTask::kReachabilityId));
}

void RunPythonManage::addRunningTask(const std::shared_ptr<PythonBaseTask>& task) {
  auto job = std::dynamic_pointer_cast<YoutubePythonTask>(task);
  if (!job) return;
  xscoped_lock lock(manageMutex_);
  runningTasks_[job->id()] = job;
}

void RunPythonManage::removeRunningTask(const std::shared_ptr<PythonBaseTask>& task) {
  auto job = std::dynamic_pointer_cast<YoutubePythonTask>(task);
  if (!job) return;
  xscoped_lock lock(manageMutex_);
  runningTasks_.erase(job->id());
}

bool RunPythonManage::cancelTask(int id) {
  {
    xscoped_lock lock(manageMutex_);
    auto it = runningTasks_.find(id);
    if (it == runningTasks_.end()) return false;
    it->second->cancel();
  }
  watchdog_.poke();
  return true;
}

void RunPythonManage::setCallTimeLimits(std::chrono::milliseconds parse,
                                        std::chrono::milliseconds search) {
  parseLimitMs_.store(parse.count());
  searchLimitMs_.store(search.count());
}

std::chrono::milliseconds RunPythonManage::callTimeLimit(bool search) const {
  return std::chrono::milliseconds(search ? searchLimitMs_.load() : parseLimitMs_.load());
}

// ---- workers ----

bool RunPythonManage::ready() const {
  xscoped_lock lock(manageMutex_);
  return ready_;
}

bool RunPythonManage::waitReady() {
  xscoped_lock lock(manageMutex_);
  while (!ready_ && !stopping_.load()) readyCondition_.wait(manageMutex_);
  return ready_ && !stopping_.load();
}

void RunPythonManage::runJob(PythonBaseTask& task) {
  // Nothing a job throws ends the worker: the job gives its failure answer
  // once and the worker takes the next job.
  try {
    task.run();
    return;
  } catch (const std::exception& e) {
    common::helper::engineLog("script job failed: ", e.what());
  } catch (...) {
    common::helper::engineLog("script job failed");
  }
  try {
    task.fail();
  } catch (...) {
    common::helper::engineLog("script job: its failure answer failed too");
  }
}

void RunPythonManage::runAndForget(TaskQueue& queue, bool removeFirst) {
  std::shared_ptr<PythonBaseTask> task;
  while (!stopping_.load() && ScriptLane::keepServing() && queue.pop(task)) {
    if (removeFirst) removeRunningTask(task);
    runJob(*task);
    if (!removeFirst) removeRunningTask(task);
    task.reset();
  }
}

void RunPythonManage::parseWorker() {
  std::shared_ptr<PythonBaseTask> first;
  if (!parseQueue_.pop(first)) return;
  runJob(*first);
  removeRunningTask(first);
  first.reset();
  markReady();
  runAndForget(parseQueue_, false);
}

void RunPythonManage::markReady() {
  xscoped_lock lock(manageMutex_);
  if (!stopping_.load()) ready_ = true;
  readyCondition_.notify_all();
}

void RunPythonManage::searchWorker() {
  // A running search can no longer be cancelled: it leaves the map first.
  if (waitReady()) runAndForget(searchQueue_, true);
}

void RunPythonManage::parseUrlWorker() {
  if (waitReady()) runAndForget(parseUrlQueue_, false);
}

bool RunPythonManage::stop(std::chrono::milliseconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  {
    xscoped_lock start(startMutex_);
    {
      xscoped_lock lock(manageMutex_);
      stopping_.store(true);
      ready_ = false;
      readyCondition_.notify_all();
    }
    parseQueue_.close();
    searchQueue_.close();
    parseUrlQueue_.close();
  }
  // Running calls are interrupted by the watchdog, which ends once each has
  // ended or was given up on. A call given up on gets a moment more to end
  // (an interrupted loop does at once); one blocked in a sleep or a socket
  // wait is left running, detached.
  bool allEnded = watchdog_.stop(bound);
  const auto abandonedBy = std::chrono::steady_clock::now() + kAbandonedJoin;
  xscoped_lock start(startMutex_);
  for (auto& lane : lanes_) {
    if (!lane->stop(deadline, abandonedBy)) allEnded = false;
  }
  if (!allEnded) common::helper::engineLog("script workers: a worker did not end in time");
  return allEnded;
}

// ---- URL lists ----

void RunPythonManage::loadDefaultParams(const std::string& text) {
  Json::Value root;
  Json::CharReaderBuilder builder;
  std::string errors;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  if (!reader->parse(text.data(), text.data() + text.size(), &root, &errors) || !root.isObject()) {
    return;
  }
  std::string sitesLoginUrl;
  bool haveSitesLoginUrl = false;
  {
    xscoped_lock lock(urlListMutex_);
    const std::pair<const char*, UrlItems*> lists[] = {{"PlaylistUrls", &playlistUrls_},
                                                       {"MixedUrls", &mixedUrls_}};
    for (const auto& list : lists) {
      const Json::Value* member = nonEmptyArray(root, list.first);
      if (member == nullptr) continue;
      for (const auto& element : *member) {
        if (!element.isArray() || element.empty()) continue;
        auto item = std::make_shared<SearchlistUrlItem>();
        item->texts = textsOf(element);
        if (!item->texts.empty()) list.second->push_back(std::move(item));
      }
    }
    if (const Json::Value* member = nonEmptyArray(root, "CookiesTags")) {
      auto tags = std::make_shared<PairItems>();
      for (const auto& element : *member) {
        if (!element.isArray() || element.size() != 2) continue;
        tags->items.emplace_back(element[0].isString() ? element[0].asString() : std::string(),
                                 element[1].isString() ? element[1].asString() : std::string());
      }
      cookiesTags_ = std::move(tags);
    }
    if (const Json::Value* member = nonEmptyArray(root, "SupportSites")) {
      supportSites_ = std::make_shared<std::vector<std::string>>(textsOf(*member));
    }
    if (const Json::Value* member = nonEmptyArray(root, "SitesLoginUrl")) {
      sitesLoginUrl = styledJson(*member);
      haveSitesLoginUrl = true;
    }
  }
  // The application's callback runs with no lock of ours held.
  if (haveSitesLoginUrl) FunCallback::instance()->sitesLoginUrlInfo(sitesLoginUrl);
}

bool RunPythonManage::matchUrlItems(const std::string& link, const UrlItems& list) {
  for (const auto& item : list) {
    bool all = true;
    for (const auto& text : item->texts) {
      if (link.find(text) == std::string::npos) {
        all = false;
        break;
      }
    }
    if (all) return true;
  }
  return false;
}

bool RunPythonManage::isSearchlistUrl(const std::string& link) const {
  xscoped_lock lock(urlListMutex_);
  return matchUrlItems(link, playlistUrls_);
}

bool RunPythonManage::isSearchMixedUlr(const std::string& link) const {
  xscoped_lock lock(urlListMutex_);
  return matchUrlItems(link, mixedUrls_);
}

bool RunPythonManage::isUrlInSupportedSites(const std::string& link) const {
  xscoped_lock lock(urlListMutex_);
  if (!supportSites_) return false;
  for (const auto& site : *supportSites_) {
    if (link.find(site) != std::string::npos) return true;
  }
  return false;
}

bool RunPythonManage::isLoginCookiesTagMatched(const std::string& link,
                                               const std::string& cookieName) const {
  xscoped_lock lock(urlListMutex_);
  if (!cookiesTags_) return false;
  for (const auto& pair : cookiesTags_->items) {
    if (link.find(pair.first) != std::string::npos && pair.second == cookieName) return true;
  }
  return false;
}
