/*
 * Holds a run's claim on its target and the verdict on how the run ended. claim() takes over the
 * earlier run's lock or acquires one, then makes the working folder. The decide methods set flags
 * under endMutex_ and return whether the caller's verdict counts, so racing threads agree on one
 * end. targetMutex_ guards the lock alone and is taken independently of endMutex_.
 */
#include "download/download_run.h"

#include "helper/engine_log.h"
#include "media/engine_codes.h"

namespace download {

DownloadRun::DownloadRun(const std::string& target) : folder_(target) {}

DownloadRun::~DownloadRun() = default;

int DownloadRun::claim(const std::string& name, DownloadRun* before) {
  // Without a file name there is nothing to lock beside, nor a working
  // folder.
  if (folder_.path().empty()) return kTargetFileNotOpened;
  bool takenOver = false;
  if (before != nullptr && before != this) {
    // Both mutexes are taken without deadlock, even if two runs claim from each other; moving the
    // held lock leaves no gap in which the target is free.
    std::scoped_lock both(before->targetMutex_, targetMutex_);
    if (before->lock_ && before->lock_->held() && !lock_) {
      lock_ = std::move(before->lock_);
      takenOver = true;
    }
  }
  if (!takenOver) {
    if (const int refusal = lockAgain(name)) return refusal;
  }
  // Made at every start: the clean-up of the run before may have removed
  // it.
  if (!folder_.make()) {
    common::helper::engineLog(name, ": no working folder for \"", target(), "\"");
    return kTargetFileNotOpened;
  }
  return 0;
}

int DownloadRun::lockAgain(const std::string& name) {
  std::lock_guard<std::mutex> lock(targetMutex_);
  if (!lock_) lock_ = std::make_unique<TargetLock>();
  return lock_->acquireForRun(target(), name);
}

void DownloadRun::releaseTarget() {
  std::lock_guard<std::mutex> lock(targetMutex_);
  if (lock_) lock_->release();
}

bool DownloadRun::settleAndRelease(const std::function<void()>& work) {
  std::lock_guard<std::mutex> lock(targetMutex_);
  if (!lock_ || !lock_->held()) return false;
  // Runs under the non-recursive targetMutex_, so work must not call claim() or releaseTarget() on
  // this run.
  work();
  lock_->release();
  return true;
}

bool DownloadRun::decideFailure(Failure failure) {
  std::lock_guard<std::recursive_mutex> lock(endMutex_);
  if (failed_ || cancelled_ || done_) return false;
  failed_ = true;
  unsaid_ = failure;
  return true;
}

bool DownloadRun::decideCancel() {
  std::lock_guard<std::recursive_mutex> lock(endMutex_);
  if (cancelled_) return false;
  cancelled_ = true;
  // A cancel after a failure or done still sets the flag but returns false.
  return !failed_ && !done_;
}

bool DownloadRun::decideDone(bool afterFailure) {
  std::lock_guard<std::recursive_mutex> lock(endMutex_);
  // With afterFailure a failed run can still become done; failed_ stays set.
  if (cancelled_ || done_ || (failed_ && !afterFailure)) return false;
  done_ = true;
  return true;
}

bool DownloadRun::hasFailed() const {
  std::lock_guard<std::recursive_mutex> lock(endMutex_);
  return failed_;
}

bool DownloadRun::isCancelled() const {
  std::lock_guard<std::recursive_mutex> lock(endMutex_);
  return cancelled_;
}

bool DownloadRun::isDone() const {
  std::lock_guard<std::recursive_mutex> lock(endMutex_);
  return done_;
}

bool DownloadRun::hasEnded() const {
  std::lock_guard<std::recursive_mutex> lock(endMutex_);
  return failed_ || cancelled_;
}

bool DownloadRun::reportUnlessEnded(const std::function<void()>& report) {
  // Held during report, so no other thread can decide a failure or cancel midway; being recursive,
  // it lets report itself call the decide methods.
  std::lock_guard<std::recursive_mutex> lock(endMutex_);
  if (failed_ || cancelled_) return false;
  report();
  return true;
}

std::optional<DownloadRun::Failure> DownloadRun::takeUnsaidFailure() {
  std::lock_guard<std::recursive_mutex> lock(endMutex_);
  std::optional<Failure> failure;
  failure.swap(unsaid_);
  return failure;
}

bool DownloadRun::markCleanUpPosted() {
  std::lock_guard<std::recursive_mutex> lock(endMutex_);
  if (cleanUpPosted_) return false;
  cleanUpPosted_ = true;
  return true;
}

}  // namespace download
