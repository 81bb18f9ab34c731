/*
 * Keeps the process-wide stall limits in two separate atomics, so threads may read them while
 * another sets them, though a reader can briefly pair a new time with an old byte count.
 */
#include "download/transfer_stall_rule.h"

#include <algorithm>
#include <atomic>

#include "download/curl_client_base_implement.h"

namespace download {
namespace {
std::atomic<long> gSeconds{CurlClientBaseImplement::kDefaultStallSeconds};
std::atomic<long> gBytes{1};
}  // namespace

long transferStallSeconds() { return gSeconds.load(); }

long transferStallBytes() { return gBytes.load(); }

void setTransferStallRule(long seconds, long minBytes) {
  const bool reset = seconds <= 0;
  gSeconds.store(reset ? CurlClientBaseImplement::kDefaultStallSeconds : seconds);
  gBytes.store(reset ? 1 : std::max(1L, minBytes));
}

}  // namespace download
