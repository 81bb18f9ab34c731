#include "media/working_names.h"

namespace media {

namespace {

// The name is prefix, six letters or digits as mkstemps makes them, then
// suffix.
bool isMadeName(const std::string& name, const std::string& prefix, const std::string& suffix) {
  constexpr size_t kLetters = 6;
  if (name.size() != prefix.size() + kLetters + suffix.size()) return false;
  if (name.compare(0, prefix.size(), prefix) != 0) return false;
  if (name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0) return false;
  for (size_t i = prefix.size(); i < prefix.size() + kLetters; ++i) {
    const char c = name[i];
    const bool letterOrDigit =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!letterOrDigit) return false;
  }
  return true;
}

}  // namespace

bool isJoinWorkingName(const std::string& fileName, const std::string& beside) {
  return !beside.empty() && isMadeName(fileName, beside + ".join-", ".mp4");
}

bool isConversionWorkingName(const std::string& fileName, const std::string& beside) {
  return !beside.empty() && (isMadeName(fileName, beside + ".conv-", ".aac") ||
                             isMadeName(fileName, beside + ".conv-", ".mp3"));
}

}  // namespace media
