#pragma once
// Small media inputs made at test time with the ffmpeg command from lavfi
// sources, cached in the build tree, and a libavformat probe that reads back
// what a media job wrote. The pieces below the probe serve other media
// readers of the tests.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

struct AVFormatContext;
struct AVPacket;

namespace testkit {

enum class MediaFixture {
  AacM4a5,     // 4 s stereo 44.1 kHz AAC in M4A, 5-byte extradata (FFmpeg's encoder)
  AacM4a2,     // the same AAC remuxed from ADTS: 2-byte extradata
  AacM4a2Short,  // 2 s of AAC, 2-byte extradata
  AacMono,     // 4 s mono 22.05 kHz AAC in M4A
  OpusWebm,    // 4 s stereo 48 kHz Opus in WebM
  Mp3,         // 4 s stereo 44.1 kHz MP3 at 128 kbit/s
  H264Mp4,     // 4 s of 160x120 H.264 at 25 frame/s, no audio
  H264Avi,     // the same video in AVI: packets carry a dts but no pts
  TwoAudio,    // H.264 + AAC stereo 44.1 kHz + AAC mono 22.05 kHz in MP4
  Empty,       // 0 bytes
  Text,        // a few lines of plain text
};

// Path of the cached fixture, made on first use. Never hand it to a job that
// may rename or remove its input: copy it first.
std::string mediaFixture(MediaFixture kind);
// Copies a fixture to `path` (replacing what is there); returns `path`.
std::string copyMediaFixture(MediaFixture kind, const std::string& path);

// Runs the ffmpeg command quietly (no standard input, no banner, errors only,
// overwriting the output) with these arguments (no shell); true on exit 0.
bool runFfmpeg(const std::vector<std::string>& args);

// Returns `path`, made first by `make` unless it is there already. Test
// processes run in parallel: each makes its own copy under a temporary name
// (a folder already made when `folder` is set) and moves it into place in one
// step, so no process ever reads a half-made file or set; a process that
// loses the race uses the winner's. Throws, naming `what`, when `make` fails.
std::string madeOnce(const std::string& path, bool folder, const std::string& what,
                     const std::function<bool(const std::string& tmp)>& make);

struct StreamProbe {
  std::string type;   // "audio", "video", ...
  std::string codec;  // FFmpeg codec name ("mp3", "aac", "h264", ...)
  int channels = 0;
  int sampleRate = 0;
  int64_t bitRate = 0;
  int extradataSize = 0;
  double duration = 0;  // seconds, from the packets' time stamps and durations
  std::vector<std::string> packetHashes;  // MD5 of each packet's payload, in file order
};

struct MediaProbe {
  bool opened = false;
  std::string format;   // demuxer name
  double duration = 0;  // seconds, as the container states it
  int64_t bitRate = 0;
  std::map<std::string, std::string> tags;  // the container's metadata
  std::vector<StreamProbe> streams;

  // First stream of a type, or null.
  const StreamProbe* first(const std::string& type) const;
  int count(const std::string& type) const;
};

MediaProbe probeMedia(const std::string& path);

// Decodes every packet of every audio and video stream of the file with
// FFmpeg's decoders, strict about damage; returns how many packets or frames
// failed (-1 when the file or a decoder could not be opened).
int decodeFailures(const std::string& path);

struct MediaInputCloser {
  void operator()(AVFormatContext* ctx) const;
};
using MediaInput = std::unique_ptr<AVFormatContext, MediaInputCloser>;

// Opens a file with libavformat and reads its stream information; null when
// either fails.
MediaInput openMediaInput(const std::string& path);
// Hands every packet of the input to `each`, in file order.
void forEachPacket(AVFormatContext* input, const std::function<void(const AVPacket&)>& each);
// MD5 of a packet's payload, in hex.
std::string packetMd5(const AVPacket& packet);

}  // namespace testkit
