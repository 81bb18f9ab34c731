// A link whose first bytes are no playlist is the file itself: a segmented
// download fetches it into the working folder, and its reports become this
// task's.

#include "hls/m3u8_single_task.h"

#include <algorithm>

#include "download/threads_download.h"
#include "helper/engine_log.h"

namespace {
using common::helper::xscoped_lock;

// The segmented download of a link that is no playlist uses the
// high-speed connection maximum, as the pieces of a DASH download do.
constexpr int kDirectMask = 0xffff;
}  // namespace

std::shared_ptr<ThreadsDownload> M3u8SingleTask::currentDirect() {
  std::lock_guard<std::mutex> lock(directMutex);
  return directDownload;
}

void M3u8SingleTask::startDirectDownload() {
  std::shared_ptr<ThreadsDownload> old;
  {
    std::lock_guard<std::mutex> lock(directMutex);
    old = std::move(directDownload);
  }
  if (old) {
    // The writes of the one before end before this one opens the file, and
    // none of its reports reaches this task any more.
    old->pause();
    old->retire();
    if (!old->waitConnectionsEnded(kOldConnectionsBound)) {
      common::helper::engineLog("M3u8SingleTask ", index, ": old connections did not end in time");
    }
  }
  auto child = std::make_shared<ThreadsDownload>(url, directPath(), extra, kDirectMask, 0);
  child->setParentTask(shared_from_this());
  auto halted = [this] { return stopped.load() || !working.load(); };
  {
    // Published before the probe, so that a pause or cancel can end it.
    std::lock_guard<std::mutex> lock(directMutex);
    if (halted()) return;
    directDownload = child;
  }
  int code = -1;
  const int64_t size = child->prepare(code);
  if (halted()) return;
  if (code != 200) {
    ended.store(true);
    reportBegin(code);
    return;
  }
  // An unannounced size stays unknown (0), as for a plain download.
  sizeEstimate.store(std::max<int64_t>(size, 0));
  doneBytes.store(child->getDoneBytes());
  speedBytes.store(0);
  reportBegin(200);
  if (halted()) return;
  child->start();
  // A pause that came while it started has stopped it, or stops it here.
  if (halted()) child->pause();
}

void M3u8SingleTask::reportProgress(int /*childIndex*/) {
  const auto child = currentDirect();
  if (!child) return;
  doneBytes.store(child->getDoneBytes());
  speedBytes.store(child->getSpeedBytes());
  {
    xscoped_lock lock(progressMutex);
    if (progressInterval() == 0) return;
  }
  if (working.load()) notifyProgress();
}

void M3u8SingleTask::onThreadFinished(int /*childIndex*/, int segment) {
  if (segment != -1) return;
  const auto child = currentDirect();
  if (!child) return;
  const int64_t done = child->getDoneBytes();
  doneBytes.store(done);
  if (sizeEstimate.load() < done) sizeEstimate.store(done);
  speedBytes.store(0);
  child->removeRecordFile();
  complete.store(true);
  reportDone();
}

void M3u8SingleTask::onThreadError(int /*childIndex*/, int code) {
  speedBytes.store(0);
  ended.store(true);
  reportBegin(code);
}
