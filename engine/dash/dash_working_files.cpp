#include "dash/dash_working_files.h"

#include "helper/path_parts.h"
#include "helper/plain_file_removal.h"
#include "media/working_names.h"

DashWorkingFiles::DashWorkingFiles(const std::string& savePath)
    : folder_(common::helper::folderOf(savePath)),
      base_(common::helper::fileNameOf(savePath)),
      video_(savePath + ".video.mp4"),
      audio_(savePath + ".m4a") {}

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
