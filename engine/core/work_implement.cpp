#include "core/work_implement.h"

#include <curl/curl.h>
#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <filesystem>
#include <iostream>
#include <system_error>
#include <utility>
#include <vector>

#include "download/download_manage.h"
#include "download/download_task.h"
#include "download/download_task_base.h"
#include "download/fast_download_task.h"
#include "download/perform_task.h"
#include "dash/mpd_download_task.h"
#include "hls/m3u8_download_task.h"
#include "media/lame_obj_manage.h"
#include "media/media_manage.h"
#include "media/merge_videos.h"
#include "platform/debug_output.h"
#include "report/fun_callback.h"
#include "scripts/download_format_request.h"
#include "scripts/associate_manage.h"
#include "scripts/run_python_manage.h"

namespace fs = std::filesystem;
using common::helper::xscoped_lock;

namespace {

// Absolute, with symbolic links and dot elements resolved as far as the
// path exists, and without a trailing separator.
fs::path comparablePath(const fs::path& p) {
  std::error_code ec;
  fs::path abs = fs::absolute(p, ec);
  if (ec) abs = p;
  fs::path resolved = fs::weakly_canonical(abs, ec);
  if (ec) resolved = abs.lexically_normal();
  if (!resolved.has_filename() && resolved.has_relative_path()) resolved = resolved.parent_path();
  return resolved;
}

bool isSameOrInside(const fs::path& inner, const fs::path& outer) {
  const fs::path in = comparablePath(inner);
  const fs::path out = comparablePath(outer);
  const auto mismatch = std::mismatch(out.begin(), out.end(), in.begin(), in.end());
  return mismatch.first == out.end();
}

// Copies every file below `from` to the same relative place below `to`,
// overwriting, and creates missing folders. True when the whole tree was read
// and every copy succeeded.
bool copyTree(const fs::path& from, const fs::path& to) {
  std::error_code walkError;
  fs::recursive_directory_iterator it(from, walkError);
  if (walkError) return false;
  const std::string prefix = from.native();
  bool allCopied = true;
  for (const fs::recursive_directory_iterator end; it != end; it.increment(walkError)) {
    std::error_code ec;
    if (it->is_directory(ec)) continue;
    // The walk names every entry as `from` followed by its place in the tree.
    std::string relative = it->path().native().substr(prefix.size());
    relative.erase(0, relative.find_first_not_of('/'));
    const fs::path target = to / relative;
    if (!fs::exists(target.parent_path(), ec)) fs::create_directories(target.parent_path(), ec);
    if (!fs::copy_file(it->path(), target, fs::copy_options::overwrite_existing, ec) || ec) {
      allCopied = false;
    }
  }
  return allCopied && !walkError;
}

}  // namespace

WorkImplement::WorkImplement()
    : pool_(std::make_shared<common::ThreadPool<WorkImplement>>(10)) {}

WorkImplement::~WorkImplement() = default;

std::shared_ptr<WorkImplement> WorkImplement::instance() {
  // Never destroyed: worker threads hold references to the engine and may
  // outlive main(). The holder stays reachable from this static pointer.
  static auto* const holder = new std::shared_ptr<WorkImplement>(new WorkImplement);
  (*holder)->startUp();
  return *holder;
}

void WorkImplement::startUp() {
  if (ready_.load(std::memory_order_acquire)) return;
  xscoped_lock lock(startMutex_);
  // Also stops a call that re-enters from inside the start-up itself.
  if (started_.load()) return;
  started_.store(true);
  curlInitialised_ = curl_global_init(CURL_GLOBAL_ALL) == CURLE_OK;
  DownloadManage::instance();
  MediaManage::instance();
  startWorkers();
  ready_.store(true, std::memory_order_release);
}

void WorkImplement::startWorkers() {
  running_.store(true);
  std::promise<void> ended;
  queryWorkerEnded_ = ended.get_future();
  queryWorker_ = std::thread([self = shared_from_this(), ended = std::move(ended)]() mutable {
    self->runQueryWorker();
    ended.set_value();
  });
  // Named before start-up returns, so the worker is recognisable at once.
  pthread_setname_np(queryWorker_.native_handle(), "fetch-query");
}

void WorkImplement::runQueryWorker() {
  try {
    DownloadManage::instance()->createCurlHandles(true);
    while (running_.load()) {
      std::shared_ptr<FileQueryParam> query;
      if (!queryQueue_.pop(query)) break;
      FunCallback::instance()->queryDownloadedInfo(query->id);
    }
  } catch (const std::exception& e) {
    debugLog("query worker ended: ", e.what());
  }
}

int WorkImplement::nextId() {
  xscoped_lock lock(idMutex_);
  const int id = nextId_;
  // Past the int range the counter starts over at 1 rather than overflow.
  nextId_ = nextId_ == INT_MAX ? 1 : nextId_ + 1;
  return id;
}

WorkImplement::DownloadTaskKind WorkImplement::chooseDownloadTask(int flags) {
  if (flags == 0) return DownloadTaskKind::FastDownload;
  if ((flags & 4) != 0) return DownloadTaskKind::M3u8;
  if ((flags & 8) != 0) return DownloadTaskKind::Mpd;
  return DownloadTaskKind::MultiFile;
}

int WorkImplement::downloadFile(const std::string& urls, const std::string& savePaths,
                                bool highSpeed, int flags, int quality, const std::string& extra) {
  const int id = nextId();
  auto downloads = DownloadManage::instance();
  const DownloadTaskKind kind = chooseDownloadTask(flags);
  if (kind == DownloadTaskKind::FastDownload) {
    std::string link = urls;
    std::string type;
    DownloadTaskBase::splitUrlType(link, type);
    auto task = std::make_shared<FastDownloadTask>(id, link, savePaths, type);
    // A plain file has no quality to choose: the number caps its size.
    if (quality > 0) task->setSizeCap(static_cast<int64_t>(quality) * 1024);
    downloads->addTask(task);
    return id;
  }
  if (kind == DownloadTaskKind::MultiFile) {
    // extra holds the backup links of the first file.
    downloads->addTask(
        std::make_shared<DownloadTask>(id, flags, quality, urls, savePaths, extra, highSpeed));
    return id;
  }
  if (kind == DownloadTaskKind::M3u8) {
    downloads->addTask(std::make_shared<M3u8DownloadTask>(id, urls, savePaths, flags, quality));
    return id;
  }
  downloads->addTask(
      std::make_shared<MpdDownloadTask>(id, urls, savePaths, flags, quality, highSpeed));
  return id;
}

int WorkImplement::parseUtubedlUrl(const std::string& url, const std::string& cookies) {
  return RunPythonManage::instance()->parseUtubedlUrl(nextId(), url, cookies);
}

int WorkImplement::search(const std::string& keyword, const std::string& cookies) {
  const int id = nextId();
  RunPythonManage::instance()->search(id, keyword, cookies);
  return id;
}

int WorkImplement::parseUrl(int filetype, const std::string& sourceUrl, int quality,
                            const std::string& subtitleFormat, const std::string& subtitleLan,
                            const std::string& savelocation, const std::string& cookies,
                            bool usehightquality, const std::string& param) {
  const int id = nextId();
  const std::string document = DownloadFormatRequest::buildParseRequestDocument(
      filetype, sourceUrl, quality, subtitleFormat, subtitleLan, savelocation, cookies,
      usehightquality, param);
  return RunPythonManage::instance()->parseUrl(id, document, param);
}

int WorkImplement::requestFromRemoteWwebServer(const std::string& request,
                                               const std::string& cookies) {
  const auto remote = DownloadFormatRequest::parseRemoteRequestText(request);
  for (const auto& field : remote.fields) debugLog(field.first, ":", field.second);
  return parseUrl(remote.filetype, remote.link,
                  DownloadFormatRequest::qualityFromText(remote.qualityText, remote.filetype),
                  "vtt", remote.subtitleLan, std::string(), cookies, true, remote.param);
}

void WorkImplement::testNetworkValid() { RunPythonManage::instance()->testNetWorkValid(); }

void WorkImplement::checkUpdateYoutbueDl(const std::string& workPathSpec) {
  auto scripts = RunPythonManage::instance();
  scripts->setWorkPath(workPathSpec);
  scripts->startUpdate();
}

void WorkImplement::cancelDownoad(int id) {
  // A script job's answer is dropped; a download task with the id is cancelled.
  if (auto scripts = RunPythonManage::existing()) scripts->cancelTask(id);
  DownloadManage::instance()->cancelDownoad(id);
}

int WorkImplement::queryFileDownloadedInformation(const std::string& path) {
  auto query = std::make_shared<FileQueryParam>();
  query->id = nextId();
  query->path = path;
  const int id = query->id;
  queryQueue_.push(std::move(query));
  return id;
}

int WorkImplement::performRemoteUrl(const std::string& url, const std::string& data, int mode) {
  auto request = std::make_shared<RequestServerInfo>();
  request->id = nextId();
  request->url = url;
  request->data = data;
  request->mode = mode;
  const int id = request->id;
  requestQueue_.push(std::move(request));
  pool_->schedule([this] { runRequestJob(); }, -1, shared_from_this());
  return id;
}

void WorkImplement::runRequestJob() {
  // Jobs and requests are not paired: each job serves the oldest request.
  std::shared_ptr<RequestServerInfo> request;
  if (!requestQueue_.pop(request)) return;
  auto task = std::make_shared<PerformTask>(request->id);
  const std::string body = task->request(request->url, request->data, std::string(),
                                         request->mode != 0);
  FunCallback::instance()->performRemoteUrl(request->id, task->status, body);
}

void WorkImplement::testVideoMerges(const std::string& folder) {
  // One job for the life of the process, made by the first call with that
  // call's output; its merges run one at a time.
  static common::helper::xrecursive_mutex jobMutex;
  static std::shared_ptr<MergeVideos> job;
  xscoped_lock lock(jobMutex);
  if (!job) {
    int current = 0;
    {
      xscoped_lock ids(idMutex_);
      current = nextId_;
    }
    job = std::make_shared<MergeVideos>(current, folder + "/result.mp4", 0, 0);
  }
  job->setPause(false);

  // Pieces merge in name order, whatever order the folder lists them in.
  std::vector<std::string> pieces;
  std::error_code walkError;
  fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied,
                                     walkError);
  for (const fs::recursive_directory_iterator end; !walkError && it != end;
       it.increment(walkError)) {
    try {
      if (it->is_directory()) continue;
      if (it->path().extension().string() == ".ts") pieces.push_back(it->path().string());
    } catch (const std::exception& e) {
      std::cerr << e.what() << '\n';
    }
  }
  std::sort(pieces.begin(), pieces.end());
  for (const auto& piece : pieces) job->pushPiece(piece);
  job->cancel();
  job->testMerge();
}

void WorkImplement::setProxyServer(const std::string& proxy, const std::string& proxyUserPwd) {
  ProxyStore::set(proxy, proxyUserPwd);
}

WorkImplement::ProxySettings WorkImplement::proxySettings() const {
  return ProxyStore::get();
}

void WorkImplement::terminationAll() { terminationAll(common::helper::shutDownDeadline()); }

void WorkImplement::terminationAll(common::helper::ShutDownDeadline deadline) {
  xscoped_lock lock(startMutex_);
  running_.store(false);
  queryQueue_.close();
  requestQueue_.close();
  // The download pools end and the idle easy handles go before libcurl does.
  bool downloadsEnded = true;
  if (auto downloads = DownloadManage::existing()) downloadsEnded = downloads->stop(deadline);
  if (auto lame = LameObjManage::existing()) lame->stop(deadline);
  // Script calls are interrupted; the interpreter itself is never finalised.
  bool scriptsEnded = true;
  if (auto scripts = RunPythonManage::existing()) scriptsEnded = scripts->stop(common::helper::timeLeft(deadline));
  if (auto suggestions = AssociateManage::existing()) {
    scriptsEnded = suggestions->stop(common::helper::timeLeft(deadline)) && scriptsEnded;
  }
  pool_->stop();
  const bool allEnded = joinWorkers(deadline) && downloadsEnded && scriptsEnded;
  // libcurl's global state goes only when nothing that might still run a
  // transfer is left; otherwise it stays until the process ends.
  if (curlInitialised_ && allEnded) {
    curl_global_cleanup();
    curlInitialised_ = false;
  } else if (!allEnded) {
    debugLog("shut-down: a worker did not end in time");
  }
}

bool WorkImplement::joinWorkers(common::helper::ShutDownDeadline deadline) {
  bool allEnded = true;
  if (queryWorker_.joinable()) {
    if (queryWorker_.get_id() == std::this_thread::get_id()) {
      // Called from a callback on the query worker: it ends once the
      // callback returns and touches nothing of libcurl on its way out.
      queryWorker_.detach();
    } else if (queryWorkerEnded_.wait_for(common::helper::timeLeft(deadline)) ==
               std::future_status::ready) {
      queryWorker_.join();
    } else {
      queryWorker_.detach();
      allEnded = false;
    }
  }
  if (!pool_->join(common::helper::timeLeft(deadline))) allEnded = false;
  return allEnded;
}

void WorkImplement::renameFile(const std::string& from, const std::string& to) {
  std::error_code ec;
  fs::rename(from, to, ec);
}

void WorkImplement::deleteFile(const std::string& path) {
  std::error_code ec;
  fs::remove(path, ec);
}

void WorkImplement::renameFileUtf8(const std::string& from, const std::string& to) {
  // Paths are UTF-8 bytes on this platform: no conversion needed.
  renameFile(from, to);
}

bool WorkImplement::moveFile(const std::string& file, const std::string& toDir) {
  char separator = '/';
  std::string::size_type cut = file.rfind('/');
  if (cut == std::string::npos) {
    separator = '\\';
    cut = file.rfind('\\');
  }
  if (cut == std::string::npos) return false;
  const std::string target = toDir + separator + file.substr(cut + 1);

  std::error_code ec;
  if (fs::is_directory(file, ec)) return false;
  fs::rename(file, target, ec);
  if (!ec) return true;
  // Across file systems (or where a rename is refused) copy, then remove.
  if (!fs::copy_file(file, target, fs::copy_options::overwrite_existing, ec) || ec) return false;
  fs::remove(file, ec);
  return !ec;
}

void WorkImplement::moveDir(const std::string& from, const std::string& to) {
  if (from.empty() || to.empty()) return;
  const fs::path source(from);
  const fs::path target(to);
  // Copying a tree into itself never ends well: the copies would be walked
  // and the removal of the source would take the target with it.
  if (isSameOrInside(target, source)) {
    debugLog("movedir refused: target ", to, " lies inside ", from);
    return;
  }
  std::error_code ec;
  if (!fs::is_directory(source, ec)) return;

  // On one file system a single rename moves the whole tree; it fails when
  // the target is on another file system or already holds files, and then
  // the tree is merged in by copying.
  const fs::path parent = target.parent_path();
  if (!parent.empty() && !fs::exists(parent, ec)) fs::create_directories(parent, ec);
  fs::rename(source, target, ec);
  if (!ec) return;

  if (copyTree(source, target)) fs::remove_all(source, ec);
}

int64_t WorkImplement::getFileSize(const std::string& path) {
  std::error_code ec;
  const std::uintmax_t size = fs::file_size(path, ec);
  if (ec) return 0;
  return size > static_cast<std::uintmax_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(size);
}

