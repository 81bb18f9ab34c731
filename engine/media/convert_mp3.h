#pragma once
// Converts the first audio stream of a media file to MP3 (or AAC in ADTS)
// at 2 channels: demux, decode, resample, collect whole encoder frames in a
// FIFO, encode, write. A stand-alone conversion writes the input path with
// ".mp3" (or ".aac") appended; the other modes write a working file of their
// own beside the input ("<input>.conv-XXXXXX.mp3"), so that no file of that
// name is ever replaced.
//
// Report modes (MediaReportMode):
//  - post-processing (default): on success the output replaces the input
//    with one rename; the download task that runs the job reads lastResult()
//    and makes the download's only completion or failure report.
//  - standalone: ConvertVideoToMp3Callback(id, output) on success,
//    ConvertVideoToMp3Callback(id, "") on failure; the input stays.
//  - embedded (inside CombineVideo): no result report, no rename.
// Every mode reports ConvertProgressCallback(id, 1, percent), and
// DownloadOperateStateCallback(id, 2) when it stops on its pause flag.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "media/base_media.h"
#include "media/convert_info.h"
#include "media/progress_gate.h"

class ConvertMp3 : public BaseMedia {
 public:
  ConvertMp3(const std::string& inputPath, int id, int bitRateChoice);
  ~ConvertMp3() override;

  void cancel() override;
  void run() override;

  // The whole conversion of `inputPath`, reporting under `id`.
  void convert(const std::string& inputPath, int id);

  // Set before the job runs.
  void setMp3(bool mp3) { mp3_ = mp3; }
  // false: an MP3 source, or an AAC source whose extradata is longer than 4
  // bytes, is refused (no output) and the caller uses the source as it is.
  void setAnyCodec(bool anyCodec) { anyCodec_ = anyCodec; }
  void setReportMode(int mode) { reportMode_ = mode; }
  int reportMode() const { return reportMode_; }

  // 192 and 320 are taken as such, anything else is 128 kbit/s.
  static int64_t bitRateFor(int bitRateChoice);
  // The file a stand-alone conversion of `inputPath` writes.
  static std::string outputPathFor(const std::string& inputPath, bool mp3);
  // The file the last run wrote (or was to write); empty before a run.
  std::string outputPath() const;

 private:
  bool prepare(ConvertInfo& info);
  bool fillFifo(ConvertInfo& info);
  bool receiveDecodedFrames(ConvertInfo& info, AVFrame* frame);
  bool resampleIntoFifo(ConvertInfo& info, const AVFrame* frame);
  bool setUpResampler(ConvertInfo& info, const AVFrame& frame);
  bool flushResampler(ConvertInfo& info);
  bool convertIntoFifo(ConvertInfo& info, const uint8_t** in, int inSamples);
  bool encodeFromFifo(ConvertInfo& info);
  bool encodeFrame(ConvertInfo& info, AVFrame* frame);
  bool finishOutput(ConvertInfo& info);
  void fail(ConvertInfo& info);
  // The output of this run: the stand-alone name, or a working file made
  // beside the input (empty when none can be made).
  std::string makeOutputPath(const std::string& inputPath);

  bool mp3_ = true;
  std::atomic<bool> cancel_{false};
  int64_t samplesWritten_ = 0;
  int packetsWritten_ = 0;
  ProgressGate progress_;
  std::string inputPath_;
  int bitRateChoice_;
  bool anyCodec_ = true;
  std::shared_ptr<ConvertInfo> info_;
  int reportMode_ = kReportPostProcessing;
};
