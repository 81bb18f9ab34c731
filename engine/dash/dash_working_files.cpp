#include "dash/dash_working_files.h"

#include "helper/path_parts.h"

namespace {
// The merge writes AAC audio under its output's name with this appended and
// renames it when whole.
constexpr char kAacEnding[] = ".aac";
}  // namespace

DashWorkingFiles::DashWorkingFiles(const download::WorkingFolder& folder)
    : folder_(folder), targetName_(common::helper::fileNameOf(folder.target())) {}

std::string DashWorkingFiles::video() const { return folder_.fileFor(".video.mp4"); }

std::string DashWorkingFiles::audio() const { return folder_.fileFor(".m4a"); }

std::string DashWorkingFiles::joined() const { return folder_.fileFor(""); }

bool DashWorkingFiles::create(const std::string& path) const {
  if (!folder_.createFile(path)) return false;
  return path != audio() || folder_.createFile(path + kAacEnding);
}

void DashWorkingFiles::removeAll() const {
  if (targetName_.empty()) return;
  // The working folder removes only the names its runs make; of those, the
  // pieces and their records are named by their digests, the target's own
  // files by the target's name and what follows it after a dot.
  const std::string withDot = targetName_ + '.';
  folder_.removeIf([this, &withDot](const std::string& name) {
    return name == targetName_ || name.compare(0, withDot.size(), withDot) == 0;
  });
}
