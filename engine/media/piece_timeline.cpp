#include "media/piece_timeline.h"

#include <algorithm>
#include <utility>

extern "C" {
#include <libavutil/mathematics.h>
}

namespace media {

namespace {

// Packets read ahead of a piece's first write, so that the first stamp of
// each of its streams is known before any of them is shifted. Bounds the
// memory a piece with a declared but silent stream can take.
constexpr size_t kReadAhead = 2048;

// Completes a packet's missing stamp from the other one and from the
// stream's earlier packets. False when the packet has no usable stamp.
bool fillStamps(AVPacket* pkt, PieceStream& s) {
  int64_t p = pkt->pts;
  int64_t d = pkt->dts;
  if (p != AV_NOPTS_VALUE && d != AV_NOPTS_VALUE) s.offset = p - d;
  if (d == AV_NOPTS_VALUE && s.lastDts != AV_NOPTS_VALUE) {
    if (s.lastDuration > 0) {
      d = s.lastDts + s.lastDuration;
    } else if (pkt->duration > 0) {
      d = s.lastDts + pkt->duration;
    } else {
      d = s.lastDts + 1;
    }
  }
  if (p == AV_NOPTS_VALUE) {
    if (d == AV_NOPTS_VALUE) return false;
    p = s.offset == AV_NOPTS_VALUE ? d : d + s.offset;
  }
  if (d == AV_NOPTS_VALUE) {
    d = s.offset == AV_NOPTS_VALUE ? p : p - s.offset;
    if (d == AV_NOPTS_VALUE) return false;
  }
  s.lastDts = d;
  if (pkt->duration > 0) s.lastDuration = pkt->duration;
  pkt->pts = p;
  pkt->dts = d;
  return true;
}

// Where the end of what output stream m holds lies, in microseconds; unset
// when nothing was written to it.
int64_t writtenEnd(const MergeInfo& record, unsigned m) {
  if (record.lastDts[m] == AV_NOPTS_VALUE) return AV_NOPTS_VALUE;
  const int64_t step = record.lastDuration[m] > 0 ? record.lastDuration[m] : 1;
  return av_rescale_q(record.lastDts[m] + step, record.output->streams[m]->time_base,
                      kMicroseconds);
}

}  // namespace

PieceReader::PieceReader(AVFormatContext* input, std::deque<PacketPtr>& readAlready, bool ended,
                         std::vector<int> streamMap)
    : piece(input),
      read(readAlready),
      readEnded(ended),
      map(std::move(streamMap)),
      streams(input->nb_streams) {}

bool PieceReader::nextRaw(PacketPtr& pkt) {
  if (!read.empty()) {
    pkt = std::move(read.front());
    read.pop_front();
    return true;
  }
  if (readEnded) return false;
  if (!pkt) pkt.reset(av_packet_alloc());
  if (!pkt) return false;
  av_packet_unref(pkt.get());
  if (av_read_frame(piece, pkt.get()) >= 0) return true;
  readEnded = true;
  return false;
}

bool PieceReader::next(PacketPtr& pkt) {
  for (;;) {
    if (!nextRaw(pkt)) return false;
    const int i = pkt->stream_index;
    if (i < 0 || i >= static_cast<int>(map.size()) || map[i] < 0) continue;
    if (!fillStamps(pkt.get(), streams[i])) continue;
    if (streams[i].firstDts == AV_NOPTS_VALUE) {
      streams[i].firstDts = pkt->dts;
      --unseen;
    }
    return true;
  }
}

bool PieceReader::readAhead(std::deque<PacketPtr>& ahead) {
  unseen = static_cast<int>(std::count_if(map.begin(), map.end(), [](int m) { return m >= 0; }));
  while (unseen > 0 && ahead.size() < kReadAhead) {
    PacketPtr pkt;
    if (!next(pkt)) return false;
    ahead.push_back(std::move(pkt));
  }
  return true;
}

PieceShift pieceShift(const MergeInfo& record, const PieceReader& reader) {
  const AVFormatContext* piece = reader.piece;
  const AVFormatContext* out = record.output.get();
  const auto& streams = reader.streams;

  int earliest = -1;
  for (unsigned i = 0; i < streams.size(); ++i) {
    if (streams[i].firstDts == AV_NOPTS_VALUE) continue;
    if (earliest < 0 ||
        av_compare_ts(streams[i].firstDts, piece->streams[i]->time_base,
                      streams[earliest].firstDts, piece->streams[earliest]->time_base) < 0) {
      earliest = static_cast<int>(i);
    }
  }
  const int64_t first = earliest >= 0 ? streams[earliest].firstDts : 0;
  const AVRational firstBase = earliest >= 0 ? piece->streams[earliest]->time_base : kMicroseconds;
  const int64_t firstUs = av_rescale_q(first, firstBase, kMicroseconds);

  // The piece starts where each of its streams that already has packets in
  // the output can continue without overlap (for pieces cut from one
  // stream, that is where all of them continue exactly).
  int64_t startUs = AV_NOPTS_VALUE;
  for (unsigned i = 0; i < streams.size(); ++i) {
    if (reader.map[i] < 0 || streams[i].firstDts == AV_NOPTS_VALUE) continue;
    const int64_t end = writtenEnd(record, static_cast<unsigned>(reader.map[i]));
    if (end == AV_NOPTS_VALUE) continue;
    const int64_t lead =
        av_rescale_q(streams[i].firstDts, piece->streams[i]->time_base, kMicroseconds) - firstUs;
    if (startUs == AV_NOPTS_VALUE || end - lead > startUs) startUs = end - lead;
  }
  if (startUs == AV_NOPTS_VALUE) {
    // None of the piece's streams has been written to yet: follow everything.
    for (unsigned m = 0; m < out->nb_streams; ++m) {
      const int64_t end = writtenEnd(record, m);
      if (end != AV_NOPTS_VALUE && (startUs == AV_NOPTS_VALUE || end > startUs)) startUs = end;
    }
  }
  if (startUs == AV_NOPTS_VALUE) startUs = 0;

  PieceShift shift;
  for (unsigned i = 0; i < piece->nb_streams; ++i) {
    shift.base.push_back(
        av_rescale_q_rnd(first, firstBase, piece->streams[i]->time_base, AV_ROUND_DOWN));
  }
  for (unsigned m = 0; m < out->nb_streams; ++m) {
    shift.start.push_back(av_rescale_q(startUs, kMicroseconds, out->streams[m]->time_base));
  }
  return shift;
}

}  // namespace media
