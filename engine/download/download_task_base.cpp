/*
 * Carries the run state and the reports that different kinds of task share. A run enters through
 * runStart, goes on while its interruption count is unchanged and the task active, and ends with
 * whichever exchange on runEnded comes first. The progress, segment-end and error handlers read
 * the children's records under childrenMutex and turn them into FunCallback reports. The run slot
 * got from DownloadManage goes back on pause, cancel, abort and finish. Methods left empty here,
 * such as start and onAllDone, are the places where a derived task adds its own work.
 */
#include "download/download_task_base.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <utility>
#include <system_error>

#include "download/download_manage.h"
#include "download/threads_download.h"
#include "download/working_folder.h"
#include "helper/engine_log.h"
#include "helper/string_helpers.h"
#include "media/engine_codes.h"
#include "report/fun_callback.h"

namespace {
using common::helper::xscoped_lock;
}  // namespace

int64_t DownloadTaskBase::nowMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

int64_t DownloadTaskBase::wallClockMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

DownloadTaskBase::DownloadTaskBase(int id) : callbackId(id), createTime(wallClockMs()) {}

DownloadTaskBase::~DownloadTaskBase() {
  // Only the slot variable is handed over, since shared_from_this can no longer be used once
  // destruction has begun.
  if (runSlot.load() >= 0) {
    if (auto manager = DownloadManage::existing()) manager->releaseRunSlot(runSlot);
  }
  xscoped_lock lock(childrenMutex);
  children.clear();
}

bool DownloadTaskBase::isHeld() { return held.load(); }

void DownloadTaskBase::start() {}

bool DownloadTaskBase::cancel(bool /*force*/) {
  ++interruptions;
  active.store(false);
  releaseRunSlot();
  // No failure of the run is reported from here on.
  return !runEnded.exchange(true) && !finished.load();
}

// Leaves runEnded alone: a paused run has not ended, so a later cancel can still be its end.
void DownloadTaskBase::pause() {
  ++interruptions;
  paused.store(true);
  active.store(false);
  releaseRunSlot();
}

// The interruption count is not put back. With a token of 4, a pause makes the count 5 and
// runGoesOn(4) stays false after the resume, so the old start cannot carry on beside the new one.
void DownloadTaskBase::resume() {
  runEnded.store(false);
  paused.store(false);
  active.store(true);
}

int DownloadTaskBase::getCallbackId() { return callbackId; }

bool DownloadTaskBase::isFinished() { return finished.load(); }

bool DownloadTaskBase::wantsToRun() {
  return active.load() && !paused.load() && !finished.load() && !isHeld();
}

void DownloadTaskBase::runStart() {
  // Held for the whole of start, so the flags must be checked after the wait for it: they may have
  // changed while an earlier start was returning.
  std::lock_guard<std::mutex> lock(startMutex);
  // Its slot, if any, belongs to whatever paused, cancelled or finished it.
  if (!wantsToRun()) return;
  guarded("start", [this] { start(); });
}

bool DownloadTaskBase::acquireRunSlot() {
  if (runSlot.load() >= 0) return false;
  DownloadManage::instance()->acquireRunSlot(&runSlot);
  // A pause or cancel may have come while the slot was being handed out; the slot is then given
  // back at once, or it would stay taken by a task that does not run.
  if (wantsToRun()) return runSlot.load() >= 0;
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

// With slot 5, a newIndex of 2 moves the task to slot 2 and returns true; -1 clears the slot, sets
// requeue and returns false. A task without a slot gets false for both.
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
  ++interruptions;
  active.store(false);
  releaseRunSlot();
}

void DownloadTaskBase::postGuarded(const char* where, std::function<void()> work) {
  // The captured pointer keeps the task alive until the job has run; the task must therefore
  // already be owned by a shared_ptr.
  auto self = shared_from_this();
  DownloadManage::instance()->postJob([self, where, work = std::move(work)] { self->guarded(where, work); });
}

bool DownloadTaskBase::hasRunSlot() { return runSlot.load() >= 0; }

void DownloadTaskBase::setHighSpeed(bool on) {
  xscoped_lock lock(connectionMutex);
  const int newMax = on ? 16 : 3;
  // Connections in use carry over to the new maximum: with 2 of 3 in use, switching to 16 leaves
  // 14 available.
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
  // Zero means no measurement is running. Both times are then set to the same moment, so the first
  // report has a span of 0 and a speed of 0.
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
    // Makes the interval check and the report one step, so that two threads reporting together do
    // not both pass the check.
    xscoped_lock lock(progressMutex);
    if (progressInterval() == 0) return;
    // The slot can be taken away while the children are still receiving; the next due report then
    // stops them.
    if (!hasRunSlot()) {
      pauseChildren();
      return;
    }
    const int64_t total = totalSize.load();
    int64_t speedBytes = getFinishedBytes();
    int64_t doneBytes = getFinishedBytes();
    // Thread groups are shared by all children: group g sums the segments
    // of group g of every child.
    std::map<int, std::pair<int64_t, int64_t>> groups;
    {
      xscoped_lock childLock(childrenMutex);
      for (const auto& child : children) {
        speedBytes += child->getSpeedBytes();
        doneBytes += child->getDoneBytes();
        const int n = child->getSegmentCount();
        // For 16 segments, 16 / 3 is 5, which is raised to 6: segments 0-5, 6-11 and 12-15 form
        // groups 0, 1 and 2. A single segment gives 0, raised to 1, which also keeps the division
        // below from dividing by zero.
        int groupSize = n / 3;
        if (groupSize % 3 != 0 || groupSize == 0) groupSize += 1;
        const auto& queue = child->recordQueue();
        // A negative count would become huge as size_t, so it is raised to 0 first.
        const size_t used = std::min(queue.size(), static_cast<size_t>(std::max(n, 0)));
        for (size_t k = 0; k < used; ++k) {
          const auto& rec = queue[k];
          auto& group = groups[rec->idx.load() / groupSize];
          // A whole file of unannounced size has no extent yet.
          group.first += rec->ownLength();
          group.second += rec->writed.load();
        }
      }
    }
    const int64_t spanMs = lastReportTime.load() - firstReportTime.load();
    unsigned speed = 0;
    // Bytes per second: 3,000,000 bytes over 2000 ms give 1,500,000.
    if (spanMs > 0) speed = static_cast<unsigned>(speedBytes / (spanMs / 1000.0));
    for (const auto& group : groups) {
      FunCallback::instance()->downloading(callbackId, group.first, total, group.second.first,
                                           group.second.second, static_cast<int>(speed));
    }
    FunCallback::instance()->downloading(callbackId, -1, total, total, doneBytes,
                                         static_cast<int>(speed));
  }
  applySpeedLimit();
}

// A segment of -1 speaks for a whole child; other values go to onThreadDone. The children lock is
// let go before onAllDone, which may run a long conversion, so that a pause or cancel can still
// reach the children.
void DownloadTaskBase::onThreadFinished(int /*childIndex*/, int segment) {
  if (segment != -1) {
    onThreadDone(segment);
    return;
  }
  {
    xscoped_lock lock(childrenMutex);
    for (const auto& child : children) {
      if (child->isAllSegmentsDone()) continue;
      // The first unfinished child gets another chance when it gave up.
      if (child->hasFailedSegments()) child->start();
      return;
    }
  }
  onAllDone();
}

bool DownloadTaskBase::childrenHaveEnded() {
  xscoped_lock lock(childrenMutex);
  size_t ended = 0;
  for (const auto& child : children) {
    if (child->isAllSegmentsDone() || child->hasFailedSegments()) ++ended;
  }
  // An empty list counts as ended, 0 of 0.
  return ended == children.size();
}

void DownloadTaskBase::onThreadError(int /*childIndex*/, int code) {
  // Others are still working.
  if (!childrenHaveEnded()) return;
  // Children, and connections of one child, may give up at the same moment:
  // the application hears of the failure once per run.
  endRunWithFailure(code, totalSize.load());
}

bool DownloadTaskBase::endRunWithFailure(int code, int64_t size) {
  // The exchange lets one caller through even when several threads fail at the same moment.
  if (runEnded.exchange(true)) return false;
  abort();
  FunCallback::instance()->downloadBegin(callbackId, code, size);
  return true;
}

int64_t DownloadTaskBase::getFinishedBytes() { return 0; }

void DownloadTaskBase::finish() {
  // Set before the slot goes back, so that wantsToRun already refuses another start by then.
  finished.store(true);
  releaseRunSlot();
  cleanRecordFiles();
  if (auto manager = DownloadManage::existing()) manager->removeTask(shared_from_this());
}

void DownloadTaskBase::onAllDone() {}

void DownloadTaskBase::onThreadDone(int segment) {
  {
    xscoped_lock lock(childrenMutex);
    for (const auto& child : children) {
      const auto& queue = child->recordQueue();
      // A child with fewer segments does not hold the report back; one whose segment of this
      // number is unfinished does, and the last child to finish it makes the report.
      if (segment >= 0 && static_cast<size_t>(segment) < queue.size() &&
          !queue[static_cast<size_t>(segment)]->isFinished()) {
        return;
      }
    }
  }
  FunCallback::instance()->downloadDone(callbackId, segment);
}

void DownloadTaskBase::onFault(const char* where, const char* what) {
  common::helper::engineLog("download ", callbackId, ": ", where, " failed: ", what);
  // A negative id gets no report. When the run's end was decided earlier, abort still runs, so the
  // slot goes back either way.
  if (callbackId < 0 || !endRunWithFailure(kEngineFault, -1)) abort();
}

void DownloadTaskBase::pauseChildren() {
  // Comes before the children are paused: a start loop that checks runGoesOn under childrenMutex
  // then starts no further child.
  ++interruptions;
  active.store(false);
  xscoped_lock lock(childrenMutex);
  for (const auto& child : children) child->pause();
}

std::string DownloadTaskBase::createSegmentFolder(const std::string& paths) {
  // The whole name, extension included: clip.mp4 and clip.mkv in one
  // folder are two downloads with two working folders. Without a file name
  // there is nothing to put them beside: never the process's current folder.
  download::WorkingFolder folder(paths.substr(0, paths.find(';')));
  return folder.make() ? folder.path() : std::string();
}

void DownloadTaskBase::splitUrlType(std::string& url, std::string& type) {
  static constexpr char tag[] = "&quorvextype=";
  const size_t at = url.find(tag);
  if (at == std::string::npos) return;
  // The type must be copied before the erase. "a?b=1&quorvextype=x" leaves "a?b=1" in url and "x"
  // in type; whatever follows the tag goes along, and without a tag both strings stay as they
  // were.
  type = url.substr(at + sizeof(tag) - 1);
  url.erase(at);
}
