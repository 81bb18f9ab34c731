#pragma once
// An open file descriptor that closes itself, with the positioned reads and
// writes the segmented download makes: every connection writes its blocks
// at its own offsets, so nothing relies on a shared file position.
#include <cstddef>
#include <cstdint>

namespace download {

class FileHandle {
 public:
  FileHandle() = default;
  explicit FileHandle(int fd) : fd(fd) {}
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;
  ~FileHandle() { reset(); }

  // Closes the file held, if any, and holds next (-1: none).
  void reset(int next = -1);
  // Closes the file held and says whether the close succeeded (true when
  // nothing was open): a close can be where a write error shows.
  bool close();
  int get() const { return fd; }
  explicit operator bool() const { return fd >= 0; }

  // All of size bytes at offset; false on an error (or, reading, an end of
  // file before size bytes).
  bool writeAt(const void* data, size_t size, int64_t offset) const;
  bool readAt(void* data, size_t size, int64_t offset) const;
  bool truncate(int64_t length) const;
  // The file's size, -1 when it cannot be read.
  int64_t size() const;
  // Flushes the data (not the metadata) to the disk; false when the disk
  // refused it or nothing is open.
  bool sync() const;

 private:
  int fd = -1;
};

}  // namespace download
