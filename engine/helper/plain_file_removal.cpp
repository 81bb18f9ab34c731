#include "helper/plain_file_removal.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace common {
namespace helper {

namespace {

bool sameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Whether the plain file `name` in the folder open at `folder` may go:
// `mayGo` asked with the file open, when there is one to ask.
bool mayRemove(int folder, const std::string& name, const std::function<bool(int fd)>& mayGo) {
  struct stat named {};
  if (::fstatat(folder, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(named.st_mode)) {
    return false;
  }
  if (!mayGo) return true;
  int fd;
  do fd = ::openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  while (fd < 0 && errno == EINTR);
  if (fd < 0) return false;
  struct stat open {};
  bool go = ::fstat(fd, &open) == 0 && S_ISREG(open.st_mode) && mayGo(fd);
  // Still the file that was asked about.
  go = go && ::fstatat(folder, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
       sameFile(open, named);
  ::close(fd);
  return go;
}

}  // namespace

void removePlainFilesIf(const std::string& folder, FolderLink link,
                        const std::function<bool(const std::string& name)>& isOurs) {
  removePlainFilesIf(folder, link, isOurs, nullptr);
}

void removePlainFilesIf(const std::string& folder, FolderLink link,
                        const std::function<bool(const std::string& name)>& isOurs,
                        const std::function<bool(int fd)>& mayGo) {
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
    if (mayRemove(fd, name, mayGo)) ::unlinkat(fd, name.c_str(), 0);
  }
  ::closedir(listing);
}

}  // namespace helper
}  // namespace common
