#pragma once
// Which streams of a piece feed which streams of the merge output, and
// whether a piece can be joined at all. The output has at most one stream
// of each merged kind (video, audio, subtitles); the first stream of a kind
// in a piece feeds it, and a piece whose packets would not decode with the
// output stream's declared decoder is left out.
#include <vector>

extern "C" {
#include <libavformat/avformat.h>
}

#include "media/merge_info.h"

namespace media {

// The kinds of stream that a merge copies.
bool isMergedType(AVMediaType type);

// The record's output stream for that kind (-1 while there is none).
int& outputStreamFor(MergeInfo& record, AVMediaType type);

// Per input stream of `piece`, the output stream it feeds, or -1 when it is
// left out.
std::vector<int> mapStreams(MergeInfo& record, const AVFormatContext* piece);

// False when a stream of the piece would feed an output stream of another
// codec, or sound or parameter sets that break decoding.
bool fitsOutput(MergeInfo& record, const AVFormatContext* piece);

}  // namespace media
