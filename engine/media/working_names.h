#pragma once
// The names of the working files the join (CombineVideo) and the audio
// conversion (ConvertMp3, as part of a job) make with mkstemps beside a
// file P: P.join-XXXXXX.mp4, and P.conv-XXXXXX.aac or P.conv-XXXXXX.mp3, X
// being the six letters or digits mkstemps picks. A run killed in those
// jobs leaves them; whoever owns P's folder can tell them by name.
#include <string>

namespace media {

// `fileName` is a join's working file made beside the file named `beside`.
bool isJoinWorkingName(const std::string& fileName, const std::string& beside);
// `fileName` is a conversion's working file made beside the file named
// `beside`.
bool isConversionWorkingName(const std::string& fileName, const std::string& beside);

}  // namespace media
