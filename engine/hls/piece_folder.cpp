#include "hls/piece_folder.h"

#include <unistd.h>

#include "helper/plain_file_removal.h"
#include "hls/piece_name_set.h"
#include "hls/resume_list.h"

namespace piece_folder {

void removeLeftovers(const std::string& folder) {
  if (folder.empty()) return;
  common::helper::removePlainFilesIf(folder, common::helper::FolderLink::Refuse, [](const std::string& name) {
    return PieceNameSet::isPieceName(name) || resume_list::isListName(name);
  });
  // Only an empty folder goes: whatever else is in it is not ours.
  ::rmdir(folder.c_str());
}

}  // namespace piece_folder
