/*
 * Keeps a job's pause, cancel and finish flags as atomics, its handler behind a lock, and sorts
 * refused output into disk, name or other write failures for failureCode().
 */
#include "media/base_media.h"

#include <chrono>
#include <utility>

#include "media/disk_refusal.h"
#include "media/ffmpeg_log.h"

namespace {

int64_t nowMillis() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

}  // namespace

BaseMedia::BaseMedia(int id) : createTime_(nowMillis()), id_(id) { media::routeFfmpegLog(); }

BaseMedia::~BaseMedia() {
  common::helper::xscoped_lock lock(handlerLock_);
  finishedHandler_ = nullptr;
}

void BaseMedia::setPause(bool paused) { paused_.store(paused); }

bool BaseMedia::isPaused() const { return paused_.load(); }

void BaseMedia::setCancel() { stopped_.store(true); }

void BaseMedia::setFinishedHandler(FinishedHandler handler) {
  common::helper::xscoped_lock lock(handlerLock_);
  finishedHandler_ = std::move(handler);
}

bool BaseMedia::isFinished() const { return finished_.load(); }

int64_t BaseMedia::getCreateTime() const { return createTime_; }

void BaseMedia::callFinishedHandler() {
  // Calling a copy after the lock is released keeps a slow handler from blocking
  // setFinishedHandler() on another thread; a copy already taken still runs after a replacement.
  FinishedHandler handler;
  {
    common::helper::xscoped_lock lock(handlerLock_);
    handler = finishedHandler_;
  }
  if (handler) handler();
}

void BaseMedia::noteWriteFailure(int error) {
  writeFailed_.store(true);
  // Without a disk refusal, writeFailed_ alone makes outputRefused() true while failureCode()
  // stays kPostProcessingFailed.
  if (media::isDiskRefusal(error)) diskRefused_.store(true);
}

void BaseMedia::noteOutputNotMade(int error) {
  if (media::isDiskRefusal(error)) {
    diskRefused_.store(true);
  } else {
    nameRefused_.store(true);
  }
}

void BaseMedia::noteRefusalsOf(const BaseMedia& inner) {
  // Flags are only added, so this job's own refusals survive; setResult(NotRun) afterwards would
  // clear them.
  if (inner.diskRefused()) diskRefused_.store(true);
  if (inner.nameRefused()) nameRefused_.store(true);
  if (inner.writeFailed_.load()) writeFailed_.store(true);
}
