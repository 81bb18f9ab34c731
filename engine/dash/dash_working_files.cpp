#include "dash/dash_working_files.h"

#include "helper/plain_file_removal.h"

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

DashWorkingFiles::DashWorkingFiles(const std::string& savePath)
    : video_(savePath + ".video.mp4"), audio_(savePath + ".m4a") {
  const auto slash = savePath.rfind('/');
  folder_ = slash == std::string::npos ? std::string(".")
            : slash == 0               ? std::string("/")
                                       : savePath.substr(0, slash);
  base_ = slash == std::string::npos ? savePath : savePath.substr(slash + 1);
}

bool DashWorkingFiles::isWorkingName(const std::string& name) const {
  if (base_.empty()) return false;
  return name == base_ + ".video.mp4" || name == base_ + ".m4a" || name == base_ + ".m4a.aac" ||
         isMadeName(name, base_ + ".join-", ".mp4") ||
         isMadeName(name, base_ + ".m4a.conv-", ".aac") ||
         isMadeName(name, base_ + ".m4a.conv-", ".mp3");
}

void DashWorkingFiles::removeAll() const {
  if (base_.empty()) return;
  // mkstemps and the mergers make only plain files.
  common::helper::removePlainFilesIf(folder_, common::helper::FolderLink::Follow,
                                     [this](const std::string& name) { return isWorkingName(name); });
}
