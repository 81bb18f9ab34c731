#pragma once
// The record of one audio conversion: paths, sizes and counters that outlive
// a paused run, and the FFmpeg state of the run in progress.
#include <cstdint>
#include <string>
#include <vector>

#include "media/av_holders.h"

class ConvertInfo {
 public:
  int id = 0;
  int frameSize = 0;
  int64_t inputSize = 0;
  int64_t bytesRead = 0;
  std::string inputPath;
  std::string outputPath;
  media::InputContextPtr inputContainer;
  media::OutputContextPtr outputContainer;
  media::CodecContextPtr decoder;
  media::CodecContextPtr encoder;
  media::SwrContextPtr resampler;
  media::AudioFifoPtr sampleFifo;
  int sampleFormat = -1;
  int channels = 0;
  bool endOfInput = false;
  int audioStream = -1;
  bool mp3 = true;

  // Input layout the resampler was set up for; a decoded frame that differs
  // needs a new resampler.
  AVChannelLayout resamplerInLayout{};
  int resamplerInFormat = -1;
  int resamplerInRate = 0;
  // Reused per packet and per decoded frame.
  media::PacketPtr packet;
  media::FramePtr decoded;
  // Reused buffer for one resampled block.
  std::vector<uint8_t> sampleBuffer;
  std::vector<uint8_t*> samplePlanes;

  ConvertInfo() = default;
  ~ConvertInfo() { closeAll(); }
  ConvertInfo(const ConvertInfo&) = delete;
  ConvertInfo& operator=(const ConvertInfo&) = delete;

  // Frees the FFmpeg state of a run (the output without its trailer).
  void closeAll() {
    packet.reset();
    decoded.reset();
    sampleFifo.reset();
    resampler.reset();
    decoder.reset();
    inputContainer.reset();
    encoder.reset();
    outputContainer.reset();
    av_channel_layout_uninit(&resamplerInLayout);
    resamplerInFormat = -1;
    resamplerInRate = 0;
  }
};
