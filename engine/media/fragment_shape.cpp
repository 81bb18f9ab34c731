/*
 * Tells from a file's bytes whether it is made of whole MPEG-TS packets or whole MP4 boxes from
 * start to end. hasAppendableShape() measures the file and lets its first byte choose the check;
 * both checks walk the file through readAt(), and a failed or short read makes the answer false.
 */
#include "media/fragment_shape.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <vector>

namespace media {
namespace {

constexpr int64_t kTsPacket = 188;
constexpr unsigned char kTsSync = 0x47;

class ReadOnlyFile {
 public:
  // O_NOFOLLOW refuses a link at the name, and O_NONBLOCK keeps the open from waiting on a FIFO
  // without a writer, which plainSize() then turns down.
  explicit ReadOnlyFile(const std::string& path)
      : fd_(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)) {}
  ~ReadOnlyFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  ReadOnlyFile(const ReadOnlyFile&) = delete;
  ReadOnlyFile& operator=(const ReadOnlyFile&) = delete;

  // The size of a plain file, or -1.
  int64_t plainSize() const {
    struct stat st {};
    if (fd_ < 0 || ::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) return -1;
    return static_cast<int64_t>(st.st_size);
  }
  // Reads exactly size bytes at offset.
  bool readAt(int64_t offset, unsigned char* into, size_t size) const {
    size_t done = 0;
    // pread may return less than asked, so it is repeated; 0 means the file ended too early.
    while (done < size) {
      const ssize_t n = ::pread(fd_, into + done, size - done, static_cast<off_t>(offset + done));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  }

 private:
  const int fd_;
};

uint32_t bigEndian32(const unsigned char* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

uint64_t bigEndian64(const unsigned char* p) {
  return (uint64_t{bigEndian32(p)} << 32) | bigEndian32(p + 4);
}

bool isBoxType(const unsigned char* type) {
  for (int i = 0; i < 4; ++i) {
    if (type[i] < 0x20 || type[i] > 0x7e) return false;
  }
  return true;
}

// Boxes from the first byte to the last, one of them carrying media or its
// description.
bool isBoxSequence(const ReadOnlyFile& file, int64_t size) {
  bool media = false;
  int64_t at = 0;
  while (at < size) {
    unsigned char header[16];
    if (size - at < 8 || !file.readAt(at, header, 8) || !isBoxType(header + 4)) return false;
    uint64_t boxSize = bigEndian32(header);
    uint64_t headerSize = 8;
    // A size of 1 says that the real size follows the type as 64 bits.
    if (boxSize == 1) {
      if (size - at < 16 || !file.readAt(at + 8, header + 8, 8)) return false;
      boxSize = bigEndian64(header + 8);
      headerSize = 16;
    } else if (boxSize == 0) {
      boxSize = static_cast<uint64_t>(size - at);  // to the end of the file
    }
    // A size below the header's could stop the walk from advancing; one past the end means a
    // cut-off box, such as 48 bytes claimed where 40 remain.
    if (boxSize < headerSize || boxSize > static_cast<uint64_t>(size - at)) return false;
    for (const char* carrier : {"moov", "moof", "mdat"}) {
      media = media || std::memcmp(header + 4, carrier, 4) == 0;
    }
    at += static_cast<int64_t>(boxSize);
  }
  return media;
}

// Whole MPEG-TS packets, each starting with its sync byte.
bool isTsPackets(const ReadOnlyFile& file, int64_t size) {
  if (size % kTsPacket != 0) return false;
  // A whole number of packets (188 * 512 = 96256 bytes), so every chunk starts on a packet
  // boundary.
  std::vector<unsigned char> buffer(static_cast<size_t>(kTsPacket) * 512);
  for (int64_t at = 0; at < size;) {
    const auto chunk = static_cast<size_t>(std::min<int64_t>(size - at, buffer.size()));
    if (!file.readAt(at, buffer.data(), chunk)) return false;
    for (size_t i = 0; i < chunk; i += kTsPacket) {
      if (buffer[i] != kTsSync) return false;
    }
    at += static_cast<int64_t>(chunk);
  }
  return true;
}

}  // namespace

bool hasAppendableShape(const std::string& path) {
  const ReadOnlyFile file(path);
  const int64_t size = file.plainSize();
  if (size <= 0) return false;
  unsigned char first = 0;
  if (!file.readAt(0, &first, 1)) return false;
  // Read as the top byte of a box size, 0x47 would mean a first box of over 1.1 GB.
  return first == kTsSync ? isTsPackets(file, size) : isBoxSequence(file, size);
}

}  // namespace media
