#pragma once
// Turns a byte count into the percent reports of a media job: a report only
// when the percent has moved at least two points past the last one, never
// backwards (a rerun counts its bytes from 0 again but keeps its last
// report), never above 100, and none at all when the total is unknown or 0.
#include <algorithm>
#include <cstdint>

class ProgressGate {
 public:
  // Returns the percent to report, or -1 when nothing is due.
  int next(int64_t done, int64_t total) {
    if (total <= 0 || done <= 0) return -1;
    const double ratio = static_cast<double>(done) / static_cast<double>(total);
    const int64_t percent = std::min<int64_t>(100, static_cast<int64_t>(ratio * 100.0));
    if (percent - last_ < 2) return -1;
    last_ = percent;
    return static_cast<int>(percent);
  }

  int64_t last() const { return last_; }

 private:
  int64_t last_ = 0;
};
