#pragma once
// Owning holders for the FFmpeg objects the media jobs use. Each one frees
// its object with the matching FFmpeg call, so every early return of a job
// releases what it had opened.
#include <memory>
#include <string>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavformat/avio.h>
#include <libavutil/audio_fifo.h>
#include <libavutil/frame.h>
#include <libswresample/swresample.h>
}

namespace media {

struct InputContextDeleter {
  void operator()(AVFormatContext* ctx) const { avformat_close_input(&ctx); }
};
struct CodecContextDeleter {
  void operator()(AVCodecContext* ctx) const { avcodec_free_context(&ctx); }
};
struct SwrContextDeleter {
  void operator()(SwrContext* ctx) const { swr_free(&ctx); }
};
struct AudioFifoDeleter {
  void operator()(AVAudioFifo* fifo) const { av_audio_fifo_free(fifo); }
};
struct PacketDeleter {
  void operator()(AVPacket* pkt) const { av_packet_free(&pkt); }
};
struct FrameDeleter {
  void operator()(AVFrame* frame) const { av_frame_free(&frame); }
};

// Closes the output's file (when the muxer opened one) and frees the context.
// Returns the result of closing the file: buffered bytes are written there,
// so a failure means the file on disk is incomplete.
inline int closeOutputContext(AVFormatContext* ctx) {
  if (ctx == nullptr) return 0;
  int ret = 0;
  if (ctx->pb != nullptr && ctx->oformat != nullptr && !(ctx->oformat->flags & AVFMT_NOFILE)) {
    ret = avio_closep(&ctx->pb);
  }
  avformat_free_context(ctx);
  return ret;
}

struct OutputContextDeleter {
  void operator()(AVFormatContext* ctx) const { closeOutputContext(ctx); }
};

using InputContextPtr = std::unique_ptr<AVFormatContext, InputContextDeleter>;
using OutputContextPtr = std::unique_ptr<AVFormatContext, OutputContextDeleter>;
using CodecContextPtr = std::unique_ptr<AVCodecContext, CodecContextDeleter>;
using SwrContextPtr = std::unique_ptr<SwrContext, SwrContextDeleter>;
using AudioFifoPtr = std::unique_ptr<AVAudioFifo, AudioFifoDeleter>;
using PacketPtr = std::unique_ptr<AVPacket, PacketDeleter>;
using FramePtr = std::unique_ptr<AVFrame, FrameDeleter>;

// Releases an output and reports whether its file was closed cleanly.
inline int closeOutput(OutputContextPtr& out) { return closeOutputContext(out.release()); }

// Opens a file for reading (no stream information yet); null on failure,
// with the FFmpeg code in `result`.
inline InputContextPtr openInputFile(const std::string& path, int& result) {
  AVFormatContext* raw = nullptr;
  result = avformat_open_input(&raw, path.c_str(), nullptr, nullptr);
  return InputContextPtr(result < 0 ? nullptr : raw);
}

}  // namespace media
