#pragma once
// Interrupts script calls that were cancelled, ran past their time limit or
// are still running at shut-down, by raising an asynchronous exception on the
// calling thread's interpreter state. Runs on its own thread so that neither
// the application's thread nor a worker ever waits for the interpreter lock
// on another call's behalf.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

class ScriptWatchdog {
 public:
  using Clock = std::chrono::steady_clock;

  // One script call as the watchdog sees it; lives on the worker's stack
  // between begin and end.
  struct Call {
    const std::atomic<bool>* cancel = nullptr;
    Clock::time_point deadline;
    std::atomic<bool> timedOut{false};
    unsigned long ident = 0;  // the interpreter's id of the calling thread
    Clock::time_point lastInterrupt{};
  };

  ScriptWatchdog() = default;
  ~ScriptWatchdog();
  ScriptWatchdog(const ScriptWatchdog&) = delete;
  ScriptWatchdog& operator=(const ScriptWatchdog&) = delete;

  void start();
  // Interrupts every running call from now on and ends the thread once no
  // call is left; false when that did not happen within the bound.
  bool stop(std::chrono::milliseconds bound);

  // Both with the interpreter lock held by the calling worker.
  void begin(Call& call, unsigned long ident);
  void end(Call& call);
  // A cancel flag changed: look again now.
  void poke();

 private:
  void loop();

  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Call*> calls_;
  bool stopping_ = false;
  std::thread thread_;
  std::future<void> ended_;
};
