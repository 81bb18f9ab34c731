/*
 * Holds the stall limit in one process-wide atomic, so threads can read it while another changes
 * it.
 */
#include "download/piece_limits.h"

#include <atomic>

namespace download {
namespace {
std::atomic<int> gStallSeconds{kDefaultPieceStallSeconds};
}  // namespace

int pieceStallSeconds() { return gStallSeconds.load(); }

void setPieceStallSeconds(int seconds) {
  gStallSeconds.store(seconds > 0 ? seconds : kDefaultPieceStallSeconds);
}

}  // namespace download
