/*
 * Re-encodes the first audio stream of a file, with convert() in charge of the run. prepare()
 * opens both containers and codecs into the shared ConvertInfo; then fillFifo() demuxes, decodes
 * and resamples into the sample FIFO, and encodeFromFifo() cuts encoder frames from it and writes
 * them, in turn until the input has ended and the FIFO is empty. A null frame then drains the
 * encoder and finishOutput() closes the file. The steps answer false on failure, and convert()
 * turns that into a result through fail(). The cancel and pause flags are looked at between rounds
 * of the loop.
 */
#include "media/convert_mp3.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <vector>
#include <filesystem>
#include <system_error>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/samplefmt.h>
}

#include "media/file_ops.h"
#include "media/is_file_exist.h"
#include "media/media_log.h"
#include "report/fun_callback.h"

namespace {

// EAGAIN means the codec wants more input, EOF that it is fully drained; both end a receive loop
// normally.
bool noMoreOutput(int ret) { return ret == AVERROR(EAGAIN) || ret == AVERROR_EOF; }

}  // namespace

ConvertMp3::ConvertMp3(const std::string& inputPath, int id, int bitRateChoice)
    : BaseMedia(id), inputPath_(inputPath), bitRateChoice_(bitRateChoice) {}

ConvertMp3::~ConvertMp3() = default;

// Only sets the flag: the run sees it after its current round and does the closing and removing
// itself.
void ConvertMp3::cancel() { cancel_.store(true); }

void ConvertMp3::run() { convert(inputPath_, id_); }

int64_t ConvertMp3::bitRateFor(int bitRateChoice) {
  if (bitRateChoice == 192) return 192000;
  if (bitRateChoice == 320) return 320000;
  return 128000;
}

// The ending is appended, so "a.mp4" gives "a.mp4.mp3" and never the input's own name. prepare()
// lets FFmpeg choose the muxer by this ending.
std::string ConvertMp3::outputPathFor(const std::string& inputPath, bool mp3) {
  return inputPath + (mp3 ? ".mp3" : ".aac");
}

std::string ConvertMp3::outputPath() const { return info_ ? info_->outputPath : std::string(); }

std::string ConvertMp3::makeOutputPath(const std::string& inputPath) {
  if (reportMode_ == kReportStandalone) return outputPathFor(inputPath, mp3_);
  // mkstemps makes the name and the file in one step: an existing file is
  // never picked, so nothing of the user's is overwritten or deleted.
  const std::string pattern = inputPath + ".conv-XXXXXX" + (mp3_ ? ".mp3" : ".aac");
  // mkstemps writes the chosen name over the X's, so it needs a writable buffer with a closing
  // null.
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  // 4 is the length of the ending after the X's, the same for ".mp3" and ".aac".
  const int fd = ::mkstemps(name.data(), 4);
  if (fd < 0) {
    noteOutputNotMade(errno);
    return std::string();
  }
  // The result may take the input's place: the usual permissions, not 0600.
  ::fchmod(fd, 0644);
  ::close(fd);
  return name.data();
}

void ConvertMp3::convert(const std::string& inputPath, int id) {
  finished_.store(false);
  setResult(MediaResult::NotRun);
  // Kept between runs: a rerun finds the output path of a paused run here, and the input is
  // measured only once.
  if (!info_) {
    info_ = std::make_shared<ConvertInfo>();
    info_->id = id;
    info_->inputPath = inputPath;
    info_->mp3 = mp3_;
    info_->inputSize = media::fileSize(inputPath);
  }
  ConvertInfo& info = *info_;
  if (reportMode_ == kReportStandalone) {
    info.outputPath = outputPathFor(inputPath, mp3_);
    media::removeFile(info.outputPath);
  } else if (info.outputPath.empty() || !isFileExist(info.outputPath)) {
    // A working file removed by an earlier failed or cancelled run is made
    // anew, never reused by name.
    info.outputPath = makeOutputPath(inputPath);
    if (info.outputPath.empty()) {
      media::logLine("Could not create a working file beside " + inputPath);
      setResult(MediaResult::Failed);
      return;
    }
  }
  // A rerun converts from the start again; its progress picks up where the
  // reports of the earlier run stopped.
  info.bytesRead = 0;
  // The time stamps start from this count; without the reset a rerun's audio would start late.
  samplesWritten_ = 0;
  packetsWritten_ = 0;

  // A throw in these steps, such as a buffer that cannot grow, ends like any other failure, with
  // the output closed and removed.
  try {
    if (!prepare(info)) return fail(info);
    for (;;) {
      if (!fillFifo(info) || !encodeFromFifo(info)) return fail(info);
      if (info.endOfInput && av_audio_fifo_size(info.sampleFifo.get()) == 0) {
        // The encoder may still hold packets. The null frame brings them out, and must come last
        // because the encoder takes no frames after it.
        if (!encodeFrame(info, nullptr)) return fail(info);
        break;
      }
      // Nothing is said after a cancel: its report is the last word on
      // the download. So the flag is looked at before each report, and a
      // cancel ends the run before a pause would be reported.
      const int percent = progress_.next(info.bytesRead, info.inputSize);
      if (percent >= 0 && !cancel_.load()) FunCallback::instance()->convertProgress(id, 1, percent);
      if (cancel_.load()) {
        info.closeAll();
        media::removeFile(info.outputPath);
        setResult(MediaResult::Cancelled);
        return;
      }
      // Unlike a cancel, a pause leaves the output file in place. A working file found by the next
      // run is written over from the start.
      if (paused_.load()) {
        info.closeAll();
        setResult(MediaResult::Paused);
        if (!cancel_.load()) FunCallback::instance()->downloadOperateState(id, 2);
        return;
      }
    }
    // The trailer and the last buffered bytes must be in the file before the rename below shows it
    // under the input's name.
    if (!finishOutput(info)) return fail(info);
  } catch (const std::exception& e) {
    media::logLine(std::string("audio conversion failed: ") + e.what());
    return fail(info);
  }

  if (reportMode_ == kReportPostProcessing) {
    // One rename puts the result in place of the download: there is no
    // moment without a file at the input path.
    std::error_code ec;
    // This stands outside the try block, so the overload that fills ec keeps a refused rename from
    // throwing out of the job.
    std::filesystem::rename(info.outputPath, info.inputPath, ec);
    if (ec) {
      noteOutputNotMade(ec.value());
      media::logLine("Could not replace " + info.inputPath + ": " + ec.message());
      return fail(info);
    }
  }
  finished_.store(true);
  setResult(MediaResult::Succeeded);
  if (reportMode_ == kReportStandalone) FunCallback::instance()->convertVideoToMp3(id, info.outputPath);
}

// Closes before it removes, so no half-written output stays. The input is untouched, as it is
// replaced only by the final rename.
void ConvertMp3::fail(ConvertInfo& info) {
  info.closeAll();
  media::removeFile(info.outputPath);
  setResult(MediaResult::Failed);
  if (reportMode_ == kReportStandalone) FunCallback::instance()->convertVideoToMp3(info.id, "");
}

// The input side comes first because the encoder takes its sample rate from the opened decoder. On
// false, whatever was opened stays in info for fail() to close.
bool ConvertMp3::prepare(ConvertInfo& info) {
  info.closeAll();
  // A working file stays ours and is written over; the stand-alone output
  // is made anew.
  if (reportMode_ == kReportStandalone) media::removeFile(info.outputPath);

  int ret = 0;
  info.inputContainer = media::openInputFile(info.inputPath, ret);
  if (!info.inputContainer) {
    media::logLine("Could not open input file " + info.inputPath);
    return false;
  }
  AVFormatContext* in = info.inputContainer.get();
  // Some containers tell the codec parameters only in their packets, so FFmpeg reads ahead before
  // a stream is chosen.
  if (avformat_find_stream_info(in, nullptr) < 0 || in->nb_streams == 0) {
    media::logLine("Could not read stream information of " + info.inputPath);
    return false;
  }
  info.audioStream = -1;
  for (unsigned i = 0; i < in->nb_streams; ++i) {
    if (in->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_AUDIO) {
      info.audioStream = static_cast<int>(i);
      break;
    }
  }
  if (info.audioStream < 0) {
    media::logLine("No audio stream in " + info.inputPath);
    return false;
  }
  const AVStream* inStream = in->streams[info.audioStream];
  const AVCodecParameters* par = inStream->codecpar;
  // With anyCodec_ off, an AAC source with 5 bytes of extradata stops here and one with 2 is
  // converted. The refusal goes through fail() like an error, so the result reads Failed.
  if (!anyCodec_ && (par->codec_id == AV_CODEC_ID_MP3 ||
                     (par->codec_id == AV_CODEC_ID_AAC && par->extradata_size > 4))) {
    return false;
  }

  const AVCodec* decoder = avcodec_find_decoder(par->codec_id);
  if (decoder == nullptr) {
    media::logLine("Could not find decoder");
    return false;
  }
  info.decoder.reset(avcodec_alloc_context3(decoder));
  if (!info.decoder || avcodec_parameters_to_context(info.decoder.get(), par) < 0) return false;
  // The decoder needs this to correct time stamps when it drops samples at the start.
  info.decoder->pkt_timebase = inStream->time_base;
  if (avcodec_open2(info.decoder.get(), decoder, nullptr) < 0) {
    media::logLine("Could not open decoder");
    return false;
  }

  AVFormatContext* rawOut = nullptr;
  if (avformat_alloc_output_context2(&rawOut, nullptr, nullptr, info.outputPath.c_str()) < 0 ||
      rawOut == nullptr) {
    media::logLine("Could not create output context");
    return false;
  }
  // Owned from here on, so each early return below leaves it to closeAll().
  info.outputContainer.reset(rawOut);
  AVFormatContext* out = rawOut;
  const AVCodec* encoder = avcodec_find_encoder(info.mp3 ? AV_CODEC_ID_MP3 : AV_CODEC_ID_AAC);
  if (encoder == nullptr) {
    media::logLine("Could not find encoder");
    return false;
  }
  AVStream* outStream = avformat_new_stream(out, nullptr);
  info.encoder.reset(avcodec_alloc_context3(encoder));
  if (outStream == nullptr || !info.encoder) return false;
  AVCodecContext* enc = info.encoder.get();
  // The output is stereo whatever the source has; the resampler mixes the channels up or down. The
  // sample rate stays that of the source.
  av_channel_layout_default(&enc->ch_layout, 2);
  enc->sample_rate = info.decoder->sample_rate;
  // The first format the encoder lists is one it accepts, and the resampler is set up to deliver
  // it.
  enc->sample_fmt = encoder->sample_fmts != nullptr ? encoder->sample_fmts[0] : AV_SAMPLE_FMT_FLTP;
  enc->bit_rate = bitRateFor(bitRateChoice_);
  enc->strict_std_compliance = FF_COMPLIANCE_EXPERIMENTAL;
  // One tick is one sample, which lets encodeFrame() use its sample count as the time stamp: at
  // 44100 Hz, 44100 is one second. The 1 avoids a zero denominator.
  enc->time_base = AVRational{1, enc->sample_rate > 0 ? enc->sample_rate : 1};
  // Some muxers keep the codec's headers in the container instead of the packets. The encoder must
  // know this before it is opened.
  if (out->oformat->flags & AVFMT_GLOBALHEADER) enc->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  if ((ret = avcodec_open2(enc, encoder, nullptr)) < 0) {
    media::logLine("Could not open encoder: " + media::errorText(ret));
    return false;
  }
  // Copied after the opening, since only then are the encoder's extradata and frame size filled
  // in.
  if (avcodec_parameters_from_context(outStream->codecpar, enc) < 0) return false;
  // Only a request: writing the header may change it, so encodeFrame() rescales every packet.
  outStream->time_base = enc->time_base;
  if (!(out->oformat->flags & AVFMT_NOFILE) &&
      (ret = avio_open(&out->pb, info.outputPath.c_str(), AVIO_FLAG_WRITE)) < 0) {
    noteOutputNotMade(ret);
    media::logLine("Could not open output file " + info.outputPath);
    return false;
  }
  if ((ret = avformat_write_header(out, nullptr)) < 0) {
    noteWriteFailure(ret);
    media::logLine("Could not write header: " + media::errorText(ret));
    return false;
  }

  // An encoder that takes frames of any length reports 0 here; 1024 samples are then collected per
  // frame.
  info.frameSize = enc->frame_size > 0 ? enc->frame_size : 1024;
  info.sampleFormat = enc->sample_fmt;
  info.channels = enc->ch_layout.nb_channels;
  // The size of 1 is only a start, as the FIFO grows when more is written.
  info.sampleFifo.reset(av_audio_fifo_alloc(enc->sample_fmt, info.channels, 1));
  info.packet.reset(av_packet_alloc());
  info.decoded.reset(av_frame_alloc());
  if (!info.sampleFifo || !info.packet || !info.decoded) return false;
  info.endOfInput = false;
  return true;
}

// Returns once the FIFO holds a whole frame or the input has ended, so the caller must check
// endOfInput to tell a short FIFO from a finished one.
bool ConvertMp3::fillFifo(ConvertInfo& info) {
  AVPacket* pkt = info.packet.get();
  while (av_audio_fifo_size(info.sampleFifo.get()) < info.frameSize && !info.endOfInput) {
    int ret = av_read_frame(info.inputContainer.get(), pkt);
    // Any read error counts as the end of the input, and what was decoded so far is still encoded.
    // The null packet drains the decoder first and the resampler after it, which keeps the last
    // samples in order.
    if (ret < 0) {
      info.endOfInput = true;
      avcodec_send_packet(info.decoder.get(), nullptr);
      return receiveDecodedFrames(info, info.decoded.get()) && flushResampler(info);
    }
    if (pkt->stream_index != info.audioStream) {
      av_packet_unref(pkt);
      continue;
    }
    info.bytesRead += pkt->size;
    ret = avcodec_send_packet(info.decoder.get(), pkt);
    av_packet_unref(pkt);
    if (ret == AVERROR(ENOMEM)) return false;
    if (ret < 0) continue;  // a damaged packet is skipped, as players do
    if (!receiveDecodedFrames(info, info.decoded.get())) return false;
  }
  return true;
}

// One packet may give several frames or none, so this reads until the decoder asks for more. False
// means no memory or a failed resampling, not damaged audio.
bool ConvertMp3::receiveDecodedFrames(ConvertInfo& info, AVFrame* frame) {
  for (;;) {
    const int ret = avcodec_receive_frame(info.decoder.get(), frame);
    if (noMoreOutput(ret)) return true;
    if (ret == AVERROR(ENOMEM)) return false;
    if (ret < 0) return true;  // damaged data: nothing came out of it
    const bool ok = resampleIntoFifo(info, frame);
    av_frame_unref(frame);
    if (!ok) return false;
  }
}

bool ConvertMp3::setUpResampler(ConvertInfo& info, const AVFrame& frame) {
  AVChannelLayout inLayout{};
  const int inChannels = frame.ch_layout.nb_channels > 0 ? frame.ch_layout.nb_channels
                                                         : info.decoder->ch_layout.nb_channels;
  // A layout without FFmpeg's native order is replaced by the default one for its channel count,
  // so two unnamed channels are taken as stereo.
  if (frame.ch_layout.order == AV_CHANNEL_ORDER_NATIVE) {
    if (av_channel_layout_copy(&inLayout, &frame.ch_layout) < 0) return false;
  } else {
    av_channel_layout_default(&inLayout, inChannels);
  }
  if (info.resampler && info.resamplerInFormat == frame.format &&
      info.resamplerInRate == frame.sample_rate &&
      av_channel_layout_compare(&info.resamplerInLayout, &inLayout) == 0) {
    av_channel_layout_uninit(&inLayout);
    return true;
  }
  // The stream changed its format mid-way: what the old resampler still
  // holds belongs before the new samples.
  if (info.resampler && !flushResampler(info)) {
    av_channel_layout_uninit(&inLayout);
    return false;
  }
  SwrContext* raw = nullptr;
  AVCodecContext* enc = info.encoder.get();
  int ret = swr_alloc_set_opts2(&raw, &enc->ch_layout, enc->sample_fmt, enc->sample_rate, &inLayout,
                                static_cast<AVSampleFormat>(frame.format), frame.sample_rate, 0,
                                nullptr);
  info.resampler.reset(raw);
  if (ret < 0 || (ret = swr_init(raw)) < 0) {
    media::logLine("Could not set up the resampler: " + media::errorText(ret));
    // With no resampler the comparison above cannot match, so the next frame builds a new one
    // whatever the old input fields say.
    info.resampler.reset();
    av_channel_layout_uninit(&inLayout);
    return false;
  }
  av_channel_layout_uninit(&info.resamplerInLayout);
  info.resamplerInLayout = inLayout;  // takes over what inLayout owned
  info.resamplerInFormat = frame.format;
  info.resamplerInRate = frame.sample_rate;
  return true;
}

bool ConvertMp3::resampleIntoFifo(ConvertInfo& info, const AVFrame* frame) {
  // Zero input samples mean draining in convertIntoFifo(), so an empty frame must not get that
  // far.
  if (frame->nb_samples <= 0) return true;
  if (!setUpResampler(info, *frame)) return false;
  return convertIntoFifo(info, const_cast<const uint8_t**>(frame->extended_data),
                         frame->nb_samples);
}

// convertIntoFifo() also answers true when nothing came out, so the end is told by a FIFO that no
// longer grows.
bool ConvertMp3::flushResampler(ConvertInfo& info) {
  if (!info.resampler) return true;
  for (;;) {
    const int before = av_audio_fifo_size(info.sampleFifo.get());
    if (!convertIntoFifo(info, nullptr, 0)) return false;
    if (av_audio_fifo_size(info.sampleFifo.get()) == before) return true;
  }
}

bool ConvertMp3::convertIntoFifo(ConvertInfo& info, const uint8_t** in, int inSamples) {
  SwrContext* swr = info.resampler.get();
  // An upper bound that includes samples the resampler still holds; swr_convert() tells the real
  // count. 1024 samples going from 48000 to 44100 Hz come out as about 941.
  const int outMax = swr_get_out_samples(swr, inSamples);
  if (outMax < 0) return false;
  if (outMax == 0) return true;
  const auto fmt = static_cast<AVSampleFormat>(info.sampleFormat);
  const int bytes = av_samples_get_buffer_size(nullptr, info.channels, outMax, fmt, 1);
  if (bytes < 0) return false;
  if (info.sampleBuffer.size() < static_cast<size_t>(bytes)) info.sampleBuffer.resize(bytes);
  // Planar formats need one pointer per channel; an interleaved one uses only the first. The
  // alignment of 1 must be the same in the size above and the layout below.
  info.samplePlanes.assign(static_cast<size_t>(std::max(info.channels, 1)), nullptr);
  if (av_samples_fill_arrays(info.samplePlanes.data(), nullptr, info.sampleBuffer.data(),
                             info.channels, outMax, fmt, 1) < 0) {
    return false;
  }
  const int converted = swr_convert(swr, info.samplePlanes.data(), outMax, in, inSamples);
  if (converted < 0) return false;
  if (converted == 0) return true;
  return av_audio_fifo_write(info.sampleFifo.get(), reinterpret_cast<void**>(info.samplePlanes.data()),
                             converted) == converted;
}

// With a frame size of 1152 and 3000 samples waiting, two frames go out and 696 samples stay for
// the next round. After the end of the input they go out as one short frame.
bool ConvertMp3::encodeFromFifo(ConvertInfo& info) {
  AVAudioFifo* fifo = info.sampleFifo.get();
  while (av_audio_fifo_size(fifo) >= info.frameSize ||
         (info.endOfInput && av_audio_fifo_size(fifo) > 0)) {
    const int count = std::min(info.frameSize, av_audio_fifo_size(fifo));
    // A new frame each time, because the encoder may keep a reference to the last one. Count,
    // format and layout must be set before its buffer is allocated, as they decide the size.
    media::FramePtr frame(av_frame_alloc());
    if (!frame) return false;
    frame->nb_samples = count;
    frame->format = info.sampleFormat;
    frame->sample_rate = info.encoder->sample_rate;
    if (av_channel_layout_copy(&frame->ch_layout, &info.encoder->ch_layout) < 0 ||
        av_frame_get_buffer(frame.get(), 0) < 0 ||
        av_audio_fifo_read(fifo, reinterpret_cast<void**>(frame->data), count) < count) {
      return false;
    }
    if (!encodeFrame(info, frame.get())) return false;
  }
  return true;
}

bool ConvertMp3::encodeFrame(ConvertInfo& info, AVFrame* frame) {
  AVCodecContext* enc = info.encoder.get();
  AVFormatContext* out = info.outputContainer.get();
  if (frame != nullptr) {
    // Time stamps count samples from the start of the output.
    frame->pts = samplesWritten_;
    samplesWritten_ += frame->nb_samples;
  }
  int ret = avcodec_send_frame(enc, frame);
  if (ret < 0) {
    media::logLine("Could not encode audio: " + media::errorText(ret));
    return false;
  }
  // The packet fillFifo() also reads into; each side leaves it blank when done.
  AVPacket* pkt = info.packet.get();
  for (;;) {
    ret = avcodec_receive_packet(enc, pkt);
    if (noMoreOutput(ret)) return true;
    if (ret < 0) {
      media::logLine("Could not encode audio: " + media::errorText(ret));
      return false;
    }
    if (pkt->pts == AV_NOPTS_VALUE) pkt->pts = pkt->dts != AV_NOPTS_VALUE ? pkt->dts : samplesWritten_;
    pkt->stream_index = 0;
    av_packet_rescale_ts(pkt, enc->time_base, out->streams[0]->time_base);
    ret = av_interleaved_write_frame(out, pkt);
    av_packet_unref(pkt);
    if (ret < 0) {
      noteWriteFailure(ret);
      media::logLine("Could not write audio packet: " + media::errorText(ret));
      return false;
    }
    ++packetsWritten_;
  }
}

// The trailer needs the file still open, so it comes before the close. The close runs even after a
// failed trailer, and its code counts too, since buffered bytes may be refused only then.
bool ConvertMp3::finishOutput(ConvertInfo& info) {
  const int trailer = av_write_trailer(info.outputContainer.get());
  const int closed = media::closeOutput(info.outputContainer);
  info.closeAll();
  if (trailer < 0 || closed < 0) {
    noteWriteFailure(trailer < 0 ? trailer : closed);
    media::logLine("Could not finish " + info.outputPath + ": " +
                   media::errorText(trailer < 0 ? trailer : closed));
    return false;
  }
  return true;
}
