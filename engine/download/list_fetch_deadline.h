#pragma once
// The deadline of one playlist or manifest fetch, its tries together. A
// server that takes the request and then never answers, or trickles, fails
// the download within it (libcurl result 28) instead of holding its run
// slot for the tries' time-outs added up.
#include <chrono>

namespace download {

constexpr int kDefaultListFetchSeconds = 120;

int listFetchSeconds();
// Tests shorten it; 0 or less restores the default.
void setListFetchSeconds(int seconds);

class ListFetchDeadline {
 public:
  // Starts the fetch's clock.
  ListFetchDeadline();

  bool passed() const;
  // What a request may still take: at least 1 ms (0 would mean no limit
  // to libcurl), so check passed() before sending one.
  std::chrono::milliseconds remaining() const;

 private:
  std::chrono::steady_clock::time_point end;
};

}  // namespace download
