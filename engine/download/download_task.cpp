#include "download/download_task.h"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>

#include "helper/engine_log.h"
#include "download/threads_download.h"
#include "helper/string_helpers.h"
#include "media/combine_video.h"
#include "media/convert_mp3.h"
#include "media/engine_codes.h"
#include "report/fun_callback.h"

// A disk that refused a job is reported as libcurl's write failure.
static_assert(static_cast<int>(kWriteRefused) == static_cast<int>(CURLE_WRITE_ERROR));

namespace {
using common::helper::xscoped_lock;

// How long a new start waits for the connections of the children it
// replaces; they end at their next progress callback or when their queued
// start comes up (at most a few seconds).
constexpr std::chrono::seconds kOldConnectionsBound{10};
}  // namespace

DownloadTask::DownloadTask(int id, int downloadFlags, int qualityChoice, const std::string& links,
                           const std::string& paths, const std::string& backups, bool segmented)
    : DownloadTaskBase(id),
      initialSegmentMask(segmented ? 0xffff : 1),
      flags(downloadFlags),
      quality(qualityChoice),
      urls(links),
      savePaths(paths),
      backupUrls(backups),
      highSpeed(segmented) {
  active.store(true);
}

DownloadTask::~DownloadTask() = default;

std::vector<std::string> DownloadTask::splitList(const std::string& text) {
  std::vector<std::string> items;
  size_t from = 0;
  for (;;) {
    const size_t at = text.find(';', from);
    if (at == std::string::npos) {
      items.push_back(text.substr(from));
      return items;
    }
    items.push_back(text.substr(from, at - from));
    from = at + 1;
  }
}

size_t DownloadTask::writeData(const std::shared_ptr<CurlClientDownload>&, const char*, size_t size,
                               size_t, int64_t, int) {
  return size;
}

void DownloadTask::start() {
  xscoped_lock lock(taskLock);
  // Every start reports the task waiting, beside the manager's report of
  // its queueing: it waits for its probes until the begin reports follow.
  FunCallback::instance()->downloadOperateState(callbackId, 8);
  firstReportTime.store(nowMs());
  // A pause and a resume while this run prepares leave the flags as they
  // were, but the probes were ended: the run after the resume goes on.
  const uint64_t run = runToken();
  if (!prepareChildren(run)) return;
  if (!runGoesOn(run) || !hasRunSlot()) return;
  FunCallback::instance()->downloadBegin(callbackId, 200, totalSize.load());
  // The connections start under the normal mode's cap from their first
  // byte, not from the first progress report: a server that sends a burst
  // at the start of each request would have it read unpaced.
  applySpeedLimit();
  bool allComplete = true;
  {
    // Under the children lock, so that a pause either comes first (and no
    // child starts) or sees the children that were started.
    xscoped_lock childLock(childrenMutex);
    for (const auto& child : children) {
      if (!runGoesOn(run)) {
        allComplete = false;
        break;
      }
      if (child->isAllSegmentsDone()) continue;
      allComplete = false;
      child->start();
    }
  }
  if (allComplete) onAllDone();
}

bool DownloadTask::prepareChildren(uint64_t run) {
  const auto links = splitList(urls);
  const auto paths = splitList(savePaths);
  const auto backups = backupUrls.empty() ? std::vector<std::string>() : splitList(backupUrls);
  std::vector<std::shared_ptr<ThreadsDownload>> old;
  {
    xscoped_lock lock(childrenMutex);
    old.assign(children.begin(), children.end());
    children.clear();
  }
  if (links.size() > paths.size()) {
    common::helper::engineLog("DownloadTask ", callbackId, ": more links than save paths");
    if (!endRunWithFailure(kMissingSavePath, 0)) abort();
    return false;
  }
  FunCallback::instance()->downloadBegin(callbackId, 200, 0);

  // The children of an earlier start may still have connections ending;
  // their writes must be over before new children open the same files, and
  // none of their reports may reach this task once new children exist.
  for (const auto& child : old) {
    child->pause();
    child->retire();
    if (!child->waitConnectionsEnded(kOldConnectionsBound)) {
      common::helper::engineLog("DownloadTask ", callbackId, ": old connections did not end in time");
    }
  }
  old.clear();

  std::vector<std::shared_ptr<ThreadsDownload>> made;
  auto me = shared_from_this();
  for (size_t i = 0; i < links.size(); ++i) {
    std::string link = links[i];
    std::string type;
    splitUrlType(link, type);
    auto child = std::make_shared<ThreadsDownload>(link, paths[i], type, initialSegmentMask,
                                                   static_cast<int>(i));
    child->setParentTask(me);
    if (i == 0) child->setBackupUrls(backups);
    made.push_back(child);
  }
  // Published only once prepared: progress and segment reports read the
  // children's records, which the preparation builds. Until then only a
  // pause or cancel reaches them (to end their probes).
  {
    xscoped_lock lock(childrenMutex);
    preparing = made;
  }
  auto dropPreparing = [this, run] {
    // An interrupted run leaves the flags to the pause or cancel, and to
    // the resume after it.
    if (runGoesOn(run)) abort();
    xscoped_lock lock(childrenMutex);
    preparing.clear();
    return false;
  };

  totalSize.store(0);
  for (const auto& child : made) {
    if (!runGoesOn(run)) break;
    int code = -1;
    const int64_t size = child->prepare(code);
    if (code != 200) {
      // A probe ended by a pause or cancel is no failure to report.
      if (runGoesOn(run)) endRunWithFailure(code, 0);
      return dropPreparing();
    }
    totalSize.fetch_add(std::max<int64_t>(size, 0));
  }
  if (!runGoesOn(run)) return dropPreparing();
  xscoped_lock lock(childrenMutex);
  children.assign(made.begin(), made.end());
  preparing.clear();
  return true;
}

void DownloadTask::pausePreparing() {
  xscoped_lock lock(childrenMutex);
  for (const auto& child : preparing) child->pause();
}

bool DownloadTask::cancel(bool /*force*/) {
  // A run whose failure or done was decided has ended: no cancel follows
  // it. Decided at once with them (endRunWithFailure, onAllDone), so that a
  // failure or a done that comes meanwhile is either said and no cancel
  // follows, or not said at all.
  const bool ended = runEnded.exchange(true);
  ++interruptions;
  active.store(false);
  {
    xscoped_lock lock(childrenMutex);
    for (const auto& child : children) child->pause();
  }
  pausePreparing();
  {
    // A conversion or join under way stops at its next step: nothing of
    // the download is wanted any more.
    xscoped_lock lock(mediaLock);
    if (mediaJob) mediaJob->cancel();
  }
  const bool ends = !ended && !isFinished();
  if (ends) FunCallback::instance()->downloadOperateState(callbackId, 4);
  active.store(false);
  releaseRunSlot();
  return ends;
}

void DownloadTask::pause() {
  pauseChildren();
  pausePreparing();
  paused.store(true);
  active.store(false);
  releaseRunSlot();
  {
    xscoped_lock lock(mediaLock);
    if (mediaJob) {
      // The job leaves its processing loop; onAllDone keeps it for a rerun.
      mediaJob->setPause(true);
      FunCallback::instance()->downloadOperateState(callbackId, 2);
      return;
    }
  }
  FunCallback::instance()->downloadOperateState(callbackId, 2);
  lastReportTime.store(0);
}

void DownloadTask::cleanRecordFiles() {
  xscoped_lock lock(childrenMutex);
  for (const auto& child : children) child->removeRecordFile();
}

void DownloadTask::setHighSpeed(bool on) {
  highSpeed.store(on);
  firstReportTime.store(nowMs());
  xscoped_lock lock(childrenMutex);
  for (const auto& child : children) child->setHighSpeed(on);
}

void DownloadTask::applySpeedLimit() {
  int64_t cap = -1;
  xscoped_lock lock(childrenMutex);
  if (!highSpeed.load()) {
    int64_t weights = 0;
    for (const auto& child : children) weights += child->getAcceptRanges() ? 3 : 1;
    if (children.empty() || weights < 1) return;
    cap = kNormalSpeedCap / weights;
  }
  // Connections above a lowered maximum run on to the end of their segment;
  // no new one starts while the quota is used up.
  for (const auto& child : children) child->setConnectionsRecvSpeed(cap);
}

std::shared_ptr<BaseMedia> DownloadTask::makeMediaJob() {
  if ((flags & 1) != 0) {
    const size_t dot = savePaths.rfind('.');
    if (dot != std::string::npos && common::helper::iequalsString(savePaths.substr(dot), ".m4a")) {
      return nullptr;
    }
    return std::make_shared<ConvertMp3>(savePaths, callbackId, quality);
  }
  if ((flags & 2) != 0) {
    const auto parts = splitList(savePaths);
    if (parts.size() == 2) return std::make_shared<CombineVideo>(parts[0], parts[1], callbackId);
  }
  return nullptr;
}

void DownloadTask::onAllDone() {
  xscoped_lock done(doneLock);
  if (allDoneReported) return;
  // A paused or cancelled task does not finish; a paused one gets here
  // again from its next start.
  if (!active.load()) return;
  std::shared_ptr<BaseMedia> job;
  {
    xscoped_lock lock(mediaLock);
    if (mediaJob) {
      mediaJob->setPause(false);
    } else {
      mediaJob = makeMediaJob();
    }
    job = mediaJob;
  }
  MediaResult result = MediaResult::Succeeded;
  if (job) {
    job->run();
    result = job->lastResult();
    // Stopped on its pause flag: kept, and run again after the resume.
    if (result == MediaResult::Paused) return;
    xscoped_lock lock(mediaLock);
    mediaJob.reset();
  }
  if (result == MediaResult::Failed) {
    // The files are downloaded, but what the user asked for was not made:
    // the run fails, and the download stays with its files and their
    // records, so that a start made again (once the disk takes the job's
    // writes) makes only the last stage. A disk that refused the job's
    // writes is a write failure: nothing is wrong with what was downloaded.
    common::helper::engineLog("DownloadTask ", callbackId, ": post-processing failed");
    endRunWithFailure(job->failureCode(), 0);
    return;
  }
  // A cancel that came meanwhile is the run's end: it said so, and stopped
  // the job. Otherwise the done is decided here, and a cancel from now on
  // finds the run ended.
  if (result != MediaResult::Succeeded || runEnded.exchange(true)) return;
  allDoneReported = true;
  finish();
  common::helper::engineLog("DownloadDone callbackId ", callbackId, ", threadidx: -1 ");
  FunCallback::instance()->downloadDone(callbackId, -1);
}

void DownloadTask::onPerformResult(const std::shared_ptr<CurlClientBaseImplement>&, int,
                                   const std::string&) {}

void DownloadTask::onDownloadProgress(const std::shared_ptr<CurlClientBaseImplement>&, int,
                                      int64_t, int64_t, int) {}

void DownloadTask::onDownloadDone(const std::shared_ptr<CurlClientBaseImplement>&, int,
                                  const std::string&) {}

void DownloadTask::onUploadProgress(const std::shared_ptr<CurlClientBaseImplement>&, int, int64_t,
                                    int64_t, int) {}
