#pragma once
// A download task for scheduler tests: it records when it got its run slot
// and when it started, and keeps running until the test opens its gate (it
// then finishes) or it is paused or cancelled.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <vector>

#include "download/download_task_base.h"

class GateTask : public DownloadTaskBase {
 public:
  using Clock = std::chrono::steady_clock;

  explicit GateTask(int id) : DownloadTaskBase(id) {}

  size_t writeData(const std::shared_ptr<CurlClientDownload>&, const char*, size_t, size_t nmemb,
                   int64_t, int) override {
    return nmemb;
  }

  bool acquireRunSlot() override {
    const bool ok = DownloadTaskBase::acquireRunSlot();
    std::lock_guard<std::mutex> lock(mutex_);
    if (ok) slotTimes_.push_back(Clock::now());
    return ok;
  }

  void start() override {
    std::unique_lock<std::mutex> lock(mutex_);
    startSlots_.push_back(runSlotIndex());
    ++running_;
    changed_.notify_all();
    changed_.wait(lock, [this] { return open_ || stopped_; });
    stopped_ = false;
    --running_;
    const bool finishNow = open_;
    lock.unlock();
    if (!finishNow) return;
    finish();
    lock.lock();
    ++finishes_;
  }

  void pause() override {
    DownloadTaskBase::pause();
    wake();
  }

  bool cancel(bool force) override {
    const bool ends = DownloadTaskBase::cancel(force);
    wake();
    return ends;
  }

  // Lets a running (or later) start finish the task.
  void open() {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }

  std::size_t starts() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return startSlots_.size();
  }
  // Runs whose finish has returned. A finish gives the slot back before
  // the manager forgets the task, so the next task may start in between.
  std::size_t finishes() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return finishes_;
  }
  bool isRunningNow() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return running_ > 0;
  }
  std::vector<int> startSlots() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return startSlots_;
  }
  std::vector<Clock::time_point> slotTimes() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return slotTimes_;
  }

 private:
  void wake() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (running_ > 0) stopped_ = true;
    changed_.notify_all();
  }

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;
  bool stopped_ = false;
  int running_ = 0;
  std::size_t finishes_ = 0;
  std::vector<int> startSlots_;
  std::vector<Clock::time_point> slotTimes_;
};
