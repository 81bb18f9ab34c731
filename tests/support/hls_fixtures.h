#pragma once
// HLS streams for tests: pieces made at test time with the ffmpeg command
// (its hls muxer), cached in the build tree like the media fixtures, and the
// playlist mode of the loopback server that serves them, finished or live.
#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace testkit {

class HttpServer;

enum class HlsFixture {
  Ts12,      // 12 MPEG-TS pieces of 1 s: 160x120 H.264 at 25 frame/s + AAC stereo
  Fmp4,      // fragmented MP4: init.mp4 and 4 fragments of 1 s, H.264 only
  AudioTs4,  // 4 MPEG-TS pieces of 1 s, AAC only
  AudioTs60,  // 6 MPEG-TS pieces of 10 s, AAC only (slow enough to convert to watch it)
  // 8 MPEG-TS pieces of 1 s, 640x360 H.264 of noise at about 3 MB a piece,
  // no sound: an output that passes several of the joined output's sync
  // steps.
  NoiseTs8,
};

struct HlsPiece {
  std::string name;  // file name in the folder
  std::string duration;  // as the playlist states it ("1.000000")
};

struct HlsStream {
  std::string folder;            // index.m3u8 and the pieces
  std::string playlist;          // the playlist text ffmpeg wrote
  std::string init;              // name of the initialisation section, or empty
  std::vector<HlsPiece> pieces;  // in order
  double seconds = 0;            // the sum of the durations
};

// The stream, made on first use.
HlsStream hlsFixture(HlsFixture kind);

// One piece of 1 s shaped like Ts12's (160x120 at 25 frame/s, stereo sound)
// whose video or sound is in another codec than H.264 and AAC: MPEG-TS, but
// Matroska for VP9, which MPEG-TS does not carry.
enum class ForeignPiece {
  Mpeg2Video,  // MPEG-2 video + AAC
  HevcVideo,   // HEVC + AAC
  Vp9Video,    // VP9 + AAC
  Mp3Audio,    // H.264 + MP3
  Mp2Audio,    // H.264 + MP2
  OpusAudio,   // H.264 + Opus (48 kHz)
};
const char* foreignPieceName(ForeignPiece kind);
// Path of the piece, made on first use.
std::string foreignPiece(ForeignPiece kind);

// A finished playlist of the pieces (all of them, or the first `count`) with
// links as written in `prefix` + name (relative when prefix is empty).
std::string vodPlaylist(const HlsStream& stream, const std::string& prefix = std::string(),
                        int count = -1);

// Serves every file of the stream at `path` + name (path ends in "/"), and
// its own playlist at `path` + "index.m3u8".
void serveHls(HttpServer& server, const std::string& path, const HlsStream& stream);

// A live playlist at `path` + "live.m3u8": a sliding window of `window`
// pieces that gains one piece every `interval`, starting with `initial`
// pieces; with every piece out it gains "#EXT-X-ENDLIST". The pieces are
// served beside it (serveHls). Its clock starts with the first request for
// the playlist, so a slow start misses no piece.
class LivePlaylist {
 public:
  LivePlaylist(HttpServer& server, const std::string& path, const HlsStream& stream, int window,
               int initial, std::chrono::milliseconds interval);
  // Pieces listed so far.
  int published() const;
  // Stops adding pieces (the stream goes on without an end).
  void hold();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace testkit
