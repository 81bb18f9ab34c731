#pragma once
// The open state of one join of a video file and an audio file.
#include <cstdint>
#include <string>

#include "media/av_holders.h"

class CombineInfo {
 public:
  media::InputContextPtr videoInput;
  media::InputContextPtr audioInput;
  media::OutputContextPtr output;
  int lastResult = 0;
  int videoStream = -1;
  int videoOutputStream = -1;
  int audioStream = -1;
  int audioOutputStream = -1;
  int64_t videoTimeStamp = 0;
  int64_t audioTimeStamp = 0;
  int64_t totalSize = 0;
  int64_t written = 0;
  std::string audioPath;
  std::string outputName;

  CombineInfo() = default;
  CombineInfo(const CombineInfo&) = delete;
  CombineInfo& operator=(const CombineInfo&) = delete;
};
