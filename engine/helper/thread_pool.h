#pragma once
// Pool of worker threads that grows on demand up to a fixed maximum. A task
// is an optional delay, a job and an optional object that the task keeps
// alive; scheduleUnique refuses an object whose id is already queued or
// running.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "helper/blocking_queue.h"
#include "helper/helper_log.h"
#include "helper/xthread.h"

namespace common {

template <class T>
class ThreadPool {
 public:
  using Job = std::function<void()>;
  using IdOf = std::function<int64_t(const T&)>;
  using Hook = std::function<void(const std::shared_ptr<T>&)>;

  struct Task {
    int delay = -1;
    Job job;
    std::shared_ptr<T> object;
  };

  // idOf names an object in the running-object map (needed by scheduleUnique).
  explicit ThreadPool(int maxThreads, IdOf idOf = {}, Hook hook = {})
      : state_(std::make_shared<State>(maxThreads, std::move(idOf), std::move(hook))) {
    start();
  }

  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  // Stops the pool and waits a bounded time for its workers. A worker still
  // inside a job after that keeps the pool's shared state alive on its own,
  // so nothing it touches is destroyed under it.
  ~ThreadPool() {
    stop();
    join(std::chrono::milliseconds(5000));
  }

  // Adds a worker when the queued and running tasks outnumber the workers.
  void start() { state_->grow(state_, 0); }

  void schedule(Job job, int delay = -1, std::shared_ptr<T> object = {}) {
    enqueue(std::move(job), delay, std::move(object));
  }

  bool scheduleUnique(Job job, std::shared_ptr<T> object, int delay = -1) {
    if (object && state_->idOf) {
      const int64_t id = state_->idOf(*object);
      helper::xscoped_lock lock(state_->runningMutex);
      if (state_->running.count(id) != 0) {
        start();
        return false;
      }
      state_->running[id] = true;
    }
    enqueue(std::move(job), delay, std::move(object));
    return true;
  }

  // Forgets an id so that an object of that id is accepted again.
  void eraseRunning(int64_t id) {
    helper::xscoped_lock lock(state_->runningMutex);
    state_->running.erase(id);
  }

  bool isRunning(int64_t id) const {
    helper::xscoped_lock lock(state_->runningMutex);
    return state_->running.count(id) != 0;
  }

  // No more tasks are handed out; running jobs finish, queued ones never run.
  void stop() {
    state_->active.store(false);
    state_->queue.close();
    std::lock_guard<std::mutex> lock(state_->lifeMutex);
    state_->lifeCv.notify_all();  // ends delays that are still sleeping
  }

  // Waits up to `bound` for every worker to end. Returns true when all ended.
  bool join(std::chrono::milliseconds bound) {
    std::unique_lock<std::mutex> lock(state_->lifeMutex);
    // Workers detached by an earlier join are not waited for again.
    if (state_->threads.empty()) return state_->live == 0;
    const bool all = state_->lifeCv.wait_for(lock, bound, [&] { return state_->live == 0; });
    for (auto& t : state_->threads) {
      if (!t.joinable()) continue;
      if (all) {
        t.join();
      } else {
        t.detach();
      }
    }
    state_->threads.clear();
    return all;
  }

  int threadCount() const {
    helper::xscoped_lock lock(state_->poolMutex);
    return state_->threadCount;
  }
  int busyCount() const {
    helper::xscoped_lock lock(state_->poolMutex);
    return state_->busyCount;
  }
  int maxThreads() const { return state_->maxThreads; }
  // No task is queued, waiting out its delay or running.
  bool idle() const {
    helper::xscoped_lock lock(state_->poolMutex);
    return state_->busyCount == 0 && state_->pending == 0;
  }

 private:
  struct State {
    State(int max, IdOf id, Hook h) : maxThreads(max), idOf(std::move(id)), hook(std::move(h)) {}

    const int maxThreads;
    const IdOf idOf;
    const Hook hook;
    std::atomic<bool> active{true};
    BlockingQueue<std::shared_ptr<Task>> queue;

    mutable helper::xrecursive_mutex poolMutex;
    int threadCount = 0;
    int busyCount = 0;
    int pending = 0;  // pushed and not yet counted busy by a worker

    mutable helper::xrecursive_mutex runningMutex;
    std::map<int64_t, bool> running;

    std::mutex lifeMutex;  // worker lifetimes and interruptible delays
    std::condition_variable lifeCv;
    int live = 0;
    std::list<std::thread> threads;

    // A task taken by a worker stays in `pending` until that worker counts
    // itself busy, so pending + busy is always the number of tasks that need
    // a worker: more of them than workers starts another one.
    void grow(const std::shared_ptr<State>& self, int added) {
      helper::xscoped_lock lock(poolMutex);
      pending += added;
      if (!active.load() || threadCount >= maxThreads) return;
      if (threadCount != 0 && pending + busyCount <= threadCount) return;
      std::lock_guard<std::mutex> life(lifeMutex);
      threads.emplace_back([self] { self->work(); });
      ++threadCount;
      ++live;
    }

    void work() {
      for (;;) {
        if (!active.load()) break;
        std::shared_ptr<Task> task;
        if (!queue.pop(task)) break;
        {
          helper::xscoped_lock lock(poolMutex);
          --pending;
          ++busyCount;
        }
        runTask(*task);
        {
          helper::xscoped_lock lock(poolMutex);
          if (busyCount > 0) --busyCount;
        }
        if (hook && task->object) hook(task->object);
        task.reset();
      }
      std::lock_guard<std::mutex> life(lifeMutex);
      --live;
      lifeCv.notify_all();
    }

    void runTask(Task& task) {
      bool stoppedDuringDelay = false;
      if (task.delay > 0) {
        std::unique_lock<std::mutex> life(lifeMutex);
        stoppedDuringDelay = lifeCv.wait_for(life, std::chrono::milliseconds(task.delay),
                                             [&] { return !active.load(); });
      }
      if (!stoppedDuringDelay) {
        try {
          task.job();
        } catch (const std::exception& e) {
          helper::writeHelperLog(helper::ERR, std::string("thread pool job failed: ") + e.what(),
                                 "common::ThreadPool::run", __FILE__, __LINE__);
        } catch (...) {
          helper::writeHelperLog(helper::ERR, "thread pool job failed: unknown exception",
                                 "common::ThreadPool::run", __FILE__, __LINE__);
        }
      }
      if (task.object && idOf) {
        const int64_t id = idOf(*task.object);
        helper::xscoped_lock lock(runningMutex);
        running.erase(id);
      }
    }
  };

  void enqueue(Job job, int delay, std::shared_ptr<T> object) {
    auto task = std::make_shared<Task>();
    task->delay = delay;
    task->job = std::move(job);
    task->object = std::move(object);
    state_->grow(state_, 1);
    state_->queue.push(std::move(task));
  }

  std::shared_ptr<State> state_;
};

}  // namespace common
