#pragma once
// Base of every FFmpeg job. A job runs either on a MediaManage pool thread or
// synchronously on the thread of the download task that owns it; the owner
// can pause it (setPause(true)), run it again later, and read how the last
// run ended (lastResult) to decide what it reports itself.
#include <atomic>
#include <cstdint>
#include <functional>

#include "helper/xthread.h"
#include "media/engine_codes.h"

// How the last run of a job ended.
enum class MediaResult {
  NotRun,     // never run, or still running
  Succeeded,  // output complete and in place
  Failed,     // nothing usable produced; inputs unchanged, partial output removed
  Paused,     // stopped on the pause flag; run() starts over
  Cancelled,  // stopped on the cancel flag; partial output removed
};

// Who reports a job's result to the application.
enum MediaReportMode {
  // Inside another job: no result report at all.
  kReportEmbedded = 1,
  // Post-processing of a download task: the task reads lastResult() and makes
  // the one completion (or failure) report of the download itself.
  kReportPostProcessing = 2,
  // A request of its own (an export through MediaManage): the job reports its
  // success or failure.
  kReportStandalone = 3,
};

class BaseMedia {
 public:
  using FinishedHandler = std::function<void()>;

  explicit BaseMedia(int id);
  virtual ~BaseMedia();
  BaseMedia(const BaseMedia&) = delete;
  BaseMedia& operator=(const BaseMedia&) = delete;

  virtual void cancel() = 0;
  virtual void run() = 0;
  virtual void setPause(bool paused);
  virtual bool isPaused() const;
  virtual void setCancel();
  virtual void setFinishedHandler(FinishedHandler handler);
  virtual bool isFinished() const;
  virtual int64_t getCreateTime() const;
  virtual void callFinishedHandler();

  int id() const { return id_; }
  MediaResult lastResult() const { return result_.load(); }
  // The last run failed because the disk refused a write of what it made
  // (no space, a quota, a read-only or failing disk): the same run may
  // well succeed once the disk takes writes again.
  bool diskRefused() const { return diskRefused_.load(); }
  // The last run failed because its output could not be made, opened or
  // put at its name for another reason than the disk: something that is
  // not the job's own (a link, a folder, a FIFO) holds the name.
  bool nameRefused() const { return nameRefused_.load(); }
  // Whether the last run failed on its output at all: a write, sync,
  // close, create or rename of it was refused.
  bool outputRefused() const { return diskRefused() || nameRefused() || writeFailed_.load(); }
  // The code a download fails with when this job failed: a refused disk is
  // a write failure, an output name it cannot take one of a target that
  // cannot be opened, anything else a failed post-processing.
  int failureCode() const {
    if (diskRefused()) return kWriteRefused;
    return nameRefused() ? kTargetFileNotOpened : kPostProcessingFailed;
  }

 protected:
  // A new run (NotRun) forgets what was refused to the last one.
  void setResult(MediaResult r) {
    if (r == MediaResult::NotRun) {
      diskRefused_.store(false);
      nameRefused_.store(false);
      writeFailed_.store(false);
    }
    result_.store(r);
  }
  // Notes the failed write, sync or close of the job's output: `error` an
  // errno value or an FFmpeg code.
  void noteWriteFailure(int error);
  // Notes that the output's file could not be created or opened, or not be
  // renamed onto its name: a disk refusal as above, anything else a name
  // the job cannot take.
  void noteOutputNotMade(int error);
  // Takes over what another job's run had refused (a job run inside this
  // one).
  void noteRefusalsOf(const BaseMedia& inner);

  const int64_t createTime_;
  std::atomic<bool> finished_{false};
  const int id_;
  std::atomic<bool> paused_{false};
  std::atomic<bool> stopped_{false};

 private:
  mutable common::helper::xrecursive_mutex handlerLock_;
  FinishedHandler finishedHandler_;
  std::atomic<MediaResult> result_{MediaResult::NotRun};
  std::atomic<bool> diskRefused_{false};
  std::atomic<bool> nameRefused_{false};
  std::atomic<bool> writeFailed_{false};
};
