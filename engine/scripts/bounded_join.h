#pragma once
// Joining the script side's threads at shut-down within a bound.
#include <chrono>
#include <future>
#include <thread>

// Joins a thread whose loop reports its end through `ended`. A thread still
// running at the deadline is detached (false). Called on that very thread
// (from a callback it runs), it is detached and ends once the callback
// returns (true).
inline bool joinBy(std::thread& thread, std::future<void>& ended,
                   std::chrono::steady_clock::time_point deadline) {
  if (!thread.joinable()) return true;
  if (thread.get_id() == std::this_thread::get_id()) {
    thread.detach();
    return true;
  }
  if (ended.wait_until(deadline) == std::future_status::ready) {
    thread.join();
    return true;
  }
  thread.detach();
  return false;
}
