#pragma once
// The one bound of the engine's shut-down. Every wait of it (the cancelled
// downloads' ends, the pools' and the workers' joins) takes what is left
// of one deadline, so that a slow part (a clean-up whose disk is slow to
// unlink) shortens the waits after it instead of adding its own.
#include <algorithm>
#include <chrono>

namespace common {
namespace helper {

using ShutDownDeadline = std::chrono::steady_clock::time_point;

// How long the whole shut-down may wait.
constexpr std::chrono::milliseconds kShutDownBound{3000};

inline ShutDownDeadline shutDownDeadline() {
  return std::chrono::steady_clock::now() + kShutDownBound;
}

// What is left until the deadline; 0 once it has passed.
inline std::chrono::milliseconds timeLeft(ShutDownDeadline deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  return std::max(std::chrono::milliseconds(0), left);
}

}  // namespace helper
}  // namespace common
