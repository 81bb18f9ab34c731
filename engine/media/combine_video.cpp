#include "media/combine_video.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>
#include <vector>

extern "C" {
#include <libavutil/mathematics.h>
}

#include "helper/disk_sync.h"
#include "media/engine_codes.h"
#include "media/file_ops.h"
#include "media/media_log.h"
#include "report/fun_callback.h"

CombineVideo::CombineVideo(const std::string& videoPath, const std::string& audioPath, int id)
    : BaseMedia(id),
      videoPath_(videoPath),
      audioPath_(audioPath),
      audioConversion_(std::make_shared<ConvertMp3>(audioPath, id, 128)) {
  audioConversion_->setMp3(false);
  audioConversion_->setAnyCodec(false);
  audioConversion_->setReportMode(kReportEmbedded);
}

CombineVideo::~CombineVideo() = default;

void CombineVideo::cancel() {
  cancel_.store(true);
  audioConversion_->cancel();
}

void CombineVideo::run() {
  finished_.store(false);
  setResult(MediaResult::NotRun);
  if (sameInputs()) {
    // Joining a file with itself and replacing it would leave nothing of it.
    media::logLine("join refused: the video and the audio are the same file " + videoPath_);
    return reportFailure();
  }
  try {
    if (!open()) {
      if (cancel_.load()) {
        removeOwnFiles();
        setResult(MediaResult::Cancelled);
        return;
      }
      return fail();
    }
    join();
  } catch (const std::exception& e) {
    media::logLine(std::string("join failed: ") + e.what());
    fail();
  }
}

bool CombineVideo::sameInputs() const {
  if (videoPath_ == audioPath_) return true;
  std::error_code ec;
  return std::filesystem::equivalent(videoPath_, audioPath_, ec) && !ec;
}

std::string CombineVideo::workingName() {
  if (!workName_.empty()) return workName_;
  // mkstemps makes the name and the file in one step: an existing file is
  // never picked, so nothing of the user's is overwritten or deleted.
  const std::string& beside = outputPath_.empty() ? videoPath_ : outputPath_;
  std::vector<char> name(beside.begin(), beside.end());
  static const char kPattern[] = ".join-XXXXXX.mp4";
  name.insert(name.end(), kPattern, kPattern + sizeof kPattern);
  const int fd = ::mkstemps(name.data(), 4);
  if (fd < 0) {
    noteOutputNotMade(errno);
    return std::string();
  }
  // The result takes the video's place: the usual permissions, not 0600.
  ::fchmod(fd, 0644);
  ::close(fd);
  workName_ = name.data();
  return workName_;
}

void CombineVideo::removeOwnFiles() {
  info_.reset();
  if (!workName_.empty()) media::removeFile(workName_);
  workName_.clear();
  const std::string converted = audioConversion_->outputPath();
  if (!converted.empty()) media::removeFile(converted);
}

void CombineVideo::fail() {
  removeOwnFiles();
  reportFailure();
}

void CombineVideo::reportFailure() {
  setResult(MediaResult::Failed);
  if (reportMode_ == kReportStandalone) {
    FunCallback::instance()->downloadBegin(id_, kPostProcessingFailed, 0);
  }
}

bool CombineVideo::openFailed(const std::string& message) {
  media::logLine(message);
  info_.reset();
  return false;
}

bool CombineVideo::openInput(const std::string& path, media::InputContextPtr& input,
                             const char* openMessage, const char* infoMessage) {
  input = media::openInputFile(path, info_->lastResult);
  if (!input) return openFailed(openMessage);
  if ((info_->lastResult = avformat_find_stream_info(input.get(), nullptr)) < 0) {
    return openFailed(infoMessage);
  }
  return true;
}

bool CombineVideo::addOutputStream(AVFormatContext* input, AVMediaType type, int& inIndex,
                                   int& outIndex) {
  for (unsigned i = 0; i < input->nb_streams; ++i) {
    const AVCodecParameters* par = input->streams[i]->codecpar;
    if (par->codec_type != type) continue;
    if (avcodec_find_decoder(par->codec_id) == nullptr) return openFailed("Could not find decoder");
    AVStream* out = avformat_new_stream(info_->output.get(), nullptr);
    if (out == nullptr) return openFailed("Failed allocating output stream");
    if ((info_->lastResult = avcodec_parameters_copy(out->codecpar, par)) < 0) {
      return openFailed("Failed to copy context input to output stream codec context");
    }
    // The input's tag may belong to another container; the muxer picks its own.
    out->codecpar->codec_tag = 0;
    out->time_base = input->streams[i]->time_base;
    inIndex = static_cast<int>(i);
    outIndex = out->index;
    return true;
  }
  return true;
}

bool CombineVideo::open() {
  if (info_) return true;
  info_ = std::make_shared<CombineInfo>();
  CombineInfo& info = *info_;
  info.outputName = workingName();
  if (info.outputName.empty()) return openFailed("Could not create a working file beside " + videoPath_);

  // A rerun converts again from the start; the conversion removes its old
  // output first.
  audioConversion_->convert(audioPath_, id_);
  if (cancel_.load()) return openFailed("join cancelled");
  const MediaResult converted = audioConversion_->lastResult();
  if (converted != MediaResult::Succeeded && audioConversion_->outputRefused()) {
    // The conversion was needed and its file could not be written: the
    // source in its own codec would make another file than the one asked
    // for. What refused it says why the run failed.
    noteRefusalsOf(*audioConversion_);
    return openFailed("the audio of " + audioPath_ + " was not converted");
  }
  info.audioPath = converted == MediaResult::Succeeded ? audioConversion_->outputPath() : audioPath_;
  info.totalSize = media::fileSize(videoPath_) + media::fileSize(audioPath_);

  if (!openInput(videoPath_, info.videoInput, "Could not open input video file.",
                 "Failed to retrieve input video stream information")) {
    return false;
  }
  if (!openInput(info.audioPath, info.audioInput, "Could not open input audio file.",
                 "Failed to retrieve input audio stream information")) {
    return false;
  }
  AVFormatContext* raw = nullptr;
  info.lastResult = avformat_alloc_output_context2(&raw, nullptr, nullptr, info.outputName.c_str());
  if (info.lastResult < 0 || raw == nullptr) {
    if (info.lastResult >= 0) info.lastResult = AVERROR_UNKNOWN;
    return openFailed("Could not create output context");
  }
  info.output.reset(raw);

  if (!addOutputStream(info.videoInput.get(), AVMEDIA_TYPE_VIDEO, info.videoStream,
                       info.videoOutputStream)) {
    return false;
  }
  if (!addOutputStream(info.audioInput.get(), AVMEDIA_TYPE_AUDIO, info.audioStream,
                       info.audioOutputStream)) {
    return false;
  }
  // Without audio there is nothing to join: the download would silently lose
  // its sound.
  if (info.audioStream < 0) return openFailed("No audio stream in " + info.audioPath);

  if (!(raw->oformat->flags & AVFMT_NOFILE) &&
      (info.lastResult = avio_open(&raw->pb, info.outputName.c_str(), AVIO_FLAG_WRITE)) < 0) {
    noteOutputNotMade(info.lastResult);
    return openFailed("Could not open output file " + info.outputName);
  }
  if ((info.lastResult = avformat_write_header(raw, nullptr)) < 0) {
    noteWriteFailure(info.lastResult);
    return openFailed("Error occurred when opening output file");
  }
  return true;
}

bool CombineVideo::readPacket(AVFormatContext* input, int streamIndex, AVPacket* pkt,
                              int64_t& timeStamp) {
  for (;;) {
    if (av_read_frame(input, pkt) < 0) return false;
    if (pkt->stream_index == streamIndex) {
      const int64_t ts = pkt->pts != AV_NOPTS_VALUE ? pkt->pts : pkt->dts;
      if (ts != AV_NOPTS_VALUE) timeStamp = ts;
      return true;
    }
    av_packet_unref(pkt);
  }
}

bool CombineVideo::writePacket(AVFormatContext* input, int inIndex, int outIndex, AVPacket* pkt) {
  CombineInfo& info = *info_;
  const AVRational inBase = input->streams[inIndex]->time_base;
  const AVRational outBase = info.output->streams[outIndex]->time_base;
  const auto rounding = static_cast<AVRounding>(AV_ROUND_NEAR_INF | AV_ROUND_PASS_MINMAX);
  // Containers such as AVI stamp only the decoding time.
  if (pkt->pts == AV_NOPTS_VALUE) pkt->pts = pkt->dts;
  pkt->pts = av_rescale_q_rnd(pkt->pts, inBase, outBase, rounding);
  pkt->dts = av_rescale_q_rnd(pkt->dts, inBase, outBase, rounding);
  pkt->duration = av_rescale_q(pkt->duration, inBase, outBase);
  pkt->stream_index = outIndex;
  pkt->pos = -1;
  info.written += pkt->size;
  info.lastResult = av_interleaved_write_frame(info.output.get(), pkt);
  av_packet_unref(pkt);
  if (info.lastResult < 0) {
    noteWriteFailure(info.lastResult);
    media::logLine("Could not write a packet of " + info.outputName + ": " +
                   media::errorText(info.lastResult));
    return false;
  }
  return true;
}

void CombineVideo::join() {
  CombineInfo& info = *info_;
  media::PacketPtr videoPacket(av_packet_alloc());
  media::PacketPtr audioPacket(av_packet_alloc());
  if (!videoPacket || !audioPacket) return fail();
  AVFormatContext* videoIn = info.videoInput.get();
  AVFormatContext* audioIn = info.audioInput.get();
  bool videoPending = false;
  bool audioPending = false;
  bool videoDone = info.videoStream < 0;
  bool audioDone = info.audioStream < 0;

  for (;;) {
    if (!videoPending && !videoDone) {
      videoPending = readPacket(videoIn, info.videoStream, videoPacket.get(), info.videoTimeStamp);
      videoDone = !videoPending;
    }
    if (!audioPending && !audioDone) {
      audioPending = readPacket(audioIn, info.audioStream, audioPacket.get(), info.audioTimeStamp);
      audioDone = !audioPending;
    }
    if (!videoPending && !audioPending) break;
    // Whichever input is left after the other has ended is written to its end.
    const bool writeVideo =
        videoPending &&
        (!audioPending ||
         av_compare_ts(info.videoTimeStamp, videoIn->streams[info.videoStream]->time_base,
                       info.audioTimeStamp, audioIn->streams[info.audioStream]->time_base) <= 0);
    const bool written =
        writeVideo
            ? writePacket(videoIn, info.videoStream, info.videoOutputStream, videoPacket.get())
            : writePacket(audioIn, info.audioStream, info.audioOutputStream, audioPacket.get());
    if (!written) return fail();
    (writeVideo ? videoPending : audioPending) = false;

    // Nothing is said after a cancel: its report is the last word on the
    // download. So the flag is looked at before each report, and a cancel
    // ends the run before a pause would be reported.
    const int percent = progress_.next(info.written, info.totalSize);
    if (percent >= 0 && !cancel_.load()) FunCallback::instance()->convertProgress(id_, 2, percent);
    if (cancel_.load()) {
      removeOwnFiles();
      setResult(MediaResult::Cancelled);
      return;
    }
    if (paused_.load()) {
      // The output stays unfinished beside the inputs; a rerun starts over.
      info_.reset();
      setResult(MediaResult::Paused);
      if (!cancel_.load()) FunCallback::instance()->downloadOperateState(id_, 2);
      return;
    }
  }

  const int trailer = av_write_trailer(info.output.get());
  const int closed = media::closeOutput(info.output);
  const std::string outputName = info.outputName;
  const std::string audioRead = info.audioPath;
  info_.reset();
  if (trailer < 0 || closed < 0) {
    noteWriteFailure(trailer < 0 ? trailer : closed);
    media::logLine("Could not finish " + outputName + ": " +
                   media::errorText(trailer < 0 ? trailer : closed));
    return fail();
  }
  const std::string& target = outputPath_.empty() ? videoPath_ : outputPath_;
  // A new file takes its name only with its data on the disk: a crash of
  // the machine never leaves a name pointing at a file it did not hold.
  if (!outputPath_.empty() && !common::helper::syncFileAt(outputName)) {
    noteWriteFailure(errno);
    media::logLine("Could not sync " + outputName);
    return fail();
  }
  std::error_code ec;
  std::filesystem::rename(outputName, target, ec);
  if (ec) {
    noteOutputNotMade(ec.value());
    media::logLine("Could not replace " + target + ": " + ec.message());
    return fail();
  }
  workName_.clear();
  media::removeFile(audioPath_);
  if (audioRead != audioPath_) media::removeFile(audioRead);
  finished_.store(true);
  setResult(MediaResult::Succeeded);
  if (reportMode_ == kReportStandalone) FunCallback::instance()->downloadDone(id_, -1);
}
