/*
 * Opens a local media file with libavformat, lets it probe the streams and converts the
 * container's duration to whole seconds; a failure at either step ends as 0.
 */
#include "core/media_duration.h"

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
}

#include <climits>
#include <memory>

#include "media/av_holders.h"
#include "media/ffmpeg_log.h"

namespace {

struct DictionaryFreer {
  void operator()(AVDictionary* dictionary) const { av_dict_free(&dictionary); }
};

}  // namespace

int readMediaDurationSeconds(const std::string& path) {
  media::routeFfmpegLog();
  // A local path only: no network protocol, also not from inside a playlist.
  AVDictionary* rawOptions = nullptr;
  av_dict_set(&rawOptions, "protocol_whitelist", "file", 0);

  AVFormatContext* rawContext = nullptr;
  const int opened = avformat_open_input(&rawContext, path.c_str(), nullptr, &rawOptions);
  // The open call replaces rawOptions with the entries it did not use, so ownership is taken after
  // it and before the failure return.
  std::unique_ptr<AVDictionary, DictionaryFreer> options(rawOptions);
  if (opened < 0) return 0;
  const media::InputContextPtr context(rawContext);

  if (avformat_find_stream_info(context.get(), nullptr) < 0) return 0;
  const int64_t duration = context->duration;  // microseconds (AV_TIME_BASE)
  if (duration == AV_NOPTS_VALUE || duration <= 0) return 0;
  // 2500000 microseconds give 2, and 900000 give 0.
  const int64_t seconds = duration / AV_TIME_BASE;
  return seconds > INT_MAX ? INT_MAX : static_cast<int>(seconds);
}
