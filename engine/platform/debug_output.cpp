/*
 * Sends a line to the installed sink or, without one, to stderr if the environment asks for it,
 * with one mutex covering both the sink and the write.
 */
#include "platform/debug_output.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <mutex>

namespace platform {
namespace {

std::mutex& sinkMutex() {
  static auto* m = new std::mutex;  // never destroyed: threads may log during exit
  return *m;
}

DebugSink& currentSink() {
  static auto* s = new DebugSink;
  return *s;
}

bool debugEnabled() {
  // Read once; changing the variable later has no effect.
  static const bool enabled = [] {
    const char* v = std::getenv("FETCHORA_DEBUG");
    return v != nullptr && std::strcmp(v, "1") == 0;
  }();
  return enabled;
}

void writeAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w <= 0) return;
    p += w;
    n -= static_cast<size_t>(w);
  }
}

}  // namespace

void debugOutput(const std::string& line) {
  std::lock_guard<std::mutex> lock(sinkMutex());
  // The sink runs with the mutex held, so it must not call debugOutput or setDebugSink itself:
  // that would deadlock.
  if (currentSink()) {
    currentSink()(line);
    return;
  }
  if (debugEnabled()) writeAll(STDERR_FILENO, line.data(), line.size());
}

DebugSink setDebugSink(DebugSink sink) {
  std::lock_guard<std::mutex> lock(sinkMutex());
  DebugSink old = std::move(currentSink());
  currentSink() = std::move(sink);
  return old;
}

}  // namespace platform
