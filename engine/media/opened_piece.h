#pragma once
// A piece of a segmented stream opened for the merge job: its input
// context after the stream probe, and the packets already read of it, so
// that the join mostly writes. Opening is the costly half of a join (the
// probe decodes frames), which is why it can run on other threads, ahead
// of the joins, without touching the output.
#include <deque>
#include <string>

#include "media/av_holders.h"

namespace media {

struct OpenedPiece {
  // How far opening got: 0 opened, 1 no input context, 2 no stream
  // information.
  int failure = 0;
  std::string path;
  InputContextPtr input;
  // What was read of it already, in read order; `readEnded` says the input
  // gave its last one.
  std::deque<PacketPtr> packets;
  bool readEnded = false;
};

// Opens and probes `piece.path`, then reads the first few megabytes of its
// packets.
void openAndProbe(OpenedPiece& piece);

}  // namespace media
