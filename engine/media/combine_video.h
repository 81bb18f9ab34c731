#pragma once
// Joins a video-only file and an audio-only file, as video sites deliver
// them, into one MP4 without re-encoding the video. The audio first goes
// through an embedded AAC conversion unless it is MP3 or AAC with a long
// extradata (then it is copied as it is). Packets of the first video stream
// and the first audio stream are interleaved by time stamp into a working
// file beside the video (a fresh name that no existing file has), which then
// replaces the video file with one rename; the audio inputs are removed only
// once the output is complete. One file given as both inputs is refused.
// Given an output path of its own, the job builds a new file there instead:
// the working file lies beside that path and takes its name only once it is
// whole and on the disk, and the video input stays for its owner.
//
// Reports: ConvertProgressCallback(id, 1, percent) from the conversion,
// ConvertProgressCallback(id, 2, percent) from the join,
// DownloadOperateStateCallback(id, 2) when it stops on its pause flag. In
// standalone mode it also reports its result: DownloadDoneCallback(id, -1)
// on success, DownloadBeginCallback(id, kPostProcessingFailed, 0) on
// failure. In post-processing mode (the default) the download task that runs
// it reads lastResult() and reports for the download.
#include <atomic>
#include <memory>
#include <string>

#include "media/base_media.h"
#include "media/combine_info.h"
#include "media/convert_mp3.h"
#include "media/progress_gate.h"

class CombineVideo : public BaseMedia {
 public:
  CombineVideo(const std::string& videoPath, const std::string& audioPath, int id);
  ~CombineVideo() override;

  void cancel() override;
  void run() override;

  // Converts the audio when needed, opens the inputs and writes the output's
  // header. False when something could not be opened (the record is dropped).
  bool open();
  void join();

  void setReportMode(int mode) { reportMode_ = mode; }
  int reportMode() const { return reportMode_; }
  // Set before the job runs.
  void setOutputPath(const std::string& path) { outputPath_ = path; }

 private:
  bool openFailed(const std::string& message);
  bool openInput(const std::string& path, media::InputContextPtr& input, const char* openMessage,
                 const char* infoMessage);
  bool addOutputStream(AVFormatContext* input, AVMediaType type, int& inIndex, int& outIndex);
  bool readPacket(AVFormatContext* input, int streamIndex, AVPacket* pkt, int64_t& timeStamp);
  bool writePacket(AVFormatContext* input, int inIndex, int outIndex, AVPacket* pkt);
  void fail();
  // Sets the failed result and reports it; removes nothing.
  void reportFailure();
  void removeOwnFiles();
  // The video and the audio are one file (also under two names).
  bool sameInputs() const;
  // Creates the working file on the first call; empty when it cannot.
  std::string workingName();

  const std::string videoPath_;
  const std::string audioPath_;
  // Empty: the result replaces the video.
  std::string outputPath_;
  // The working file this job created (kept across a pause); job thread only.
  std::string workName_;
  std::atomic<bool> cancel_{false};
  ProgressGate progress_;
  std::shared_ptr<CombineInfo> info_;
  int reportMode_ = kReportPostProcessing;
  // The AAC conversion of the audio input. Kept across reruns so that its
  // progress reports never go backwards; a cancel reaches it.
  const std::shared_ptr<ConvertMp3> audioConversion_;
};
