#include "helper/plain_file_removal.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

namespace common {
namespace helper {

void removePlainFilesIf(const std::string& folder, FolderLink link,
                        const std::function<bool(const std::string& name)>& isOurs) {
  if (folder.empty()) return;
  const int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (link == FolderLink::Refuse ? O_NOFOLLOW : 0);
  const int fd = ::open(folder.c_str(), flags);
  if (fd < 0) return;
  DIR* listing = ::fdopendir(fd);
  if (listing == nullptr) {
    ::close(fd);
    return;
  }
  // Names first: the listing is not changed while it is read.
  std::vector<std::string> picked;
  while (const dirent* entry = ::readdir(listing)) {
    if (isOurs(entry->d_name)) picked.emplace_back(entry->d_name);
  }
  for (const std::string& name : picked) {
    struct stat st {};
    if (::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)) {
      ::unlinkat(fd, name.c_str(), 0);
    }
  }
  ::closedir(listing);
}

}  // namespace helper
}  // namespace common
