#include "media/merge_stream_map.h"

#include <algorithm>

namespace media {

namespace {

// An extradata in the length-prefixed form of MP4 (avcC, hvcC): the
// parameter sets live only there, not in the packets.
bool holdsOnlyOutOfBand(const AVCodecParameters* par) {
  return (par->codec_id == AV_CODEC_ID_H264 || par->codec_id == AV_CODEC_ID_HEVC) &&
         par->extradata_size > 0 && par->extradata[0] == 1;
}

// Whether packets of `in` decode with the decoder that the output stream
// `out` declares. Only what surely breaks decoding counts: another codec,
// sound at another rate or channel count, or parameter sets that differ
// where the packets do not carry their own. A picture size that changes
// with parameter sets in the packets still decodes.
bool decodesAs(const AVCodecParameters* out, const AVCodecParameters* in) {
  if (in->codec_id != out->codec_id) return false;
  if (in->codec_type == AVMEDIA_TYPE_AUDIO) {
    auto differs = [](int a, int b) { return a > 0 && b > 0 && a != b; };
    if (differs(in->sample_rate, out->sample_rate) ||
        differs(in->ch_layout.nb_channels, out->ch_layout.nb_channels)) {
      return false;
    }
  }
  if (holdsOnlyOutOfBand(in) && holdsOnlyOutOfBand(out)) {
    return in->extradata_size == out->extradata_size &&
           std::equal(in->extradata, in->extradata + in->extradata_size, out->extradata);
  }
  return true;
}

}  // namespace

bool isMergedType(AVMediaType type) {
  return type == AVMEDIA_TYPE_VIDEO || type == AVMEDIA_TYPE_AUDIO ||
         type == AVMEDIA_TYPE_SUBTITLE;
}

int& outputStreamFor(MergeInfo& record, AVMediaType type) {
  if (type == AVMEDIA_TYPE_VIDEO) return record.videoOutputStream;
  if (type == AVMEDIA_TYPE_AUDIO) return record.audioOutputStream;
  return record.subtitleOutputStream;
}

// The first stream of each merged kind feeds that kind's output stream;
// further streams of a kind are left out, so no output stream ever mixes
// the packets of two inputs.
std::vector<int> mapStreams(MergeInfo& record, const AVFormatContext* piece) {
  std::vector<int> map(piece->nb_streams, -1);
  bool taken[AVMEDIA_TYPE_NB] = {};
  const int outputs = record.output ? static_cast<int>(record.output->nb_streams) : 0;
  for (unsigned i = 0; i < piece->nb_streams; ++i) {
    const AVMediaType type = piece->streams[i]->codecpar->codec_type;
    if (!isMergedType(type) || taken[type]) continue;
    taken[type] = true;
    const int m = outputStreamFor(record, type);
    if (m >= 0 && m < outputs) map[i] = m;
  }
  return map;
}

// A piece whose streams would feed output streams of another codec cannot
// be joined: its packets would make those tracks undecodable.
bool fitsOutput(MergeInfo& record, const AVFormatContext* piece) {
  const std::vector<int> map = mapStreams(record, piece);
  for (unsigned i = 0; i < piece->nb_streams; ++i) {
    if (map[i] < 0) continue;
    if (!decodesAs(record.output->streams[map[i]]->codecpar, piece->streams[i]->codecpar)) {
      return false;
    }
  }
  return true;
}

}  // namespace media
