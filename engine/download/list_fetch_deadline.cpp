/*
 * Keeps the time limit in a process-wide atomic and turns it into a fixed end on the steady clock
 * when a deadline is constructed. A later change of the limit does not move deadlines that already
 * exist.
 */
#include "download/list_fetch_deadline.h"

#include <algorithm>
#include <atomic>

namespace download {
namespace {
std::atomic<int> gFetchSeconds{kDefaultListFetchSeconds};
}  // namespace

int listFetchSeconds() { return gFetchSeconds.load(); }

void setListFetchSeconds(int seconds) {
  gFetchSeconds.store(seconds > 0 ? seconds : kDefaultListFetchSeconds);
}

ListFetchDeadline::ListFetchDeadline()
    : end(std::chrono::steady_clock::now() + std::chrono::seconds(listFetchSeconds())) {}

bool ListFetchDeadline::passed() const { return std::chrono::steady_clock::now() >= end; }

std::chrono::milliseconds ListFetchDeadline::remaining() const {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
  // The cast drops fractions, so 0.4 ms left would become 0.
  return std::max(left, std::chrono::milliseconds(1));
}

}  // namespace download
