#pragma once
#include <string>
#include <vector>

namespace stacktrace {

struct entry {
  std::string file;
  int line = 0;
  std::string function;
};

// The calling thread's stack as frame records, innermost first. Capture leaves
// out the two innermost frames that carry source information (the capture
// itself and the function that asked for it) and stops at the first frame
// without source information.
class call_stack {
 public:
  call_stack() = default;
  explicit call_stack(std::vector<entry> frames) : frames_(std::move(frames)) {}
  virtual ~call_stack() = default;

  static call_stack capture();

  // Builds the frame list from raw walker entries with the skip rule above.
  static call_stack fromWalk(const std::vector<entry>& walked, int skip = 2);

  // "file (line): function; " for every frame, in order.
  std::string to_string() const;

  const std::vector<entry>& frames() const { return frames_; }

 private:
  std::vector<entry> frames_;
};

}  // namespace stacktrace
