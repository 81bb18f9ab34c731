#include "scripts/script_lane.h"

#include <pthread.h>

#include <system_error>

#include "helper/engine_log.h"
#include "scripts/python_runtime.h"

struct ScriptLane::Worker {
  ScriptLane* lane = nullptr;
  std::thread thread;
  // Both under the lane's mutex.
  bool abandoned = false;
  bool ended = false;
};

namespace {
// The lane worker running on this thread, if any. Held by shared pointer
// so that a handle given out for a call stays valid however long it waits.
thread_local std::shared_ptr<void> currentWorker;
}  // namespace

ScriptLane::ScriptLane(std::string threadName, Loop first, Loop replacement)
    : threadName_(std::move(threadName)), first_(std::move(first)),
      replacement_(std::move(replacement)) {}

ScriptLane::~ScriptLane() {
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto& worker : workers_) {
    if (worker->thread.joinable()) worker->thread.detach();
  }
}

void ScriptLane::start() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (started_ || stopping_) return;
  started_ = true;
  launch(first_);
}

void ScriptLane::launch(const Loop& loop) {
  // Workers that ended since the last launch are joined here, so a lane
  // that replaces workers for hours holds no finished threads.
  for (auto it = workers_.begin(); it != workers_.end();) {
    Worker& worker = **it;
    if (!worker.ended || worker.thread.get_id() == std::this_thread::get_id()) {
      ++it;
      continue;
    }
    if (worker.thread.joinable()) worker.thread.join();
    it = workers_.erase(it);
  }
  auto worker = std::make_shared<Worker>();
  worker->lane = this;
  try {
    worker->thread = std::thread([worker, loop] {
      currentWorker = worker;
      try {
        loop();
      } catch (...) {
        common::helper::engineLog("script worker ended by an exception");
      }
      // The interpreter keeps a state per thread that used it; a thread
      // that ends gives it back.
      PythonRuntime::releaseThread();
      worker->lane->finished(*worker);
      currentWorker.reset();
    });
  } catch (const std::system_error& e) {
    common::helper::engineLog("script worker could not start: ", e.what());
    return;
  }
  pthread_setname_np(worker->thread.native_handle(), threadName_.c_str());
  serving_ = worker.get();
  workers_.push_back(std::move(worker));
}

bool ScriptLane::keepServing() {
  auto worker = std::static_pointer_cast<Worker>(currentWorker);
  return !worker || worker->lane->keepServing(*worker);
}

bool ScriptLane::keepServing(Worker& worker) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!worker.abandoned) return true;
  if (serving_ != nullptr || stopping_) return false;
  // The lane ran out of replacements and this call came back first.
  worker.abandoned = false;
  --abandoned_;
  serving_ = &worker;
  return true;
}

std::function<void()> ScriptLane::abandonHandle() {
  auto worker = std::static_pointer_cast<Worker>(currentWorker);
  if (!worker) return {};
  return [worker] { worker->lane->abandon(worker); };
}

void ScriptLane::abandon(const std::shared_ptr<Worker>& worker) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (worker->abandoned || worker->ended) return;
  worker->abandoned = true;
  ++abandoned_;
  if (serving_ == worker.get()) serving_ = nullptr;
  common::helper::engineLog("script worker given up on: ", threadName_, ", ", abandoned_,
                            " abandoned");
  if (!stopping_ && serving_ == nullptr && abandoned_ <= kMaxAbandoned) launch(replacement_);
  changed_.notify_all();
}

void ScriptLane::finished(Worker& worker) {
  std::lock_guard<std::mutex> lock(mutex_);
  worker.ended = true;
  if (worker.abandoned) {
    worker.abandoned = false;
    --abandoned_;
  }
  if (serving_ == &worker) serving_ = nullptr;
  changed_.notify_all();
}

bool ScriptLane::allEnded(bool abandonedToo) const {
  for (const auto& worker : workers_) {
    if (worker->ended || worker->thread.get_id() == std::this_thread::get_id()) continue;
    if (worker->abandoned && !abandonedToo) continue;
    return false;
  }
  return true;
}

bool ScriptLane::stop(Clock::time_point deadline, Clock::time_point abandonedDeadline) {
  std::unique_lock<std::mutex> lock(mutex_);
  stopping_ = true;
  changed_.wait_until(lock, deadline, [this] { return allEnded(false); });
  changed_.wait_until(lock, std::min(deadline, abandonedDeadline), [this] { return allEnded(true); });
  bool all = true;
  for (auto& worker : workers_) {
    if (!worker->thread.joinable()) continue;
    // Called from a callback on one of our workers: it ends once the
    // callback returns.
    if (worker->thread.get_id() == std::this_thread::get_id()) {
      worker->thread.detach();
    } else if (worker->ended) {
      worker->thread.join();
    } else {
      worker->thread.detach();
      all = false;
    }
  }
  workers_.clear();
  serving_ = nullptr;
  return all;
}
