/*
 * Syncs a file in the background while it is being written. written() adds to an atomic count and
 * wakes the thread when a unit is reached; run() zeroes the count, calls the before hook, syncs,
 * and then calls what that hook returned or the failure hook. The mutex guards the descriptor,
 * hooks and flags but is dropped around the hooks and the sync, so run() looks at stopping and the
 * descriptor again after relocking.
 */
#include "download/disk_flusher.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "helper/disk_sync.h"

namespace download {

struct DiskFlusher::State {
  explicit State(int64_t u) : unit(u) {}

  const int64_t unit;
  std::atomic<int64_t> pending{0};
  std::atomic<int> syncs{0};
  std::atomic<bool> failed{false};
  std::mutex mutex;
  std::condition_variable wake;
  std::condition_variable idle;
  BeforeSync before;
  SyncFailed onFailure;
  int fd = -1;
  bool syncing = false;
  bool stopping = false;
  std::thread worker;
};

DiskFlusher::DiskFlusher(int64_t unit) : state(std::make_shared<State>(unit)) {}

DiskFlusher::~DiskFlusher() {
  std::thread worker;
  {
    std::lock_guard<std::mutex> lock(state->mutex);
    state->stopping = true;
    state->wake.notify_all();
    // Moved out so that the join below runs without the mutex, which the thread needs to see
    // stopping and end.
    worker = std::move(state->worker);
  }
  if (!worker.joinable()) return;
  if (worker.get_id() == std::this_thread::get_id()) {
    worker.detach();
  } else {
    worker.join();
  }
}

void DiskFlusher::setHooks(BeforeSync before, SyncFailed failed) {
  std::lock_guard<std::mutex> lock(state->mutex);
  state->before = std::move(before);
  state->onFailure = std::move(failed);
}

void DiskFlusher::follow(int next) {
  std::unique_lock<std::mutex> lock(state->mutex);
  state->idle.wait(lock, [this] { return !state->syncing; });
  state->fd = next;
  state->pending.store(0);
}

void DiskFlusher::written(int64_t bytes) {
  const int64_t before = state->pending.fetch_add(bytes);
  // Only the write that crosses the unit takes the lock: with a unit of 100 and 90 pending, 20
  // more bytes make 110 and go on, while the next write starts at 110 and returns.
  if (before >= state->unit || before + bytes < state->unit) return;
  std::lock_guard<std::mutex> lock(state->mutex);
  if (state->stopping) return;
  if (!state->worker.joinable()) state->worker = std::thread([s = state] { run(s); });
  state->wake.notify_one();
}

int DiskFlusher::syncsDone() const { return state->syncs.load(); }

bool DiskFlusher::failed() const { return state->failed.load(); }

void DiskFlusher::run(const std::shared_ptr<State>& s) {
  std::unique_lock<std::mutex> lock(s->mutex);
  for (;;) {
    s->wake.wait(lock, [&s] { return s->stopping || (s->fd >= 0 && s->pending.load() >= s->unit); });
    if (s->stopping) return;
    s->pending.store(0);
    const BeforeSync before = s->before;
    const SyncFailed onFailure = s->onFailure;
    // The snapshot comes first: every byte it counts is written by then,
    // so the sync below covers it.
    lock.unlock();
    const std::function<void()> covered = before ? before() : std::function<void()>();
    lock.lock();
    if (s->stopping) return;
    if (s->fd < 0) continue;
    // Copied and marked under one hold of the lock, so follow() cannot return while this
    // descriptor is in use.
    const int target = s->fd;
    s->syncing = true;
    lock.unlock();
    const bool synced = common::helper::syncData(target);
    lock.lock();
    // Known before follow() lets a closer go on.
    if (!synced) s->failed.store(true);
    s->syncs.fetch_add(1);
    s->syncing = false;
    s->idle.notify_all();
    if (s->stopping) return;
    lock.unlock();
    if (synced) {
      if (covered) covered();
    } else if (onFailure) {
      onFailure();
    }
    lock.lock();
  }
}

}  // namespace download
