#include "hls/piece_folder.h"

#include <unistd.h>

#include "helper/plain_file_removal.h"
#include "hls/piece_name_set.h"
#include "hls/resume_list.h"
#include "media/working_names.h"

namespace piece_folder {

void removeLeftovers(const std::string& folder, const std::vector<std::string>& joinedNames) {
  if (folder.empty()) return;
  common::helper::removePlainFilesIf(
      folder, common::helper::FolderLink::Refuse, [&joinedNames](const std::string& name) {
        if (PieceNameSet::isPieceName(name) || resume_list::isListName(name)) return true;
        for (const auto& beside : joinedNames) {
          if (media::isJoinWorkingName(name, beside) ||
              media::isConversionWorkingName(name, beside)) {
            return true;
          }
        }
        return false;
      });
  // Only an empty folder goes: whatever else is in it is not ours.
  ::rmdir(folder.c_str());
}

}  // namespace piece_folder
