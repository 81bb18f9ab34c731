/*
 * Filters raw stack walker entries into a frame list and prints that list as one line of text.
 */
#include "helper/call_stack.h"

#include "platform/stack_walker.h"

namespace stacktrace {

call_stack call_stack::fromWalk(const std::vector<entry>& walked, int skip) {
  std::vector<entry> kept;
  for (const entry& e : walked) {
    // Tested before the skip count: with skip 2, entries a, b, c, one without a file, then d keep
    // only c.
    if (e.file.empty()) break;
    if (skip > 0) {
      --skip;
      continue;
    }
    kept.push_back(e);
  }
  return call_stack(std::move(kept));
}

call_stack call_stack::capture() {
  std::vector<entry> walked;
  for (auto& f : platform::walkCurrentStack(1000)) walked.push_back({f.file, f.line, f.function});
  return fromWalk(walked);
}

std::string call_stack::to_string() const {
  std::string out;
  for (const entry& e : frames_) {
    out += e.file;
    out += " (";
    out += std::to_string(e.line);
    out += "): ";
    out += e.function;
    out += "; ";
  }
  return out;
}

}  // namespace stacktrace
