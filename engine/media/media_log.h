#pragma once
// One line of a media job's diagnostics (why FFmpeg could not open or write
// something) to the engine's debugger-output channel.
#include <string>

extern "C" {
#include <libavutil/error.h>
}

#include "platform/debug_output.h"

namespace media {

inline void logLine(const std::string& text) { platform::debugOutput(text + "\n"); }

inline std::string errorText(int code) {
  char buf[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(code, buf, sizeof(buf));
  return buf;
}

}  // namespace media
