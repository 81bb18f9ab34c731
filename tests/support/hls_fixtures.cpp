/*
 * Has ffmpeg make HLS streams and single pieces in other codecs, and builds finished and live
 * playlists from them. A stream is made in its cache folder, then readStream turns the playlist
 * ffmpeg wrote into an HlsStream, which the serving functions take from there. The playlists sent
 * to clients are written anew from that structure, with header() giving the common first lines.
 * The live playlist keeps its state in an object shared with the server's handler, under a mutex
 * because requests run on other threads than the test.
 */
#include "support/hls_fixtures.h"

#include <filesystem>
#include <mutex>
#include <sstream>
#include <stdexcept>

#include "support/http_server.h"
#include "support/media_fixtures.h"
#include "support/temp_dir.h"

#ifndef FETCHORA_TEST_MEDIA_DIR
#error "FETCHORA_TEST_MEDIA_DIR must name the fixture cache folder"
#endif

namespace testkit {
namespace {

namespace fs = std::filesystem;

// The name is the kind's folder in the cache, so two kinds must not share one.
const char* folderName(HlsFixture kind) {
  switch (kind) {
    case HlsFixture::Ts12: return "hls-ts12";
    case HlsFixture::Fmp4: return "hls-fmp4";
    case HlsFixture::AudioTs4: return "hls-audio4";
    case HlsFixture::AudioTs60: return "hls-audio60";
    case HlsFixture::NoiseTs8: return "hls-noise8";
  }
  return "hls-unknown";
}

// The list size of 0 keeps every piece in the playlist instead of the last few. The playlist path
// is ffmpeg's output argument, so these arguments go after the inputs and the codec options.
std::vector<std::string> hlsArgs(const std::string& dir, const std::string& pieceName,
                                 const char* seconds = "1") {
  return {"-f", "hls", "-hls_time", seconds, "-hls_list_size", "0", "-hls_segment_filename",
          dir + "/" + pieceName, dir + "/index.m3u8"};
}

bool makeStream(HlsFixture kind, const std::string& dir) {
  std::vector<std::string> args;
  // The muxer can cut video at keyframes only. One every 25 frames at 25 frames a second, with
  // scene cuts off, gives pieces of exactly 1 s.
  const std::vector<std::string> h264 = {"-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt",
                                         "yuv420p", "-g", "25", "-keyint_min", "25",
                                         "-sc_threshold", "0"};
  switch (kind) {
    case HlsFixture::Ts12: {
      args = {"-f", "lavfi", "-i", "testsrc=size=160x120:rate=25:duration=12", "-f", "lavfi",
              "-i", "sine=frequency=440:duration=12:sample_rate=44100"};
      args.insert(args.end(), h264.begin(), h264.end());
      for (const char* a : {"-c:a", "aac", "-ac", "2", "-b:a", "64k"}) args.emplace_back(a);
      const auto tail = hlsArgs(dir, "seg%02d.ts");
      args.insert(args.end(), tail.begin(), tail.end());
      break;
    }
    case HlsFixture::Fmp4: {
      args = {"-f", "lavfi", "-i", "testsrc=size=160x120:rate=25:duration=4"};
      args.insert(args.end(), h264.begin(), h264.end());
      for (const char* a : {"-an", "-hls_segment_type", "fmp4", "-hls_fmp4_init_filename",
                            "init.mp4"}) {
        args.emplace_back(a);
      }
      const auto tail = hlsArgs(dir, "frag%02d.m4s");
      args.insert(args.end(), tail.begin(), tail.end());
      break;
    }
    case HlsFixture::AudioTs4: {
      args = {"-f", "lavfi", "-i", "sine=frequency=660:duration=4:sample_rate=44100", "-c:a",
              "aac", "-ac", "2", "-b:a", "64k"};
      const auto tail = hlsArgs(dir, "aud%02d.ts");
      args.insert(args.end(), tail.begin(), tail.end());
      break;
    }
    case HlsFixture::AudioTs60: {
      args = {"-f", "lavfi", "-i", "sine=frequency=330:duration=60:sample_rate=44100", "-c:a",
              "aac", "-ac", "2", "-b:a", "128k"};
      // 60 s in pieces of 10 s make 6 pieces.
      const auto tail = hlsArgs(dir, "aud%02d.ts", "10");
      args.insert(args.end(), tail.begin(), tail.end());
      break;
    }
    case HlsFixture::NoiseTs8: {
      // Noise that changes every frame does not compress: the bit rate
      // asked for is the size that comes out.
      args = {"-f", "lavfi", "-i", "color=c=gray:size=640x360:rate=25:duration=8", "-vf",
              "noise=alls=100:allf=t"};
      args.insert(args.end(), h264.begin(), h264.end());
      // 24 Mbit/s is 3,000,000 bytes a second, and so about that much for each piece of 1 s.
      for (const char* a : {"-b:v", "24M", "-maxrate", "24M", "-bufsize", "24M"}) {
        args.emplace_back(a);
      }
      const auto tail = hlsArgs(dir, "seg%02d.ts");
      args.insert(args.end(), tail.begin(), tail.end());
      break;
    }
  }
  return runFfmpeg(args) && fs::exists(dir + "/index.m3u8");
}

// Starts from AAC sound and no video choice; a case replaces one of the two, and a video still
// empty becomes H.264. Each piece thus differs from the ordinary ones in a single stream.
std::vector<std::string> foreignCodecs(ForeignPiece kind) {
  const std::vector<std::string> h264 = {"-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt",
                                         "yuv420p"};
  const std::vector<std::string> aac = {"-c:a", "aac", "-b:a", "64k"};
  std::vector<std::string> video, audio = aac;
  switch (kind) {
    case ForeignPiece::Mpeg2Video: video = {"-c:v", "mpeg2video"}; break;
    case ForeignPiece::HevcVideo:
      video = {"-c:v", "libx265", "-preset", "ultrafast", "-x265-params", "log-level=error",
               "-pix_fmt", "yuv420p"};
      break;
    case ForeignPiece::Vp9Video: video = {"-c:v", "libvpx-vp9", "-deadline", "realtime"}; break;
    case ForeignPiece::Mp3Audio: audio = {"-c:a", "libmp3lame", "-b:a", "64k"}; break;
    case ForeignPiece::Mp2Audio: audio = {"-c:a", "mp2", "-b:a", "64k"}; break;
    // Opus has no 44.1 kHz mode, and the sine source runs at that rate, so the sound is resampled
    // to 48 kHz.
    case ForeignPiece::OpusAudio: audio = {"-c:a", "libopus", "-b:a", "64k", "-ar", "48000"}; break;
  }
  if (video.empty()) video = h264;
  video.insert(video.end(), audio.begin(), audio.end());
  return video;
}

// Pairs each line that is not a tag with the duration of the last #EXTINF before it. A piece
// without any such tag before it makes std::stod throw on the empty text.
HlsStream readStream(const std::string& folder) {
  HlsStream s;
  s.folder = folder;
  s.playlist = readFile(folder + "/index.m3u8");
  std::istringstream in(s.playlist);
  std::string line, duration;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.rfind("#EXT-X-MAP:URI=\"", 0) == 0) {
      // 16 is the length of the tag up to and including the opening quote; the name runs to the
      // next quote.
      s.init = line.substr(16, line.find('"', 16) - 16);
    } else if (line.rfind("#EXTINF:", 0) == 0) {
      // "#EXTINF:1.000000," gives "1.000000": the text from position 8 up to the comma. It is kept
      // as text so that playlists repeat it unchanged.
      duration = line.substr(8, line.find(',') - 8);
    } else if (!line.empty() && line[0] != '#') {
      s.pieces.push_back({line, duration});
      s.seconds += std::stod(duration);
    }
  }
  if (s.pieces.empty()) throw std::runtime_error("HLS fixture without pieces: " + folder);
  return s;
}

// The target duration is the longest piece rounded up to whole seconds, at least 1: 1.000000 stays
// 1, 1.040000 becomes 2. Anything less than a thousandth over a whole second is dropped.
std::string header(const HlsStream& stream, long sequence) {
  int target = 1;
  for (const auto& p : stream.pieces) {
    target = std::max(target, static_cast<int>(std::stod(p.duration) + 0.999));
  }
  std::string text = "#EXTM3U\n#EXT-X-VERSION:7\n#EXT-X-TARGETDURATION:" +
                     std::to_string(target) + "\n#EXT-X-MEDIA-SEQUENCE:" +
                     std::to_string(sequence) + "\n";
  if (!stream.init.empty()) text += "#EXT-X-MAP:URI=\"" + stream.init + "\"\n";
  return text;
}

}  // namespace

HlsStream hlsFixture(HlsFixture kind) {
  const fs::path path = fs::path(FETCHORA_TEST_MEDIA_DIR) / folderName(kind);
  // The stream is made in the folder handed to the callback, but read from the final path
  // afterwards.
  madeOnce(path.string(), true, std::string("HLS fixture ") + folderName(kind),
           [kind](const std::string& tmp) { return makeStream(kind, tmp); });
  return readStream(path.string());
}

const char* foreignPieceName(ForeignPiece kind) {
  switch (kind) {
    case ForeignPiece::Mpeg2Video: return "mpeg2video";
    case ForeignPiece::HevcVideo: return "hevc";
    case ForeignPiece::Vp9Video: return "vp9";
    case ForeignPiece::Mp3Audio: return "mp3";
    case ForeignPiece::Mp2Audio: return "mp2";
    case ForeignPiece::OpusAudio: return "opus";
  }
  return "unknown";
}

std::string foreignPiece(ForeignPiece kind) {
  const bool matroska = kind == ForeignPiece::Vp9Video;
  const fs::path path = fs::path(FETCHORA_TEST_MEDIA_DIR) /
                        (std::string("piece-") + foreignPieceName(kind) + (matroska ? ".mkv" : ".ts"));
  return madeOnce(path.string(), false, std::string("foreign piece ") + foreignPieceName(kind),
                  [kind, matroska](const std::string& tmp) {
                    // Both inputs last 1 s. The codec options follow them, and the output path
                    // comes last, as ffmpeg's argument order demands.
                    std::vector<std::string> args = {
                        "-f", "lavfi", "-i", "testsrc=size=160x120:rate=25:duration=1", "-f",
                        "lavfi", "-i", "sine=frequency=440:duration=1:sample_rate=44100", "-ac",
                        "2"};
                    const auto codecs = foreignCodecs(kind);
                    args.insert(args.end(), codecs.begin(), codecs.end());
                    // The container is named outright, so it does not depend on how the temporary
                    // path ends.
                    for (const char* a : {"-f", matroska ? "matroska" : "mpegts"}) {
                      args.emplace_back(a);
                    }
                    args.push_back(tmp);
                    return runFfmpeg(args);
                  });
}

std::string vodPlaylist(const HlsStream& stream, const std::string& prefix, int count) {
  std::string text = header(stream, 0);
  // A negative count means all pieces, a count past the end is cut to the pieces there are, and 0
  // gives a playlist that ends without listing any.
  const size_t n = count < 0 ? stream.pieces.size() : static_cast<size_t>(count);
  for (size_t i = 0; i < n && i < stream.pieces.size(); ++i) {
    text += "#EXTINF:" + stream.pieces[i].duration + ",\n" + prefix + stream.pieces[i].name + "\n";
  }
  return text + "#EXT-X-ENDLIST\n";
}

void serveHls(HttpServer& server, const std::string& path, const HlsStream& stream) {
  for (const auto& p : stream.pieces) {
    server.serve(path + p.name, readFile(stream.folder + "/" + p.name), "video/mp2t");
  }
  if (!stream.init.empty()) {
    server.serve(path + stream.init, readFile(stream.folder + "/" + stream.init), "video/mp4");
  }
  server.serve(path + "index.m3u8", vodPlaylist(stream), "application/vnd.apple.mpegurl");
}

// Shared by the LivePlaylist and the handler. The mutex guards the clock and the hold; the other
// fields are set before the handler is registered and only read after that.
struct LivePlaylist::State {
  std::mutex mutex;
  std::chrono::steady_clock::time_point start;
  std::chrono::milliseconds interval{1000};
  int window = 3;
  int initial = 1;
  bool started = false;
  bool held = false;
  int heldAt = 0;
  HlsStream stream;

  // Only a request starts the clock; asking from the test before that answers the initial count.
  // Then one piece is added per full interval: starting with 3 at 1000 ms, 2.5 s later 5 are out.
  // The interval must not be zero, as it is the divisor.
  int count(bool request = false) {
    std::lock_guard<std::mutex> lock(mutex);
    if (!started) {
      if (!request) return std::min(initial, static_cast<int>(stream.pieces.size()));
      started = true;
      start = std::chrono::steady_clock::now();
    }
    const auto elapsed = std::chrono::steady_clock::now() - start;
    int n = initial + static_cast<int>(elapsed / interval);
    if (held) n = heldAt;
    return std::min(n, static_cast<int>(stream.pieces.size()));
  }
};

LivePlaylist::LivePlaylist(HttpServer& server, const std::string& path, const HlsStream& stream,
                           int window, int initial, std::chrono::milliseconds interval)
    : state_(std::make_shared<State>()) {
  state_->interval = interval;
  state_->window = window;
  state_->initial = initial;
  state_->stream = stream;
  serveHls(server, path, stream);
  // The handler keeps its own reference, so requests still work after the LivePlaylist object is
  // gone.
  auto state = state_;
  server.handle(path + "live.m3u8", [state](const RequestRecord&) {
    const int n = state->count(true);
    // With 5 pieces out and a window of 3, first is 2: the media sequence is 2 and pieces 2, 3 and
    // 4 are listed. While fewer than the window are out, it stays 0.
    const int first = std::max(0, n - state->window);
    std::string text = header(state->stream, first);
    for (int i = first; i < n; ++i) {
      const auto& p = state->stream.pieces[static_cast<size_t>(i)];
      text += "#EXTINF:" + p.duration + ",\n" + p.name + "\n";
    }
    bool heldNow;
    {
      // count() has released the mutex by now, so the flag needs a lock of its own. A held stream
      // gets no end tag, even with every piece out.
      std::lock_guard<std::mutex> lock(state->mutex);
      heldNow = state->held;
    }
    if (!heldNow && n == static_cast<int>(state->stream.pieces.size())) text += "#EXT-X-ENDLIST\n";
    Reply reply;
    reply.body = text;
    reply.contentType = "application/vnd.apple.mpegurl";
    return reply;
  });
}

int LivePlaylist::published() const { return state_->count(); }

void LivePlaylist::hold() {
  // count() locks the same non-recursive mutex, so it has to run before the lock below. Held
  // before the first request, the list stays at the initial count.
  const int n = state_->count();
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->held = true;
  state_->heldAt = n;
}

}  // namespace testkit
