#pragma once
// The base of every download task: run state, run slot, request id and the
// connection quota that DownloadManage and the libcurl clients rely on, and
// the common progress, segment-end and failure reports to the application.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>

#include "helper/xthread.h"

class CurlClientDownload;
class ThreadsDownload;

class DownloadTaskBase : public std::enable_shared_from_this<DownloadTaskBase> {
 public:
  virtual ~DownloadTaskBase();
  DownloadTaskBase(const DownloadTaskBase&) = delete;
  DownloadTaskBase& operator=(const DownloadTaskBase&) = delete;

  // Sink of the libcurl write callback; returns the items stored.
  virtual size_t writeData(const std::shared_ptr<CurlClientDownload>& client, const char* data,
                           size_t size, size_t nmemb, int64_t offset, int callCount) = 0;
  virtual bool isHeld();
  virtual void start();
  // force: the user's cancel, after which nothing of the download is
  // wanted; the shut-down's cancel (false) keeps what a later start resumes
  // from. True when this cancel ends the download; false when the download
  // had ended before it (its failure decided, said or not, or its done):
  // decided at once with the failure and the done, so that a download
  // ends with one report, the cancel's or its own.
  virtual bool cancel(bool force);
  virtual void pause();
  virtual void resume();
  virtual int getCallbackId();
  virtual bool isFinished();
  virtual bool acquireRunSlot();
  virtual void releaseRunSlot();
  // Used when the number of run slots shrinks: newIndex -1 means no slot is
  // left for this task (requeue): the caller then pauses and queues it.
  virtual bool reassignRunSlot(int newIndex, bool& requeue);
  virtual void cleanRecordFiles();
  virtual void stop();
  virtual void abort();
  virtual bool hasRunSlot();
  virtual void setHighSpeed(bool on);
  virtual bool takeConnection();
  virtual void returnConnection();
  virtual void cleanThreadRecordInfo(int segment);
  virtual int64_t getObjectId();
  virtual void applySpeedLimit();
  virtual void reportProgress(int childIndex);
  virtual void onThreadFinished(int childIndex, int segment);
  virtual void onThreadError(int childIndex, int code);
  // 1 for the first report of a measurement, 0 while the last report is
  // younger than two seconds, else the milliseconds since it.
  virtual int64_t progressInterval();
  virtual int64_t getFinishedBytes();
  virtual void finish();
  virtual void onAllDone();
  virtual void onThreadDone(int segment);

  void pauseChildren();
  // Every child has done all its segments or has a failed one.
  bool childrenHaveEnded();

  // The scheduler's way into start: one start of a task at a time (a start
  // after a resume waits until the paused one has returned), and none for
  // a task that was paused, cancelled or finished since it got its slot.
  void runStart();
  // Neither paused, cancelled, failed nor finished.
  bool wantsToRun();
  // Queued for a run slot: set when the scheduler's queue takes the task
  // (false when it is there already), cleared when the scheduler is done
  // with it.
  bool markQueued() { return !queued.exchange(true); }
  void clearQueued() { queued.store(false); }
  bool isQueued() const { return queued.load(); }
  // The count of interruptions when a run begins; the run goes on only
  // while it is unchanged and the task active.
  uint64_t runToken() const { return interruptions.load(); }
  bool runGoesOn(uint64_t token) const { return active.load() && interruptions.load() == token; }

  // An unexpected error escaped this task's work on a thread the engine
  // runs: the run fails, is reported once and gives its run slot back.
  virtual void onFault(const char* where, const char* what);
  // The run's failure, once per run: false when the run's end was decided
  // before (its failure, its done, a cancel). The run is ended (run slot
  // given back) before its begin report is made, so that a start asked for
  // on hearing it is queued and runs as a run of its own.
  bool endRunWithFailure(int code, int64_t size);
  // Runs work as the top of such a thread: nothing escapes it.
  template <class Work>
  void guarded(const char* where, Work&& work) {
    try {
      work();
    } catch (const std::exception& e) {
      onFault(where, e.what());
    } catch (...) {
      onFault(where, "unknown exception");
    }
  }

  // Runs work guarded on the engine's job pool, which shut-down waits for;
  // the task stays alive until the work is over.
  void postGuarded(const char* where, std::function<void()> work);

  // Folder for the pieces of a download, made beside the first save path:
  // its whole file name with ".parts" appended. Empty when the path names
  // no file or the folder cannot be had (something else is at its name).
  static std::string createSegmentFolder(const std::string& paths);
  // Moves the request-type tag ("&quorvextype=...") from url into type.
  static void splitUrlType(std::string& url, std::string& type);

  bool isPaused() const { return paused.load(); }
  bool isActive() const { return active.load(); }
  int runSlotIndex() const { return runSlot.load(); }
  int connectionsMax();
  int connectionsAvailable();

  // Milliseconds on the monotonic clock: every interval, speed and delay
  // of a task is measured on it, so a wall clock set back or forward (by
  // NTP at boot, after a suspend, by hand) neither stalls nor skews them.
  static int64_t nowMs();
  // Milliseconds since 1970 on the wall clock, for names and log lines
  // that people read; never for measuring time.
  static int64_t wallClockMs();

 protected:
  explicit DownloadTaskBase(int callbackId);

  std::atomic<bool> paused{false};
  std::atomic<bool> active{false};
  std::atomic<bool> finished{false};
  std::atomic<bool> held{false};
  // The end of the current run is decided (its failure, its done, or a
  // cancel): the first of them is the run's one end. Cleared when the task
  // is queued again.
  std::atomic<bool> runEnded{false};
  std::atomic<int> runSlot{-1};
  std::atomic<bool> queued{false};
  // Counts pauses, cancels and aborts: a run that began at another count
  // was interrupted, whatever a resume did to the flags since.
  std::atomic<uint64_t> interruptions{0};
  std::mutex startMutex;
  const int callbackId;

  common::helper::xrecursive_mutex connectionMutex;
  // Nothing in use at creation: available equals the maximum, so that
  // setHighSpeed can tell the connections in use from the two counts.
  int maxConnections = 3;
  int availableConnections = 3;

  const int64_t createTime;
  std::atomic<int64_t> totalSize{0};
  std::atomic<int64_t> lastReportTime{0};
  std::atomic<int64_t> firstReportTime{0};

  common::helper::xrecursive_mutex childrenMutex;
  common::helper::xrecursive_mutex progressMutex;
  // The segmented downloads that do the work of the tasks that have them.
  std::list<std::shared_ptr<ThreadsDownload>> children;

  common::helper::xrecursive_mutex failureMutex;
  int failureCount = 0;
};
