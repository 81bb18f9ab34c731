#include "media/ffmpeg_log.h"

extern "C" {
#include <libavutil/log.h>
}

#include <algorithm>
#include <cstdarg>
#include <mutex>
#include <string>

#include "helper/engine_log.h"

namespace media {
namespace {

// A line longer than this is passed on in parts rather than held.
constexpr size_t kMaxHeldLine = 4096;

// Lines carry names and tags read from downloaded files: control
// characters (terminal escapes among them) are shown as '?'.
void passOn(std::string line) {
  for (char& c : line) {
    const auto u = static_cast<unsigned char>(c);
    if ((u < 0x20 && c != '\t') || u == 0x7f) c = '?';
  }
  common::helper::engineLog(line);
}

void passOnWholeLines(std::string& pending) {
  size_t start = 0;
  for (size_t end = pending.find('\n'); end != std::string::npos;
       end = pending.find('\n', start)) {
    passOn(pending.substr(start, end - start));
    start = end + 1;
  }
  pending.erase(0, start);
  if (pending.size() > kMaxHeldLine) {
    passOn(pending);
    pending.clear();
  }
}

void onFfmpegLog(void* context, int level, const char* format, va_list args) {
  if (level > av_log_get_level()) return;
  // FFmpeg builds one line from several calls (av_dump_format does); each
  // thread keeps its unfinished line so lines of two jobs never mix.
  thread_local int printPrefix = 1;
  thread_local std::string pending;
  char part[1024];
  va_list copy;
  va_copy(copy, args);
  const int n = av_log_format_line2(context, level, format, copy, part, sizeof(part), &printPrefix);
  va_end(copy);
  if (n <= 0) return;
  pending.append(part, std::min(static_cast<size_t>(n), sizeof(part) - 1));
  passOnWholeLines(pending);
}

}  // namespace

void routeFfmpegLog() {
  static std::once_flag once;
  std::call_once(once, [] { av_log_set_callback(&onFfmpegLog); });
}

}  // namespace media
