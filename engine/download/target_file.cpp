#include "download/target_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "helper/string_helpers.h"

namespace download {
namespace {

int openRetrying(const std::string& path, int flags) {
  int fd = -1;
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC | O_NOFOLLOW, 0644);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// Only a plain file is a target: a FIFO or a device could block or take the
// data somewhere else. The descriptor was opened non-blocking for the check.
int keepIfPlainFile(int fd) {
  struct stat st {};
  if (fd < 0) return -1;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    errno = EINVAL;
    return -1;
  }
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

}  // namespace

int openTargetFile(const std::string& path, bool& created) {
  created = false;
  if (path.empty()) return -1;
  // O_EXCL also refuses a dangling link, which would otherwise create a
  // file wherever the link points.
  int fd = openRetrying(path, O_RDWR | O_CREAT | O_EXCL);
  if (fd >= 0) {
    created = true;
    return fd;
  }
  if (errno != EEXIST) return -1;
  return openExistingTargetFile(path);
}

int openPlainFile(const std::string& path, int flags) {
  if (path.empty()) {
    errno = ENOENT;
    return -1;
  }
  return keepIfPlainFile(openRetrying(path, flags | O_NONBLOCK));
}

int openTargetFileForReading(const std::string& path) { return openPlainFile(path, O_RDONLY); }

int openExistingTargetFile(const std::string& path) { return openPlainFile(path, O_RDWR); }

std::string besideTarget(const std::string& path, const std::string& suffix) {
  constexpr size_t kNameMax = 255;
  const size_t slash = path.rfind('/');
  const size_t nameAt = slash == std::string::npos ? 0 : slash + 1;
  if (path.size() - nameAt + suffix.size() <= kNameMax) return path + suffix;
  return path.substr(0, nameAt) + common::helper::md5Hex(path.substr(nameAt), suffix);
}

bool isAtPath(int fd, const std::string& path) {
  struct stat open {};
  struct stat named {};
  return fd >= 0 && ::fstat(fd, &open) == 0 && ::lstat(path.c_str(), &named) == 0 &&
         open.st_dev == named.st_dev && open.st_ino == named.st_ino;
}

}  // namespace download
