#pragma once
// The state of one piece merge: the output being written and, per output
// stream, the stamps of the last packet written to it, which the next piece
// is shifted to follow.
#include <cstdint>
#include <string>
#include <vector>

#include "media/av_holders.h"

class MergeInfo {
 public:
  MergeInfo() = default;
  virtual ~MergeInfo() = default;
  MergeInfo(const MergeInfo&) = delete;
  MergeInfo& operator=(const MergeInfo&) = delete;

  // Gives every output stream its "nothing written yet" stamps.
  void sizeStreams(unsigned count) {
    lastDts.assign(count, AV_NOPTS_VALUE);
    lastPts.assign(count, AV_NOPTS_VALUE);
    lastDuration.assign(count, 0);
  }

  int piecesMerged = 0;
  // Released (file closed, context freed) with the record, written or not.
  media::OutputContextPtr output;
  int videoOutputStream = -1;
  int audioOutputStream = -1;
  int subtitleOutputStream = -1;
  std::vector<int64_t> lastDts;
  std::vector<int64_t> lastPts;
  std::vector<int64_t> lastDuration;
  std::string name;
};
