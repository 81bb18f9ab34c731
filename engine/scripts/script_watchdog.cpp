#include "scripts/script_watchdog.h"

#include <pthread.h>

#include <algorithm>

#include "scripts/bounded_join.h"
#include "scripts/python_runtime.h"

namespace {
// A script may catch the interrupt; it is raised again this often until the
// call ends.
constexpr std::chrono::milliseconds kRepeat{1000};
}  // namespace

ScriptWatchdog::~ScriptWatchdog() {
  if (thread_.joinable()) thread_.detach();
}

void ScriptWatchdog::start() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (thread_.joinable() || stopping_) return;
  std::packaged_task<void()> task([this] { loop(); });
  ended_ = task.get_future();
  thread_ = std::thread(std::move(task));
  pthread_setname_np(thread_.native_handle(), "script-watch");
}

bool ScriptWatchdog::stop(std::chrono::milliseconds bound) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  return joinBy(thread_, ended_, std::chrono::steady_clock::now() + bound);
}

void ScriptWatchdog::begin(Call& call, unsigned long ident) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    call.ident = ident;
    call.lastInterrupt = Clock::time_point{};
    calls_.push_back(&call);
  }
  changed_.notify_all();
}

void ScriptWatchdog::end(Call& call) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.erase(std::remove(calls_.begin(), calls_.end(), &call), calls_.end());
  }
  changed_.notify_all();
}

void ScriptWatchdog::poke() { changed_.notify_all(); }

void ScriptWatchdog::loop() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    if (stopping_ && calls_.empty()) return;
    const auto now = Clock::now();
    bool due = false;
    auto wake = Clock::time_point::max();
    for (Call* call : calls_) {
      const bool wanted = stopping_ || call->cancel->load() || now >= call->deadline;
      const auto next = call->lastInterrupt == Clock::time_point{}
                            ? (wanted ? now : call->deadline)
                            : call->lastInterrupt + kRepeat;
      if (wanted && next <= now) due = true;
      wake = std::min(wake, next);
    }
    if (!due) {
      if (wake == Clock::time_point::max()) {
        changed_.wait(lock);
      } else {
        changed_.wait_until(lock, wake);
      }
      continue;
    }
    // The interpreter lock is taken without our mutex held: a worker holds
    // the interpreter lock when it takes our mutex in begin() and end().
    lock.unlock();
    {
      PythonRuntime::Lock interpreter;
      lock.lock();
      const auto at = Clock::now();
      for (Call* call : calls_) {
        const bool cancelled = stopping_ || call->cancel->load();
        if (!cancelled && at < call->deadline) continue;
        if (call->lastInterrupt != Clock::time_point{} && at < call->lastInterrupt + kRepeat) continue;
        if (!cancelled) call->timedOut.store(true);
        PythonRuntime::interruptThread(call->ident);
        call->lastInterrupt = at;
      }
      lock.unlock();
    }
    lock.lock();
  }
}
