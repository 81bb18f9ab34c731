/*
 * Makes the media pieces the tools tests work on and reads files back for comparison. pieces()
 * generates a set with ffmpeg the first time and afterwards serves it from a cache folder named
 * after the set. readPackets() and readTags() go through libavformat and return empty results for
 * a file that cannot be opened, while sameBytes() compares raw content.
 */
#include "engine/media/media_tools_support.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>

extern "C" {
#include <libavformat/avformat.h>
}

#include "support/media_fixtures.h"

#ifndef MEDIA_TOOLS_TEST_MEDIA_DIR
#error "MEDIA_TOOLS_TEST_MEDIA_DIR must name the piece cache folder"
#endif

namespace mediatools {
namespace {

namespace fs = std::filesystem;

bool makeSet(PieceSet set, const fs::path& dir) {
  // The number is padded to three digits, as in piece000.ts and piece001.ts, so sorting by name
  // keeps the pieces in playing order.
  const std::string pattern = (dir / "piece%03d.ts").string();
  const std::string video = "testsrc=size=160x120:rate=25:duration=6";
  const std::string audio = "sine=frequency=440:duration=6:sample_rate=44100";
  switch (set) {
    case PieceSet::AudioVideo:
      // A segment can start only at a key frame. At 25 frames a second, -g 50 puts one every 2
      // seconds, matching -segment_time 2, and -sc_threshold 0 keeps scene cuts from adding
      // others. The 6 seconds are therefore cut near 2 and 4. The offset moves the timestamps up
      // by 10 seconds, so the pieces do not start at zero.
      return testkit::runFfmpeg(
          {"-f", "lavfi", "-i", video, "-f", "lavfi", "-i", audio, "-c:v", "libx264", "-preset",
           "veryfast", "-g", "50", "-keyint_min", "50", "-sc_threshold", "0", "-pix_fmt", "yuv420p",
           "-c:a", "aac", "-ac", "2", "-b:a", "96k", "-output_ts_offset", "10", "-f", "segment",
           "-segment_time", "2", "-segment_format", "mpegts", pattern});
    case PieceSet::AudioOnly:
      return testkit::runFfmpeg({"-f", "lavfi", "-i", audio, "-c:a", "aac", "-ac", "2", "-b:a",
                                 "96k", "-f", "segment", "-segment_time", "2", "-segment_format",
                                 "mpegts", pattern});
    case PieceSet::RawH264:
      return testkit::runFfmpeg({"-f", "lavfi", "-i", "testsrc=size=160x120:rate=25:duration=1",
                                 "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p",
                                 "-f", "h264", (dir / "piece000.h264").string()});
    case PieceSet::Large:
      // Noise compresses badly and -q:v 1 asks for the finest quantiser, so a single second
      // already gives a big file.
      return testkit::runFfmpeg({"-f", "lavfi", "-i",
                                 "testsrc2=size=640x360:rate=25:duration=1,noise=alls=60:allf=t",
                                 "-f", "lavfi", "-i", "sine=frequency=440:duration=1:sample_rate=44100",
                                 "-c:v", "mpeg2video", "-q:v", "1", "-c:a", "aac", "-ac", "2", "-f",
                                 "mpegts", (dir / "piece000.ts").string()});
  }
  // Reached only by a value outside the enumerators, since each case above returns.
  return false;
}

// The name is also the cache folder's name, so two sets must not share one.
const char* setName(PieceSet set) {
  switch (set) {
    case PieceSet::AudioVideo: return "av-pieces";
    case PieceSet::AudioOnly: return "audio-pieces";
    case PieceSet::RawH264: return "raw-h264";
    case PieceSet::Large: return "large-piece";
  }
  return "unknown";
}

std::vector<std::string> listed(const fs::path& dir) {
  std::vector<std::string> paths;
  for (const auto& e : fs::directory_iterator(dir)) paths.push_back(e.path().string());
  // A directory iterator gives entries in no fixed order, and callers need the pieces in sequence.
  std::sort(paths.begin(), paths.end());
  return paths;
}

}  // namespace

std::vector<std::string> pieces(PieceSet set) {
  const fs::path dir = fs::path(MEDIA_TOOLS_TEST_MEDIA_DIR) / setName(set);
  // The set is written to the path handed to the callback, not straight to the cache folder, so
  // makeSet() must use its dir argument throughout.
  return listed(testkit::madeOnce(dir.string(), true, std::string("piece set ") + setName(set),
                                  [set](const std::string& tmp) { return makeSet(set, tmp); }));
}

std::vector<Packet> PacketList::of(const std::string& type) const {
  std::vector<Packet> out;
  std::copy_if(packets.begin(), packets.end(), std::back_inserter(out),
               [&](const Packet& p) { return p.type == type; });
  return out;
}

PacketList readPackets(const std::string& path) {
  PacketList list;
  const testkit::MediaInput ctx = testkit::openMediaInput(path);
  // The list is returned with opened still unset, which lets a caller tell an unreadable file from
  // one without packets.
  if (!ctx) return list;
  list.opened = true;
  list.format = ctx->iformat->name;
  testkit::forEachPacket(ctx.get(), [&](const AVPacket& pkt) {
    const AVStream* s = ctx->streams[pkt.stream_index];
    // Times are counted in units of the stream's time base. In MPEG-TS that is 1/90000 second, so
    // a dts of 900000 becomes 10.0 seconds.
    const double tb = av_q2d(s->time_base);
    Packet p;
    const char* type = av_get_media_type_string(s->codecpar->codec_type);
    p.type = type != nullptr ? type : "unknown";
    // A packet without a timestamp gets -1e9, far below any real time, so it cannot be mistaken
    // for one at zero.
    p.dts = pkt.dts != AV_NOPTS_VALUE ? pkt.dts * tb : -1e9;
    p.pts = pkt.pts != AV_NOPTS_VALUE ? pkt.pts * tb : -1e9;
    p.duration = pkt.duration * tb;
    p.hash = testkit::packetMd5(pkt);
    list.packets.push_back(std::move(p));
  });
  return list;
}

std::map<std::string, std::string> readTags(const std::string& path) {
  std::map<std::string, std::string> tags;
  const testkit::MediaInput ctx = testkit::openMediaInput(path);
  if (!ctx) return tags;
  const AVDictionaryEntry* e = nullptr;
  // Passing the previous entry back makes the search go on after it, and a null result ends the
  // loop. These are the container's own tags; those of single streams are not read.
  while ((e = av_dict_get(ctx->metadata, "", e, AV_DICT_IGNORE_SUFFIX)) != nullptr) {
    tags[e->key] = e->value;
  }
  return tags;
}

bool sameBytes(const std::string& a, const std::string& b) {
  std::ifstream fa(a, std::ios::binary);
  std::ifstream fb(b, std::ios::binary);
  if (!fa || !fb) return false;
  // With both ends given, std::equal also returns false when one file is merely the beginning of
  // the other.
  return std::equal(std::istreambuf_iterator<char>(fa), std::istreambuf_iterator<char>(),
                    std::istreambuf_iterator<char>(fb), std::istreambuf_iterator<char>());
}

}  // namespace mediatools
