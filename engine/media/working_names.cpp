/*
 * Matches file names against the prefix and suffix patterns of join and conversion working files.
 */
#include "media/working_names.h"

#include "helper/temporary_name.h"

namespace media {

bool isJoinWorkingName(const std::string& fileName, const std::string& beside) {
  // An empty beside would reduce the prefix to the bare ".join-".
  return !beside.empty() &&
         common::helper::isTemporaryName(fileName, beside + ".join-", ".mp4");
}

bool isConversionWorkingName(const std::string& fileName, const std::string& beside) {
  return !beside.empty() && (common::helper::isTemporaryName(fileName, beside + ".conv-", ".aac") ||
                             common::helper::isTemporaryName(fileName, beside + ".conv-", ".mp3"));
}

}  // namespace media
