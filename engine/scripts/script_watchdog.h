#pragma once
// Interrupts script calls that were cancelled, ran past their time limit or
// are still running at shut-down, by raising an asynchronous exception on the
// calling thread's interpreter state. Runs on its own thread so that neither
// the application's thread nor a worker ever waits for the interpreter lock
// on another call's behalf.
//
// The interrupt reaches a script only when it runs Python code: one blocked
// in a sleep or a socket wait goes on waiting. A call that has not ended
// kGiveUpAfter after it was due to be interrupted is given up on: its own
// give-up action answers its job and frees its worker's queue, without the
// interpreter lock. It is still interrupted now and then, so that it ends as
// soon as it runs Python code again.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

class ScriptWatchdog {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds kGiveUpAfter{250};

  // One script call as the watchdog sees it; lives on the worker's stack
  // between begin and end.
  struct Call {
    const std::atomic<bool>* cancel = nullptr;
    Clock::time_point deadline;
    // Run once on the watchdog's thread when the call is given up on; it
    // must own what it uses (the call itself may be gone by then).
    std::function<void()> giveUp;
    std::atomic<bool> timedOut{false};
    // Set before giveUp runs and before end() returns to the caller: a call
    // that finds it set after end() is answered by giveUp, not by its caller.
    std::atomic<bool> givenUp{false};
    unsigned long ident = 0;  // the interpreter's id of the calling thread
    // The watchdog's own bookkeeping, under its mutex.
    Clock::time_point lastInterrupt{};
    Clock::time_point dueSince{};
  };

  ScriptWatchdog() = default;
  ~ScriptWatchdog();
  ScriptWatchdog(const ScriptWatchdog&) = delete;
  ScriptWatchdog& operator=(const ScriptWatchdog&) = delete;

  void start();
  // Interrupts every running call from now on and ends the thread once each
  // call has ended or was given up on; false when that did not happen
  // within the bound.
  bool stop(std::chrono::milliseconds bound);

  // Both with the interpreter lock held by the calling worker. begin() is
  // false once the watchdog stops: the call must not be made.
  bool begin(Call& call, unsigned long ident);
  void end(Call& call);
  // A cancel flag changed: look again now (threads waiting for another's
  // import of the scripts too).
  void poke();
  // Once stop() was called.
  bool stopping() const;

 private:
  void loop();
  // With mutex_ held: marks the calls that are due to be given up on and
  // hands out their actions; sets `interrupt` when some call is due for an
  // interrupt and moves `wake` to the next moment something falls due.
  std::vector<std::function<void()>> scan(Clock::time_point now, bool& interrupt,
                                          Clock::time_point& wake);
  bool settled() const;  // with mutex_ held

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Call*> calls_;
  bool stopping_ = false;
  std::thread thread_;
  std::future<void> ended_;
};
