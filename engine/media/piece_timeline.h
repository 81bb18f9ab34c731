#pragma once
// How the packets of one piece land on the merge output's timeline. A
// reader hands out the piece's packets for the output with missing stamps
// completed; the shift moves the whole piece so that its earliest packet
// starts where what the output already holds ends, with all its streams
// moved by the same amount so they keep their places against each other.
#include <cstdint>
#include <deque>
#include <vector>

extern "C" {
#include <libavformat/avformat.h>
}

#include "media/av_holders.h"
#include "media/merge_info.h"

namespace media {

inline constexpr AVRational kMicroseconds{1, AV_TIME_BASE};

// What one piece knows about one of its streams.
struct PieceStream {
  int64_t firstDts = AV_NOPTS_VALUE;
  int64_t lastDts = AV_NOPTS_VALUE;
  int64_t offset = AV_NOPTS_VALUE;  // presentation minus decoding stamp
  int64_t lastDuration = 0;
};

// Reads the packets of one piece that go to the output, stamps completed,
// and remembers each stream's first decoding stamp.
struct PieceReader {
  PieceReader(AVFormatContext* input, std::deque<PacketPtr>& readAlready, bool ended,
              std::vector<int> streamMap);

  // The next packet of the piece, the ones read in advance first.
  bool nextRaw(PacketPtr& pkt);
  // The next packet for the output, read into `pkt` (allocated on first use,
  // then reused); false at the end of the piece.
  bool next(PacketPtr& pkt);
  // Reads until every mapped stream has shown its first packet (or the
  // bound is reached). False when the piece ended meanwhile.
  bool readAhead(std::deque<PacketPtr>& ahead);

  AVFormatContext* const piece;
  std::deque<PacketPtr>& read;
  bool readEnded;
  const std::vector<int> map;  // input stream -> output stream, -1: left out
  std::vector<PieceStream> streams;
  int unseen = 0;
};

// How one piece moves: every stream of it by the same amount, so that its
// streams keep their places against each other. `base` (per input stream,
// in its time base) is the piece's earliest decoding stamp, which becomes
// zero; `start` (per output stream, in its time base) is where that zero
// lands in the output.
struct PieceShift {
  std::vector<int64_t> base;
  std::vector<int64_t> start;
};

// The shift of the piece that `reader` has read ahead in, after what the
// record's output holds.
PieceShift pieceShift(const MergeInfo& record, const PieceReader& reader);

}  // namespace media
