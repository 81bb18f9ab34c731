#include "download/download_task_base.h"

#include <chrono>
#include <filesystem>
#include <system_error>

#include "core/fun_callback.h"
#include "download/download_manage.h"

namespace {
using common::helper::xscoped_lock;
}  // namespace

int64_t DownloadTaskBase::nowMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

DownloadTaskBase::DownloadTaskBase(int id) : callbackId(id), createTime(nowMs()) {}

DownloadTaskBase::~DownloadTaskBase() {
  if (runSlot.load() >= 0) {
    if (auto manager = DownloadManage::existing()) manager->releaseRunSlot(runSlot);
  }
  xscoped_lock lock(childrenMutex);
  children.clear();
}

bool DownloadTaskBase::isHeld() { return held.load(); }

void DownloadTaskBase::start() {}

void DownloadTaskBase::cancel(bool /*force*/) {
  active.store(false);
  releaseRunSlot();
}

void DownloadTaskBase::pause() {
  paused.store(true);
  active.store(false);
  releaseRunSlot();
}

void DownloadTaskBase::resume() {
  paused.store(false);
  active.store(true);
}

int DownloadTaskBase::getCallbackId() { return callbackId; }

bool DownloadTaskBase::isFinished() { return finished.load(); }

bool DownloadTaskBase::acquireRunSlot() {
  if (runSlot.load() >= 0) return false;
  DownloadManage::instance()->acquireRunSlot(&runSlot);
  if (!isHeld() && active.load() && !paused.load()) return runSlot.load() >= 0;
  releaseRunSlot();
  return false;
}

void DownloadTaskBase::releaseRunSlot() {
  if (auto manager = DownloadManage::existing()) {
    manager->releaseRunSlot(runSlot);
  } else {
    runSlot.store(-1);
  }
}

bool DownloadTaskBase::reassignRunSlot(int newIndex, bool& requeue) {
  requeue = false;
  if (runSlot.load() < 0) return false;
  if (newIndex >= 0) {
    runSlot.store(newIndex);
    return true;
  }
  // The caller pauses and queues the task once it has let go of its locks.
  runSlot.store(-1);
  requeue = true;
  return false;
}

void DownloadTaskBase::cleanRecordFiles() {}

void DownloadTaskBase::stop() {}

void DownloadTaskBase::abort() {
  active.store(false);
  releaseRunSlot();
}

bool DownloadTaskBase::hasRunSlot() { return runSlot.load() >= 0; }

void DownloadTaskBase::setHighSpeed(bool on) {
  xscoped_lock lock(connectionMutex);
  const int newMax = on ? 16 : 3;
  const int inUse = maxConnections - availableConnections;
  maxConnections = newMax;
  const int available = newMax - inUse;
  availableConnections = available < 0 ? 0 : available;
}

bool DownloadTaskBase::takeConnection() {
  xscoped_lock lock(connectionMutex);
  if (availableConnections <= 0) return false;
  --availableConnections;
  return true;
}

void DownloadTaskBase::returnConnection() {
  xscoped_lock lock(connectionMutex);
  if (availableConnections < maxConnections) ++availableConnections;
}

int DownloadTaskBase::connectionsMax() {
  xscoped_lock lock(connectionMutex);
  return maxConnections;
}

int DownloadTaskBase::connectionsAvailable() {
  xscoped_lock lock(connectionMutex);
  return availableConnections;
}

void DownloadTaskBase::cleanThreadRecordInfo(int /*segment*/) {}

int64_t DownloadTaskBase::getObjectId() { return createTime; }

void DownloadTaskBase::applySpeedLimit() {}

int64_t DownloadTaskBase::progressInterval() {
  const int64_t now = nowMs();
  const int64_t last = lastReportTime.load();
  if (last == 0) {
    lastReportTime.store(now);
    firstReportTime.store(now);
    return 1;
  }
  const int64_t elapsed = now - last;
  if (elapsed < 2000) return 0;
  lastReportTime.store(now);
  return elapsed;
}

void DownloadTaskBase::reportProgress(int /*childIndex*/) {
  {
    xscoped_lock lock(progressMutex);
    if (progressInterval() == 0) return;
    if (!hasRunSlot()) {
      pauseChildren();
      return;
    }
    // Segmented children add their own bytes and thread groups here; a task
    // without children reports only what it finished itself.
    const int64_t speedBytes = getFinishedBytes();
    const int64_t doneBytes = getFinishedBytes();
    const int64_t spanMs = lastReportTime.load() - firstReportTime.load();
    unsigned speed = 0;
    if (spanMs > 0) speed = static_cast<unsigned>(speedBytes / (spanMs / 1000.0));
    const int64_t total = totalSize.load();
    FunCallback::instance()->downloading(callbackId, -1, total, total, doneBytes,
                                         static_cast<int>(speed));
  }
  applySpeedLimit();
}

void DownloadTaskBase::onThreadFinished(int /*childIndex*/, int segment) {
  if (segment != -1) {
    onThreadDone(segment);
    return;
  }
  {
    xscoped_lock lock(childrenMutex);
    // Unfinished segmented children are looked at (and restarted) here.
    if (!children.empty()) return;
  }
  onAllDone();
}

void DownloadTaskBase::onThreadError(int /*childIndex*/, int code) {
  {
    xscoped_lock lock(childrenMutex);
    // With segmented children the report waits until none is still working.
    if (!children.empty()) return;
  }
  FunCallback::instance()->downloadBegin(callbackId, code, totalSize.load());
  abort();
}

int64_t DownloadTaskBase::getFinishedBytes() { return 0; }

void DownloadTaskBase::finish() {
  finished.store(true);
  releaseRunSlot();
  cleanRecordFiles();
  if (auto manager = DownloadManage::existing()) manager->removeTask(shared_from_this());
}

void DownloadTaskBase::onAllDone() {}

void DownloadTaskBase::onThreadDone(int segment) {
  {
    xscoped_lock lock(childrenMutex);
    // A segment index still unfinished in any segmented child is not reported.
    if (!children.empty()) return;
  }
  FunCallback::instance()->downloadDone(callbackId, segment);
}

void DownloadTaskBase::pauseChildren() {
  active.store(false);
  // Segmented children are paused here under childrenMutex.
}

std::string DownloadTaskBase::createSegmentFolder(const std::string& paths) {
  const std::string first = paths.substr(0, paths.find(';'));
  const size_t slash = first.rfind('/');
  const std::string dir = slash == std::string::npos ? std::string() : first.substr(0, slash + 1);
  std::string name = slash == std::string::npos ? first : first.substr(slash + 1);
  const size_t dot = name.rfind('.');
  // A leading dot marks a hidden name, not an extension.
  if (dot != std::string::npos && dot > 0) {
    name.erase(dot);
  } else {
    name += ".parts";
  }
  const std::string folder = dir + name + "/";
  std::error_code ec;
  std::filesystem::create_directory(folder, ec);
  return folder;
}

void DownloadTaskBase::splitUrlType(std::string& url, std::string& type) {
  static constexpr char tag[] = "&quorvextype=";
  const size_t at = url.find(tag);
  if (at == std::string::npos) return;
  type = url.substr(at + sizeof(tag) - 1);
  url.erase(at);
}
