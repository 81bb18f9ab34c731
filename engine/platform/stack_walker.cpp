#include "platform/stack_walker.h"

#include <boost/stacktrace.hpp>

namespace platform {

std::vector<StackEntry> walkCurrentStack(int maxFrames) {
  std::vector<StackEntry> out;
  // Skip this function's own frame; the caller's skip rule handles the rest.
  boost::stacktrace::stacktrace st(1, static_cast<std::size_t>(maxFrames));
  out.reserve(st.size());
  for (const auto& frame : st) {
    StackEntry e;
    e.file = frame.source_file();
    e.line = static_cast<int>(frame.source_line());
    e.function = frame.name();
    out.push_back(std::move(e));
  }
  return out;
}

}  // namespace platform
