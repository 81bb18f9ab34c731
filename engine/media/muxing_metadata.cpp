#include "media/muxing_metadata.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <memory>
#include <system_error>

#include <json/json.h>

#include "helper/disk_sync.h"
#include "media/av_holders.h"
#include "media/file_ops.h"
#include "media/media_log.h"
#include "media/path_parts.h"

namespace {

bool parseDocument(const std::string& text, Json::Value& root) {
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  std::string errors;
  return reader->parse(text.data(), text.data() + text.size(), &root, &errors);
}

// Creates the file only when no entry has that name yet.
bool createNew(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

}  // namespace

MuxingMetadata::MuxingMetadata(const std::string& sourcePath, const std::string& metadata)
    : BaseMedia(-1), sourcePath_(sourcePath), metadata_(metadata) {
  const auto dot = media::extensionDot(sourcePath_);
  if (dot != std::string::npos) extension_ = sourcePath_.substr(dot + 1);
  temporaryPath_ = extension_.empty() ? sourcePath_ : sourcePath_ + "." + extension_;
}

MuxingMetadata::~MuxingMetadata() = default;

void MuxingMetadata::run() { process(); }

bool MuxingMetadata::acceptableDocument() const {
  Json::Value root;
  // The rewrite keeps only the new tags: text that is no JSON object (a
  // damaged document, null) would wipe the file's tags, so it is refused.
  if (!parseDocument(metadata_, root) || !root.isObject()) return false;
  for (const auto& name : root.getMemberNames()) {
    if (!root[name].isString()) return false;
  }
  return true;
}

bool MuxingMetadata::applyTags(AVDictionary** metadata) const {
  Json::Value root;
  if (!parseDocument(metadata_, root) || !root.isObject()) return false;
  const auto names = root.getMemberNames();
  if (names.empty()) return false;
  for (const auto& name : names) {
    const Json::Value& value = root[name];
    if (!value.isString()) continue;
    av_dict_set(metadata, name.c_str(), value.asString().c_str(), 0);
  }
  return true;
}

bool MuxingMetadata::claimTemporaryPath() {
  // source + "." + extension, or, when a file of that name is already there
  // (it is left alone), source + "." + n + "." + extension.
  const std::string first = sourcePath_ + "." + extension_;
  if (createNew(first)) {
    temporaryPath_ = first;
    return true;
  }
  for (int n = 1; n < 100; ++n) {
    const std::string candidate = sourcePath_ + "." + std::to_string(n) + "." + extension_;
    if (createNew(candidate)) {
      temporaryPath_ = candidate;
      return true;
    }
  }
  media::logLine("no free temporary name beside " + sourcePath_);
  return false;
}

bool MuxingMetadata::process() {
  setResult(MediaResult::NotRun);
  // Without an extension there is no format to write, and the copy would
  // have no name of its own.
  if (extension_.empty() || !acceptableDocument() || !claimTemporaryPath()) {
    setResult(MediaResult::Failed);
    return false;
  }
  bool ok = remux();
  // The copy takes the source's name only with its data on the disk: a
  // crash never leaves the name on a file the disk did not keep.
  if (ok && !common::helper::syncFileAt(temporaryPath_)) {
    noteWriteFailure(errno);
    media::logLine("Could not sync " + temporaryPath_);
    ok = false;
  }
  if (ok) {
    // One rename: the source is either the old file or the complete new one.
    std::error_code ec;
    std::filesystem::rename(temporaryPath_, sourcePath_, ec);
    if (ec) {
      noteOutputNotMade(ec.value());
      media::logLine("Could not replace " + sourcePath_ + ": " + ec.message());
      ok = false;
    }
  }
  if (!ok) media::removeFile(temporaryPath_);
  setResult(ok ? MediaResult::Succeeded : MediaResult::Failed);
  if (ok) finished_.store(true);
  return ok;
}

bool MuxingMetadata::remux() {
  int result = 0;
  media::InputContextPtr input = media::openInputFile(sourcePath_, result);
  if (!input || avformat_find_stream_info(input.get(), nullptr) < 0) return false;

  int audio = -1;
  for (unsigned i = 0; i < input->nb_streams; ++i) {
    const AVMediaType type = input->streams[i]->codecpar->codec_type;
    // Only the audio is copied: a file with pictures is no file to tag here.
    if (type == AVMEDIA_TYPE_VIDEO) {
      media::logLine("not tagging " + sourcePath_ + ": it holds a video stream");
      return false;
    }
    if (type == AVMEDIA_TYPE_AUDIO && audio < 0) audio = static_cast<int>(i);
  }
  if (audio < 0) return false;
  const AVStream* in = input->streams[audio];
  if (avcodec_find_encoder(in->codecpar->codec_id) == nullptr) return false;

  const AVOutputFormat* format = av_guess_format(extension_.c_str(), temporaryPath_.c_str(), nullptr);
  AVFormatContext* raw = nullptr;
  if (avformat_alloc_output_context2(&raw, format, nullptr, temporaryPath_.c_str()) < 0 ||
      raw == nullptr) {
    return false;
  }
  media::OutputContextPtr output(raw);
  AVStream* out = avformat_new_stream(raw, nullptr);
  if (out == nullptr || avcodec_parameters_copy(out->codecpar, in->codecpar) < 0) return false;
  out->codecpar->codec_tag = 0;
  out->time_base = in->time_base;
  applyTags(&raw->metadata);

  if (!(raw->oformat->flags & AVFMT_NOFILE) &&
      (result = avio_open(&raw->pb, temporaryPath_.c_str(), AVIO_FLAG_WRITE)) < 0) {
    noteOutputNotMade(result);
    return false;
  }
  // Both success values of the set-up (0 and 1) still need the header.
  if (avformat_init_output(raw, nullptr) < 0 || avformat_write_header(raw, nullptr) < 0) {
    if (raw->pb != nullptr && raw->pb->error < 0) noteWriteFailure(raw->pb->error);
    media::logLine("Could not write the header of " + temporaryPath_);
    return false;
  }

  media::PacketPtr pkt(av_packet_alloc());
  if (!pkt) return false;
  while ((result = av_read_frame(input.get(), pkt.get())) >= 0) {
    if (pkt->stream_index == audio) {
      av_packet_rescale_ts(pkt.get(), in->time_base, out->time_base);
      pkt->stream_index = out->index;
      pkt->pos = -1;
      const int written = av_write_frame(raw, pkt.get());
      av_packet_unref(pkt.get());
      if (written < 0) {
        if (raw->pb != nullptr && raw->pb->error < 0) noteWriteFailure(raw->pb->error);
        media::logLine("Could not write a packet of " + temporaryPath_ + ": " +
                       media::errorText(written));
        return false;
      }
    } else {
      av_packet_unref(pkt.get());
    }
  }
  if (result != AVERROR_EOF) {
    media::logLine("Could not read " + sourcePath_ + ": " + media::errorText(result));
    return false;
  }
  const int trailer = av_write_trailer(raw);
  const int closed = media::closeOutput(output);
  if (trailer < 0 || closed < 0) {
    noteWriteFailure(trailer < 0 ? trailer : closed);
    media::logLine("Could not finish " + temporaryPath_);
    return false;
  }
  return true;
}
