#include "disk_sync.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

namespace common {
namespace helper {

bool syncData(int fd) {
  if (fd < 0) return false;
  int rc;
  do rc = ::fdatasync(fd);
  while (rc != 0 && errno == EINTR);
  return rc == 0;
}

bool closeChecked(int fd) {
  if (fd < 0) return false;
  // Linux frees the descriptor even when close reports EINTR: never retry.
  return ::close(fd) == 0 || errno == EINTR;
}

bool syncFileAt(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  const bool synced = syncData(fd);
  return closeChecked(fd) && synced;
}

bool syncFolderOf(const std::string& path) {
  const auto slash = path.find_last_of('/');
  const std::string folder = slash == std::string::npos ? std::string(".")
                             : slash == 0               ? std::string("/")
                                                        : path.substr(0, slash);
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  int rc;
  do rc = ::fsync(fd);
  while (rc != 0 && errno == EINTR);
  return closeChecked(fd) && rc == 0;
}

}  // namespace helper
}  // namespace common
