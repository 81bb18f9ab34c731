// Runs the media tools the way the engine does and prints wall time and
// figures, for run.sh to set beside the ffmpeg and lame commands.
//   media_tools_bench merge <list> <output>       pieces named in <list>, one per line
//   media_tools_bench lame <pcm> <target> <rate> <channels>
//                                                 encodes the PCM in 64 KiB blocks
//   media_tools_bench stamps <file>               time-stamp figures of a merged file
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include <libavformat/avformat.h>
}

#include "media/lame_obj_manage.h"
#include "media/merge_videos.h"
#include "report/fun_callback.h"

namespace {

// Drives the merge and MP3 classes directly and measures the result. The merge and lame modes time
// the work from before the object is obtained until it has finished, whereas stamps takes no time
// at all: it demuxes a file with FFmpeg and prints timing gaps and audio/video offsets, so it can
// be run on what merge wrote. The lame mode also relies on a callback, which sets lameEnded when
// the encoder reports its end.
int usage() {
  std::fprintf(stderr,
               "usage: media_tools_bench merge <list> <output> | lame <pcm> <target> <rate> "
               "<channels> | stamps <file>\n");
  return 2;
}

double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

int merge(const std::string& list, const std::string& output) {
  std::vector<std::string> pieces;
  std::ifstream in(list);
  for (std::string line; std::getline(in, line);) {
    // Blank lines, such as one at the end of the list, are not taken as pieces.
    if (!line.empty()) pieces.push_back(line);
  }
  // The merge prints FFmpeg's output description; keep the figures readable.
  av_log_set_level(AV_LOG_ERROR);
  const auto start = std::chrono::steady_clock::now();
  MergeVideos job(-1, output, kMergeRenameOnFinish | kMergeKeepVideoPath);
  int merged = 0;
  // A piece that fails is only left out of the count; the remaining ones are still appended.
  for (const auto& piece : pieces) merged += job.appendFile(piece) ? 1 : 0;
  const bool hadData = job.hasMergedData();
  const bool finished = job.finish(false);
  const double seconds = secondsSince(start);
  // The printed result asks for more than the return value does: with 9 of 10 pieces merged it
  // says failed, while the function still returns 0 if there was data and the finish succeeded.
  std::printf("seconds=%.3f pieces=%d merged=%d result=%s\n", seconds,
              static_cast<int>(pieces.size()), merged,
              hadData && finished && merged == static_cast<int>(pieces.size()) ? "ok" : "failed");
  return hadData && finished ? 0 : 1;
}

// Atomic so that the callback may set it from another thread while lame polls it. It is never
// cleared, which suits one encode per process.
std::atomic<bool> lameEnded{false};
void onLameProgress(int /*handle*/, int percent) {
  if (percent == -1) lameEnded.store(true);
}

int lame(const std::string& pcmPath, const std::string& target, int rate, int channels) {
  std::ifstream in(pcmPath, std::ios::binary);
  if (!in) return 1;
  // Registered before the coder begins, because the wait further down ends only through this
  // callback.
  FunCallback::instance()->setMp3ConvertProgress(&onLameProgress);
  constexpr int kBlock = 64 * 1024;
  std::vector<char> block(kBlock);
  const auto start = std::chrono::steady_clock::now();
  auto manage = LameObjManage::instance();
  const int handle = 1;
  manage->beginLameMp3Coder(handle, target.c_str(), rate, channels, 0, 0);
  int64_t position = 0;
  while (in) {
    in.read(block.data(), kBlock);
    // The last read usually comes up short and puts the stream in a failed state, yet gcount still
    // tells how much arrived. A 150000-byte file gives blocks of 65536, 65536 and 18928; one of
    // exactly 131072 bytes gives a third read of 0, which breaks out.
    const auto got = in.gcount();
    if (got <= 0) break;
    position += got;
    // The position already includes this block, so the first full block is passed with 65536.
    manage->encodeMp3FromPcmdata(handle, block.data(), static_cast<int>(got),
                                 static_cast<int>(position));
  }
  // The close is followed by a wait for the -1 report, so the measured time includes whatever the
  // encoder still has to finish. The manager is stopped only after the clock has been read.
  manage->closeLameMp3Coder(handle);
  while (!lameEnded.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const double seconds = secondsSince(start);
  manage->stop();
  std::printf("seconds=%.3f result=ok\n", seconds);
  return 0;
}

// Per stream: the largest gap or overlap between one packet's end and the
// next packet's start (decoding order), and where each stream starts and
// ends in presentation time.
int stamps(const std::string& path) {
  AVFormatContext* raw = nullptr;
  if (avformat_open_input(&raw, path.c_str(), nullptr, nullptr) < 0) return 1;
  // Owns the context from here on, so every later return closes the input. A failed open needs no
  // clean-up, as FFmpeg frees the context itself.
  std::unique_ptr<AVFormatContext, void (*)(AVFormatContext*)> ctx(
      raw, [](AVFormatContext* c) { avformat_close_input(&c); });
  if (avformat_find_stream_info(ctx.get(), nullptr) < 0) return 1;
  // Values are in the stream's own time base, and AV_NOPTS_VALUE means nothing has been seen yet.
  struct Track {
    int64_t lastEnd = AV_NOPTS_VALUE;
    int64_t worst = 0;
    int64_t firstPts = AV_NOPTS_VALUE;
    int64_t endPts = AV_NOPTS_VALUE;
  };
  std::vector<Track> tracks(ctx->nb_streams);
  AVPacket* pkt = av_packet_alloc();
  while (av_read_frame(ctx.get(), pkt) >= 0) {
    Track& t = tracks[pkt->stream_index];
    if (pkt->dts != AV_NOPTS_VALUE) {
      if (t.lastEnd != AV_NOPTS_VALUE) {
        // Positive is a hole and negative an overlap: after a packet at 0 lasting 1024, one at
        // 1100 gives 76 and one at 1000 gives -24. The largest magnitude is kept with its sign.
        const int64_t gap = pkt->dts - t.lastEnd;
        if (std::llabs(gap) > std::llabs(t.worst)) t.worst = gap;
      }
      t.lastEnd = pkt->dts + pkt->duration;
    }
    if (pkt->pts != AV_NOPTS_VALUE) {
      // Packets arrive in decoding order, where presentation times can jump back and forth, so the
      // minimum and maximum are tracked instead of the first and last.
      if (t.firstPts == AV_NOPTS_VALUE || pkt->pts < t.firstPts) t.firstPts = pkt->pts;
      const int64_t end = pkt->pts + pkt->duration;
      if (t.endPts == AV_NOPTS_VALUE || end > t.endPts) t.endPts = end;
    }
    // Each packet's data must be released before the next read fills the same structure, or it
    // would leak.
    av_packet_unref(pkt);
  }
  av_packet_free(&pkt);
  // Indexed by media type, so a later stream of the same type replaces an earlier one, and a type
  // that is absent stays at 0.
  double start[AVMEDIA_TYPE_NB] = {};
  double end[AVMEDIA_TYPE_NB] = {};
  for (unsigned i = 0; i < ctx->nb_streams; ++i) {
    const AVStream* s = ctx->streams[i];
    const double tb = av_q2d(s->time_base);
    const AVMediaType type = s->codecpar->codec_type;
    if (type != AVMEDIA_TYPE_VIDEO && type != AVMEDIA_TYPE_AUDIO) continue;
    const char* name = type == AVMEDIA_TYPE_VIDEO ? "video" : "audio";
    // The demuxer's start time includes the container's edit list.
    const double first = s->start_time != AV_NOPTS_VALUE ? s->start_time * tb : tracks[i].firstPts * tb;
    start[type] = first;
    // The presentation span is moved to begin at the reported start. With a 1/90000 time base,
    // timestamps from 3600 to 903600 and a start of 0, the end is 10.04 - 0.04 + 0 = 10 s.
    end[type] = tracks[i].endPts * tb - tracks[i].firstPts * tb + first;
    std::printf("%s_worst_gap_ms=%.3f %s_start=%.6f %s_end=%.6f\n", name,
                tracks[i].worst * tb * 1000.0, name, first, name, end[type]);
  }
  // Positive offsets mean audio starts or ends after video: audio at 0.021 s against video at 0
  // prints 21.000.
  std::printf("av_start_offset_ms=%.3f av_end_offset_ms=%.3f\n",
              (start[AVMEDIA_TYPE_AUDIO] - start[AVMEDIA_TYPE_VIDEO]) * 1000.0,
              (end[AVMEDIA_TYPE_AUDIO] - end[AVMEDIA_TYPE_VIDEO]) * 1000.0);
  return 0;
}

}  // namespace

// Each mode needs its exact argument count; anything else prints the usage and returns 2.
int main(int argc, char** argv) {
  if (argc < 3) return usage();
  const std::string mode = argv[1];
  if (mode == "merge" && argc == 4) return merge(argv[2], argv[3]);
  if (mode == "lame" && argc == 6) return lame(argv[2], argv[3], std::atoi(argv[4]), std::atoi(argv[5]));
  if (mode == "stamps" && argc == 3) return stamps(argv[2]);
  return usage();
}
