#pragma once
// What the site scripts print (their stdout and stderr) goes to the engine
// log line by line, never to the program's own output, and only so much of
// it: a long line is cut, and each script call (or, on a thread of the
// scripts' own, the thread's whole life) may log a bounded amount. When a
// call passes its allowance, one line says that the rest is dropped.
//
// Partial lines are kept per thread and per stream, so the output of calls
// running at once on different workers never interleaves within a line.
#include <cstddef>
#include <string>

namespace scriptoutput {

enum class Stream { Out = 0, Err = 1 };

// Bytes of one line that reach the log; the rest of it is counted.
constexpr std::size_t kLineCap = 4 << 10;
// What one call may log in all.
constexpr std::size_t kCallCap = 256 << 10;

// Text the scripts wrote on the calling thread.
void write(Stream stream, const char* data, std::size_t size);

// Around one script call on the calling thread: a fresh allowance at the
// start; the partial lines written during it are logged at the end.
class CallScope {
 public:
  CallScope();
  ~CallScope();
  CallScope(const CallScope&) = delete;
  CallScope& operator=(const CallScope&) = delete;
};

}  // namespace scriptoutput
