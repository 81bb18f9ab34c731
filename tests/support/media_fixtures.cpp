/*
 * Makes small media files by running the ffmpeg program, keeps them in a cache folder, and
 * inspects or decodes media through libavformat and libavcodec. mediaFixture() picks a file name
 * and has madeOnce() build the file under a temporary name, so a finished path appears only by
 * rename and later calls reuse it. probeMedia() and decodeFailures() share one read path:
 * openMediaInput() yields an owning handle and forEachPacket() feeds a callback one packet at a
 * time. A failed ffmpeg run comes back as false, which madeOnce() turns into an exception.
 */
#include "support/media_fixtures.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <system_error>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include "helper/string_helpers.h"
#include "support/temp_dir.h"

// POSIX leaves this declaration to the program; runFfmpeg() passes it on, so the child gets this
// process's environment.
extern char** environ;

#ifndef FETCHORA_TEST_MEDIA_DIR
#error "FETCHORA_TEST_MEDIA_DIR must name the fixture cache folder"
#endif

namespace testkit {
namespace {

namespace fs = std::filesystem;

// Builds a lavfi source description: sine(4, 22050, 880) gives
// "sine=frequency=880:duration=4:sample_rate=22050".
std::string sine(int seconds, int rate, int frequency = 440) {
  return "sine=frequency=" + std::to_string(frequency) + ":duration=" + std::to_string(seconds) +
         ":sample_rate=" + std::to_string(rate);
}

// 4 seconds at 25 frames per second, so 100 frames.
const std::string kTestVideo = "testsrc=size=160x120:rate=25:duration=4";

// AAC remuxed from ADTS gets the 2-byte AudioSpecificConfig of the ADTS
// header; FFmpeg's encoder writing MP4 directly gives a 5-byte one.
bool makeAacFromAdts(const std::string& out, int seconds) {
  const std::string adts = out + ".adts";
  // The second run copies the packets without encoding again, and is skipped when the first fails.
  const bool ok = runFfmpeg({"-f", "lavfi", "-i", sine(seconds, 44100), "-ac", "2", "-c:a", "aac",
                             "-b:a", "128k", "-f", "adts", adts}) &&
                  runFfmpeg({"-i", adts, "-c", "copy", "-f", "mp4", out});
  // Goes on success and failure alike: madeOnce() knows only the name in out and would leave this
  // side file in the cache folder.
  std::error_code ec;
  fs::remove(adts, ec);
  return ok;
}

// Every ffmpeg recipe names its container with -f, since out is madeOnce()'s temporary name ending
// in ".tmp", from which ffmpeg could not tell the format.
bool makeFixture(MediaFixture kind, const std::string& out) {
  switch (kind) {
    case MediaFixture::AacM4a5:
      return runFfmpeg({"-f", "lavfi", "-i", sine(4, 44100), "-ac", "2", "-c:a", "aac", "-b:a",
                        "128k", "-f", "mp4", out});
    case MediaFixture::AacM4a2:
      return makeAacFromAdts(out, 4);
    case MediaFixture::AacM4a2Short:
      return makeAacFromAdts(out, 2);
    case MediaFixture::AacMono:
      return runFfmpeg({"-f", "lavfi", "-i", sine(4, 22050), "-ac", "1", "-c:a", "aac", "-b:a",
                        "64k", "-f", "mp4", out});
    case MediaFixture::OpusWebm:
      return runFfmpeg({"-f", "lavfi", "-i", sine(4, 48000), "-ac", "2", "-c:a", "libopus", "-b:a",
                        "96k", "-f", "webm", out});
    case MediaFixture::Mp3:
      return runFfmpeg({"-f", "lavfi", "-i", sine(4, 44100), "-ac", "2", "-c:a", "libmp3lame",
                        "-b:a", "128k", "-f", "mp3", out});
    case MediaFixture::H264Mp4:
    case MediaFixture::H264Avi:
      return runFfmpeg({"-f", "lavfi", "-i", kTestVideo, "-c:v", "libx264", "-preset", "ultrafast",
                        "-pix_fmt", "yuv420p", "-f", kind == MediaFixture::H264Mp4 ? "mp4" : "avi",
                        out});
    // Input 0 is the picture, 1 a 440 Hz tone at 44100, 2 an 880 Hz tone at 22050. The maps keep
    // that order, so the first audio stream is stereo and the second mono.
    case MediaFixture::TwoAudio:
      return runFfmpeg({"-f", "lavfi", "-i", kTestVideo, "-f", "lavfi", "-i", sine(4, 44100),
                        "-f", "lavfi", "-i", sine(4, 22050, 880), "-map", "0:v", "-map", "1:a",
                        "-map", "2:a", "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt",
                        "yuv420p", "-c:a", "aac", "-ac:a:0", "2", "-ac:a:1", "1", "-f", "mp4",
                        out});
    case MediaFixture::Empty:
      writeFile(out, "");
      return true;
    case MediaFixture::Text:
      writeFile(out, "This is not a media file.\nJust a few lines of text.\n");
      return true;
  }
  // Reached only by a value without a case; madeOnce() then throws.
  return false;
}

// The name is also the cache key: two kinds with one name would share whichever file was made
// first.
const char* fixtureName(MediaFixture kind) {
  switch (kind) {
    case MediaFixture::AacM4a5: return "aac5.m4a";
    case MediaFixture::AacM4a2: return "aac2.m4a";
    case MediaFixture::AacM4a2Short: return "aac2-short.m4a";
    case MediaFixture::AacMono: return "aac-mono.m4a";
    case MediaFixture::OpusWebm: return "opus.webm";
    case MediaFixture::Mp3: return "audio.mp3";
    case MediaFixture::H264Mp4: return "video.mp4";
    case MediaFixture::H264Avi: return "video.avi";
    case MediaFixture::TwoAudio: return "two-audio.mp4";
    case MediaFixture::Empty: return "empty.m4a";
    case MediaFixture::Text: return "notes.txt";
  }
  return "unknown";
}

std::string typeName(AVMediaType type) {
  const char* name = av_get_media_type_string(type);
  return name != nullptr ? name : "unknown";
}

}  // namespace

// True only when ffmpeg ran and exited with 0; a child killed by a signal counts as failure.
bool runFfmpeg(const std::vector<std::string>& args) {
  // The first entry is argv[0]. -nostdin keeps ffmpeg off the test's input, and -y overwrites an
  // existing output without asking.
  std::vector<std::string> all = {"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-y"};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // argv points into the strings of all, which must not grow or change until the spawn is done.
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, "ffmpeg", nullptr, nullptr, argv.data(), environ) != 0) return false;
  int status = 0;
  // A signal can interrupt the wait; trying again keeps the child from being left unreaped.
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return false;
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Returns path, calling make only when nothing is there yet. The mutex orders threads; between
// processes, the pid in the temporary name keeps their work apart and the rename settles who is
// first.
std::string madeOnce(const std::string& path, bool folder, const std::string& what,
                     const std::function<bool(const std::string& tmp)>& make) {
  // Threads of one process share the temporary name.
  static std::recursive_mutex lock;
  // Recursive, so make may itself call madeOnce() on the same thread for something it builds on.
  std::lock_guard<std::recursive_mutex> guard(lock);
  // Existence is the only test: after a recipe changes, the old file is served until it is removed
  // from the cache.
  if (fs::exists(path)) return path;
  fs::create_directories(fs::path(path).parent_path());
  const std::string tmp = path + "." + std::to_string(::getpid()) + ".tmp";
  // For a folder, make finds tmp already created; for a file, it gets just the name.
  if (folder) fs::create_directories(tmp);
  std::error_code ec;
  if (!make(tmp)) {
    fs::remove_all(tmp, ec);
    throw std::runtime_error("cannot make " + what);
  }
  // A file replaces whatever is there; a folder cannot replace another
  // process's finished one, and that one serves as well.
  fs::rename(tmp, path, ec);
  // A separate error code keeps the rename's own error for the exception. With path present, the
  // failed rename is no failure for the caller.
  if (ec) {
    std::error_code ignored;
    fs::remove_all(tmp, ignored);
    if (!fs::exists(path)) throw fs::filesystem_error("cannot move " + what + " into place", ec);
  }
  return path;
}

std::string mediaFixture(MediaFixture kind) {
  const fs::path path = fs::path(FETCHORA_TEST_MEDIA_DIR) / fixtureName(kind);
  return madeOnce(path.string(), false, std::string("media fixture ") + fixtureName(kind),
                  [kind](const std::string& tmp) { return makeFixture(kind, tmp); });
}

// Gives the test a copy of its own to alter, leaving the cached file as it was.
std::string copyMediaFixture(MediaFixture kind, const std::string& path) {
  fs::copy_file(mediaFixture(kind), path, fs::copy_options::overwrite_existing);
  return path;
}

// The pointer leads into streams, so it lasts only as long as the probe and that vector stay
// unchanged.
const StreamProbe* MediaProbe::first(const std::string& type) const {
  for (const auto& s : streams) {
    if (s.type == type) return &s;
  }
  return nullptr;
}

int MediaProbe::count(const std::string& type) const {
  return static_cast<int>(std::count_if(streams.begin(), streams.end(),
                                        [&](const StreamProbe& s) { return s.type == type; }));
}

void MediaInputCloser::operator()(AVFormatContext* ctx) const { avformat_close_input(&ctx); }

// A failed open frees the context itself. After a successful one MediaInput owns it, so the early
// return below closes it too.
MediaInput openMediaInput(const std::string& path) {
  AVFormatContext* raw = nullptr;
  if (avformat_open_input(&raw, path.c_str(), nullptr, nullptr) < 0) return nullptr;
  MediaInput input(raw);
  if (avformat_find_stream_info(input.get(), nullptr) < 0) return nullptr;
  return input;
}

// One packet is reused for the whole loop: each must copy whatever it wants to keep. Reading stops
// at the first negative result.
void forEachPacket(AVFormatContext* input, const std::function<void(const AVPacket&)>& each) {
  std::unique_ptr<AVPacket, void (*)(AVPacket*)> pkt(av_packet_alloc(),
                                                     [](AVPacket* p) { av_packet_free(&p); });
  while (av_read_frame(input, pkt.get()) >= 0) {
    each(*pkt);
    av_packet_unref(pkt.get());
  }
}

// Hashes the payload alone, without timestamps, so packets copied unchanged into another container
// can be matched.
std::string packetMd5(const AVPacket& packet) {
  return common::helper::md5Hex(std::string(reinterpret_cast<const char*>(packet.data),
                                             static_cast<std::size_t>(packet.size)));
}

MediaProbe probeMedia(const std::string& path) {
  MediaProbe probe;
  const MediaInput ctx = openMediaInput(path);
  if (!ctx) return probe;
  probe.opened = true;
  probe.format = ctx->iformat->name;
  // Container duration counts in microseconds: 4000000 becomes 4.0. An unknown one is negative and
  // becomes 0.
  probe.duration = ctx->duration > 0 ? static_cast<double>(ctx->duration) / AV_TIME_BASE : 0;
  probe.bitRate = ctx->bit_rate;
  // Passing the previous entry back in moves the search on; null ends it.
  for (const AVDictionaryEntry* tag = nullptr; (tag = av_dict_get(ctx->metadata, "", tag, AV_DICT_IGNORE_SUFFIX));)
    probe.tags[tag->key] = tag->value;
  // Per stream, the earliest start and latest end seen; AV_NOPTS_VALUE means no timestamp yet.
  std::vector<int64_t> firstTs(ctx->nb_streams, AV_NOPTS_VALUE);
  std::vector<int64_t> endTs(ctx->nb_streams, AV_NOPTS_VALUE);
  for (unsigned i = 0; i < ctx->nb_streams; ++i) {
    const AVCodecParameters* par = ctx->streams[i]->codecpar;
    StreamProbe s;
    s.type = typeName(par->codec_type);
    s.codec = avcodec_get_name(par->codec_id);
    s.channels = par->ch_layout.nb_channels;
    s.sampleRate = par->sample_rate;
    s.bitRate = par->bit_rate;
    s.extradataSize = par->extradata_size;
    probe.streams.push_back(std::move(s));
  }
  forEachPacket(ctx.get(), [&](const AVPacket& pkt) {
    const int i = pkt.stream_index;
    probe.streams[i].packetHashes.push_back(packetMd5(pkt));
    const int64_t ts = pkt.pts != AV_NOPTS_VALUE ? pkt.pts : pkt.dts;
    if (ts != AV_NOPTS_VALUE) {
      // Minimum and maximum rather than first and last, because packets come in decoding order and
      // B-frames put their pts out of sequence.
      if (firstTs[i] == AV_NOPTS_VALUE || ts < firstTs[i]) firstTs[i] = ts;
      const int64_t end = ts + std::max<int64_t>(pkt.duration, 0);
      if (endTs[i] == AV_NOPTS_VALUE || end > endTs[i]) endTs[i] = end;
    }
  });
  for (unsigned i = 0; i < ctx->nb_streams; ++i) {
    if (firstTs[i] == AV_NOPTS_VALUE) continue;
    // Ticks times the time base give seconds: 0 to 176400 at 1/44100 is 4.0.
    probe.streams[i].duration =
        static_cast<double>(endTs[i] - firstTs[i]) * av_q2d(ctx->streams[i]->time_base);
  }
  return probe;
}

// Returns -1 when the file cannot be opened or a decoder cannot be set up, otherwise the number of
// errors met, 0 for a file that decodes without any.
int decodeFailures(const std::string& path) {
  const MediaInput ctx = openMediaInput(path);
  if (!ctx) return -1;
  struct CodecCloser {
    void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
  };
  std::vector<std::unique_ptr<AVCodecContext, CodecCloser>> decoders(ctx->nb_streams);
  for (unsigned i = 0; i < ctx->nb_streams; ++i) {
    const AVCodecParameters* par = ctx->streams[i]->codecpar;
    // Other streams keep a null decoder, which both loops below skip.
    if (par->codec_type != AVMEDIA_TYPE_AUDIO && par->codec_type != AVMEDIA_TYPE_VIDEO) continue;
    const AVCodec* codec = avcodec_find_decoder(par->codec_id);
    if (!codec) return -1;
    decoders[i].reset(avcodec_alloc_context3(codec));
    if (!decoders[i] || avcodec_parameters_to_context(decoders[i].get(), par) < 0) return -1;
    // Damage the decoder would conceal counts as a failure.
    decoders[i]->err_recognition = AV_EF_EXPLODE | AV_EF_CRCCHECK | AV_EF_BITSTREAM;
    if (avcodec_open2(decoders[i].get(), codec, nullptr) < 0) return -1;
  }
  std::unique_ptr<AVFrame, void (*)(AVFrame*)> frame(av_frame_alloc(),
                                                     [](AVFrame* f) { av_frame_free(&f); });
  int failures = 0;
  // Takes out every frame that is ready. EAGAIN means the decoder wants more input and EOF that it
  // is flushed; neither is a failure. A frame that decodes but is flagged as damaged counts as
  // well.
  auto drain = [&](AVCodecContext* dec) {
    for (;;) {
      const int r = avcodec_receive_frame(dec, frame.get());
      if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return;
      if (r < 0) {
        ++failures;
        return;
      }
      if (frame->decode_error_flags != 0 || (frame->flags & AV_FRAME_FLAG_CORRUPT)) ++failures;
      av_frame_unref(frame.get());
    }
  };
  forEachPacket(ctx.get(), [&](const AVPacket& pkt) {
    AVCodecContext* dec = decoders[pkt.stream_index].get();
    if (!dec) return;
    // Draining after each packet leaves the decoder ready for the next one. One bad packet can
    // count twice, once here and once in drain.
    if (avcodec_send_packet(dec, &pkt) < 0) ++failures;
    drain(dec);
  });
  for (auto& dec : decoders) {
    if (!dec) continue;
    // A null packet starts the flush: frames held back for reordering or delay come out only now,
    // and their errors belong in the count.
    avcodec_send_packet(dec.get(), nullptr);
    drain(dec.get());
  }
  return failures;
}

}  // namespace testkit
