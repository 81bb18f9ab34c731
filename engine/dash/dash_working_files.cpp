#include "dash/dash_working_files.h"

namespace {
// The merge writes AAC audio under its output's name with this appended and
// renames it when whole.
constexpr char kAacEnding[] = ".aac";
}  // namespace

DashWorkingFiles::DashWorkingFiles(const download::WorkingFolder& folder) : folder_(folder) {}

std::string DashWorkingFiles::video() const {
  return folder_.file(download::WorkingFolder::kVideoName);
}

std::string DashWorkingFiles::audio() const {
  return folder_.file(download::WorkingFolder::kAudioName);
}

std::string DashWorkingFiles::joined() const {
  return folder_.file(download::WorkingFolder::kJoinedName);
}

bool DashWorkingFiles::create(const std::string& path) const {
  if (!folder_.createFile(path)) return false;
  return path != audio() || folder_.createFile(path + kAacEnding);
}

void DashWorkingFiles::removeAll() const {
  // The working folder removes only the names its runs make.
  folder_.removeIf(
      [](const std::string& name) { return !download::WorkingFolder::isPieceName(name); });
}
