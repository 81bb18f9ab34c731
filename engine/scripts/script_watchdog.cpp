/*
 * Keeps a list of running script calls and, on one thread, interrupts or gives up on those that
 * are due. Workers register a call with begin() and remove it with end(); loop() scans the list,
 * runs give-up actions, raises interrupts, or sleeps until the next due moment or a notification.
 * The mutex guards the list and the stop flag, and where both locks are needed the interpreter
 * lock comes first.
 */
#include "scripts/script_watchdog.h"

#include <pthread.h>

#include <algorithm>

#include "helper/engine_log.h"
#include "scripts/bounded_join.h"
#include "scripts/python_runtime.h"

namespace {
// A script may catch the interrupt; it is raised again this often until the
// call ends.
constexpr std::chrono::milliseconds kRepeat{1000};
}  // namespace

ScriptWatchdog::~ScriptWatchdog() {
  // Destroying a joinable std::thread would terminate the program.
  if (thread_.joinable()) thread_.detach();
}

void ScriptWatchdog::start() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (thread_.joinable() || stopping_) return;
  std::packaged_task<void()> task([this] {
    loop();
    PythonRuntime::releaseThread();
  });
  // The future lets stop() wait with a bound, which a plain join can't.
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
  PythonRuntime::wakeImportWaiters();
  return joinBy(thread_, ended_, std::chrono::steady_clock::now() + bound);
}

bool ScriptWatchdog::begin(Call& call, unsigned long ident) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_) return false;
    call.ident = ident;
    call.lastInterrupt = Clock::time_point{};
    call.dueSince = Clock::time_point{};
    // Only the pointer is kept, so the caller must reach end() before the Call goes away.
    calls_.push_back(&call);
  }
  changed_.notify_all();
  return true;
}

void ScriptWatchdog::end(Call& call) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.erase(std::remove(calls_.begin(), calls_.end(), &call), calls_.end());
  }
  changed_.notify_all();
}

void ScriptWatchdog::poke() {
  changed_.notify_all();
  PythonRuntime::wakeImportWaiters();
}

bool ScriptWatchdog::stopping() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return stopping_;
}

bool ScriptWatchdog::settled() const {
  // Also true for an empty list, so an idle watchdog stops at once.
  return std::all_of(calls_.begin(), calls_.end(),
                     [](const Call* call) { return call->givenUp.load(); });
}

std::vector<std::function<void()>> ScriptWatchdog::scan(Clock::time_point now, bool& interrupt,
                                                        Clock::time_point& wake) {
  std::vector<std::function<void()>> giveUps;
  for (Call* call : calls_) {
    const bool cancelled = stopping_ || call->cancel->load();
    if (!cancelled && now < call->deadline) {
      wake = std::min(wake, call->deadline);
      continue;
    }
    if (call->dueSince == Clock::time_point{}) {
      // Set once, so repeated interrupts don't push the give-up moment back. For a call found due
      // at 0 ms, the first interrupt is due at 0 ms, giving up at 250 ms and the next interrupt
      // about 1000 ms after the first.
      call->dueSince = now;
      // A call both cancelled and past its deadline counts as cancelled.
      if (!cancelled) call->timedOut.store(true);
    }
    const auto nextInterrupt =
        call->lastInterrupt == Clock::time_point{} ? now : call->lastInterrupt + kRepeat;
    if (nextInterrupt <= now) {
      interrupt = true;
    } else {
      wake = std::min(wake, nextInterrupt);
    }
    if (call->givenUp.load()) continue;
    const auto giveUpAt = call->dueSince + kGiveUpAfter;
    if (giveUpAt > now) {
      wake = std::min(wake, giveUpAt);
      continue;
    }
    // Set under the mutex that end() also takes, so the flag is settled once end() returns.
    call->givenUp.store(true);
    // Copied, since the Call may be gone once the mutex is released to run it.
    if (call->giveUp) giveUps.push_back(call->giveUp);
  }
  return giveUps;
}

void ScriptWatchdog::loop() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    // At shut-down a call that was given up on is not waited for.
    if (stopping_ && settled()) return;
    bool interrupt = false;
    auto wake = Clock::time_point::max();
    auto giveUps = scan(Clock::now(), interrupt, wake);
    if (!giveUps.empty()) {
      // Answers go to the application: none of our locks is held, and the
      // interpreter lock is not needed (a stuck script may hold it).
      lock.unlock();
      for (auto& giveUp : giveUps) {
        try {
          giveUp();
        } catch (...) {
          common::helper::engineLog("script watchdog: giving up on a call failed");
        }
      }
      giveUps.clear();
      lock.lock();
      // The list may have changed meanwhile, so scan afresh; an interrupt found due above is still
      // due, as lastInterrupt hasn't moved.
      continue;
    }
    if (!interrupt) {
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
      // Walks the list again, because calls may have ended during the wait for the interpreter
      // lock.
      for (Call* call : calls_) {
        if (call->dueSince == Clock::time_point{}) continue;
        if (call->lastInterrupt != Clock::time_point{} && at < call->lastInterrupt + kRepeat) continue;
        PythonRuntime::interruptThread(call->ident);
        call->lastInterrupt = at;
      }
      lock.unlock();
    }
    lock.lock();
  }
}
