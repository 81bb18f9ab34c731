#include "media/opened_piece.h"

#include <cstdint>

namespace media {

namespace {
// Bytes of packets a piece's opener reads in advance of its join, so that
// the join mostly writes; what lies beyond is read by the join itself.
constexpr int64_t kPreReadBytes = 4 << 20;
}  // namespace

void openAndProbe(OpenedPiece& piece) {
  int result = 0;
  piece.input = openInputFile(piece.path, result);
  if (!piece.input) {
    piece.failure = 1;
    return;
  }
  if (avformat_find_stream_info(piece.input.get(), nullptr) < 0) {
    piece.input.reset();
    piece.failure = 2;
    return;
  }
  // Reading is most of a join's work and needs nothing of the output.
  int64_t bytes = 0;
  while (bytes < kPreReadBytes) {
    PacketPtr pkt(av_packet_alloc());
    if (!pkt) return;
    if (av_read_frame(piece.input.get(), pkt.get()) < 0) {
      piece.readEnded = true;
      return;
    }
    bytes += pkt->size;
    piece.packets.push_back(std::move(pkt));
  }
}

}  // namespace media
