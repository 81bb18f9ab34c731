/*
 * Owns one descriptor and moves data at explicit offsets, looping until the whole size has been
 * transferred. A descriptor of -1 means nothing is held: reads, writes and truncation then fail,
 * while close() reports success.
 */
#include "download/file_handle.h"

#include "helper/disk_sync.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace download {
namespace {

// Moves all of size bytes at offset with pwrite or pread; false on an
// error or an end of file.
template <class Buffer, class Op>
bool allAt(int fd, Buffer* data, size_t size, int64_t offset, Op op) {
  while (size > 0) {
    const ssize_t n = op(fd, data, size, static_cast<off_t>(offset));
    // A signal can interrupt the call before any byte has moved, so the same range is tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    // A short transfer is continued: 4 of 10 bytes moved at offset 100 leave 6 to move at 104.
    data += n;
    size -= static_cast<size_t>(n);
    offset += n;
  }
  return true;
}

}  // namespace

void FileHandle::reset(int next) {
  if (fd >= 0) ::close(fd);
  fd = next;
}

bool FileHandle::close() {
  if (fd < 0) return true;
  // The member is cleared before the close, so the destructor cannot close the same number again,
  // even after a failure.
  const int held = fd;
  fd = -1;
  return common::helper::closeChecked(held);
}

bool FileHandle::writeAt(const void* data, size_t size, int64_t offset) const {
  return fd >= 0 && allAt(fd, static_cast<const char*>(data), size, offset, ::pwrite);
}

bool FileHandle::readAt(void* data, size_t size, int64_t offset) const {
  return fd >= 0 && allAt(fd, static_cast<char*>(data), size, offset, ::pread);
}

bool FileHandle::truncate(int64_t length) const {
  return fd >= 0 && ::ftruncate(fd, static_cast<off_t>(length)) == 0;
}

int64_t FileHandle::size() const {
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0) return -1;
  return static_cast<int64_t>(st.st_size);
}

bool FileHandle::sync() const { return common::helper::syncData(fd); }

}  // namespace download
