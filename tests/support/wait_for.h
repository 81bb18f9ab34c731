#pragma once
// Waits for a condition with a deadline instead of sleeping a guessed time.
#include <chrono>
#include <thread>

namespace testkit {

using namespace std::chrono_literals;

// Polls pred until it holds (true) or the deadline passes (false).
template <class Pred>
bool waitFor(Pred pred, std::chrono::milliseconds deadline = 10s) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  for (;;) {
    if (pred()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(2ms);
  }
}

}  // namespace testkit
