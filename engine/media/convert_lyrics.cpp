#include "media/convert_lyrics.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdlib>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>

#include "helper/disk_sync.h"
#include "helper/engine_log.h"
#include "helper/string_helpers.h"
#include "media/av_holders.h"
#include "media/file_ops.h"
#include "media/path_parts.h"
#include "report/fun_callback.h"

namespace {

const char kHeader[] = "[re:Lavf58.64.100]\n[ve:58.64.100]\n\n";

void eraseAll(std::string& text, const std::string& what) {
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at)) {
    text.erase(at, what.size());
  }
}

// Removes each '<' up to and including the next '>', starting over after
// every removal; a '<' without a '>' after it stays with the rest.
void removeTags(std::string& text) {
  for (;;) {
    const auto open = text.find('<');
    if (open == std::string::npos) return;
    const auto close = text.find('>', open);
    if (close == std::string::npos) return;
    text.erase(open, close - open + 1);
  }
}

struct SubtitleHolder {
  AVSubtitle sub{};
  ~SubtitleHolder() { avsubtitle_free(&sub); }
};

}  // namespace

ConvertLyrics::ConvertLyrics(int id, const std::string& subtitlePath)
    : BaseMedia(id), subtitlePath_(subtitlePath) {}

ConvertLyrics::~ConvertLyrics() = default;

std::string ConvertLyrics::stamp(int64_t startMs) {
  // Hundredths are rounded up; 5.995 s becomes 6.00 s, not 5.00 s.
  const auto hundredths = static_cast<int64_t>(std::ceil(static_cast<double>(startMs) / 10.0));
  const int64_t seconds = hundredths / 100;
  char text[64];
  std::snprintf(text, sizeof(text), "[%02" PRId64 ":%02" PRId64 ".%02" PRId64 "]", seconds / 60,
                seconds % 60, hundredths % 100);
  return text;
}

std::vector<std::string> ConvertLyrics::lyricLines(int64_t startMs, const std::string& cueText) {
  std::string text = cueText;
  text.erase(0, text.find_first_not_of(" \t\n\v\f\r"));
  eraseAll(text, "<c>");
  eraseAll(text, "</c>");
  const std::string prefix = stamp(startMs);
  std::vector<std::string> lines;
  std::string::size_type from = 0;
  for (;;) {
    const auto end = text.find('\n', from);
    std::string piece = text.substr(from, end == std::string::npos ? std::string::npos : end - from);
    removeTags(piece);
    lines.push_back(prefix + piece + "\n");
    if (end == std::string::npos) break;
    from = end + 1;
  }
  return lines;
}

bool ConvertLyrics::readCues(std::vector<std::string>& lines) const {
  int result = 0;
  media::InputContextPtr input = media::openInputFile(subtitlePath_, result);
  if (!input || avformat_find_stream_info(input.get(), nullptr) < 0 || input->nb_streams < 1) {
    return false;
  }
  const AVStream* stream = input->streams[0];
  const AVCodec* decoder = avcodec_find_decoder(stream->codecpar->codec_id);
  if (decoder == nullptr) return false;
  media::CodecContextPtr codec(avcodec_alloc_context3(decoder));
  if (!codec || avcodec_parameters_to_context(codec.get(), stream->codecpar) < 0) return false;
  codec->pkt_timebase = stream->time_base;
  if (avcodec_open2(codec.get(), decoder, nullptr) < 0) return false;

  media::PacketPtr pkt(av_packet_alloc());
  if (!pkt) return false;
  while (av_read_frame(input.get(), pkt.get()) >= 0) {
    if (pkt->stream_index == 0) {
      SubtitleHolder holder;
      int got = 0;
      const int used = avcodec_decode_subtitle2(codec.get(), &holder.sub, &got, pkt.get());
      if (got != 0 && used > 0 && holder.sub.pts != AV_NOPTS_VALUE && holder.sub.num_rects > 0 &&
          holder.sub.format != 0) {
        // pts is in microseconds, the display start in milliseconds after it.
        const int64_t startUs =
            holder.sub.pts + static_cast<int64_t>(holder.sub.start_display_time) * 1000;
        const auto* data = reinterpret_cast<const char*>(pkt->data);
        const std::string text(data, data != nullptr ? strnlen(data, pkt->size) : 0);
        for (auto& line : lyricLines(startUs / 1000, text)) lines.push_back(std::move(line));
      }
    }
    av_packet_unref(pkt.get());
  }
  return true;
}

bool ConvertLyrics::writeWhole(const std::string& outputPath, const std::string& text) {
  // The lyrics take their name only whole and on the disk: written beside
  // it first, so that a refused write leaves whatever had the name (in
  // place, the subtitle itself) as it was.
  std::string pattern = outputPath + ".conv-XXXXXX";
  const int fd = ::mkstemp(pattern.data());
  if (fd < 0) {
    noteOutputNotMade(errno);
    return false;
  }
  ::fchmod(fd, 0644);
  bool ok = common::helper::writeAll(fd, text.data(), text.size()) && ::fdatasync(fd) == 0;
  if (!ok) noteWriteFailure(errno);
  if (!common::helper::closeChecked(fd) && ok) {
    noteWriteFailure(errno);
    ok = false;
  }
  if (ok && ::rename(pattern.c_str(), outputPath.c_str()) != 0) {
    noteOutputNotMade(errno);
    ok = false;
  }
  if (!ok) media::removeFile(pattern);
  return ok;
}

bool ConvertLyrics::process(const std::string& outputPath) {
  // The cues are read before the output is written: in place, the input
  // and the output are the same file.
  std::vector<std::string> lines;
  const bool read = readCues(lines);

  std::string text = kHeader;
  for (const auto& line : lines) text += line;
  if (!writeWhole(outputPath, text)) {
    common::helper::engineLog("ConvertLyrics::process could not write " + outputPath);
    return false;
  }
  if (!read) {
    common::helper::engineLog("ConvertLyrics::process openInput Failed: " + subtitlePath_);
    return true;
  }
  common::helper::engineLog("ConvertLyrics::process convert lrc Finished: " + subtitlePath_);
  return true;
}

void ConvertLyrics::run() {
  setResult(MediaResult::NotRun);
  const auto dot = media::extensionDot(subtitlePath_);
  std::string outputPath = subtitlePath_;
  if (dot != std::string::npos) {
    if (!common::helper::iequalsString(subtitlePath_.substr(dot), ".lrc")) {
      outputPath = subtitlePath_.substr(0, dot) + ".lrc";
    }
    // Lyrics the disk did not take are no lyrics: no name is reported.
    if (!process(outputPath)) outputPath.clear();
    setResult(outputPath.empty() ? MediaResult::Failed : MediaResult::Succeeded);
  } else {
    // No extension, so no lyrics name of its own: the file stays as it is.
    setResult(MediaResult::Failed);
  }
  FunCallback::instance()->convertSubtitleToLyrics(id_, outputPath);
}
