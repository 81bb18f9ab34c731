/*
 * Wraps the write, flush and close calls so that an interrupted write or flush is repeated and
 * other failures come back as false.
 */
#include "disk_sync.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "helper/path_parts.h"

namespace common {
namespace helper {

bool syncData(int fd) {
  if (fd < 0) return false;
  int rc;
  do rc = ::fdatasync(fd);
  while (rc != 0 && errno == EINTR);
  return rc == 0;
}

bool writeAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    // A write that takes nothing counts as a failure, since repeating it might never end.
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

bool closeChecked(int fd) {
  if (fd < 0) return false;
  // Linux frees the descriptor even when close reports EINTR: never retry.
  return ::close(fd) == 0 || errno == EINTR;
}

bool syncFileAt(const std::string& path) {
  // Without blocking: a FIFO at the name would hold the open.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  // Checks the opened descriptor rather than the path, so the file tested is the very one flushed.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return false;
  }
  const bool synced = syncData(fd);
  // The close stands first in the condition so that a failed flush cannot skip it and leak the
  // descriptor.
  return closeChecked(fd) && synced;
}

bool syncFolderOf(const std::string& path) {
  const int fd = ::open(folderOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  int rc;
  do rc = ::fsync(fd);
  while (rc != 0 && errno == EINTR);
  return closeChecked(fd) && rc == 0;
}

}  // namespace helper
}  // namespace common
