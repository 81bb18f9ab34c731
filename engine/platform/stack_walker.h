#pragma once
// Stand-in for the Windows stack walker: the frames of the calling thread,
// innermost first, with whatever source information the debug data offers.
#include <string>
#include <vector>

namespace platform {

struct StackEntry {
  std::string file;      // empty when the frame has no source information
  int line = 0;
  std::string function;
};

// Walks the calling thread's stack, at most maxFrames entries, innermost first.
std::vector<StackEntry> walkCurrentStack(int maxFrames = 1000);

}  // namespace platform
