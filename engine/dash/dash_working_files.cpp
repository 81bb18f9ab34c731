#include "dash/dash_working_files.h"

#include "helper/plain_file_removal.h"
#include "media/working_names.h"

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
         media::isJoinWorkingName(name, base_) ||
         media::isConversionWorkingName(name, base_ + ".m4a");
}

void DashWorkingFiles::removeAll() const {
  if (base_.empty()) return;
  // mkstemps and the mergers make only plain files.
  common::helper::removePlainFilesIf(folder_, common::helper::FolderLink::Follow,
                                     [this](const std::string& name) { return isWorkingName(name); });
}
