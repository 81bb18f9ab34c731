#include "hls/resume_list.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "download/target_file.h"
#include "helper/disk_sync.h"
#include "helper/string_helpers.h"
#include "hls/piece_name_set.h"

namespace resume_list {

namespace {
const char kLiveMarker[] = "ISLIVE";

void appendLine(const std::string& path, const std::string& line) {
  // The list is the engine's own file in its working folder: a link at its
  // name is never written through, nor is a FIFO waited on.
  const int fd = download::openPlainFile(path, O_WRONLY | O_APPEND | O_CREAT);
  if (fd < 0) return;
  const std::string text = line + "\r\n";
  common::helper::writeAll(fd, text.data(), text.size());
  ::close(fd);
}
}  // namespace

std::string pathFor(const std::string& segmentFolder, const std::string& savePath) {
  return segmentFolder + common::helper::md5Hex(savePath, ".rec");
}

bool isListName(const std::string& name) {
  static const std::string kSuffix = ".rec";
  if (name.size() <= kSuffix.size() ||
      name.compare(name.size() - kSuffix.size(), kSuffix.size(), kSuffix) != 0) {
    return false;
  }
  // The same digest as a piece's name, with another ending.
  return PieceNameSet::isPieceName(name.substr(0, name.size() - kSuffix.size()) + ".ts");
}

Contents read(const std::string& path) {
  Contents contents;
  const int fd = download::openPlainFile(path, O_RDONLY);
  if (fd < 0) {
    // Only what is no plain file makes the list unusable; a list that
    // cannot be opened for another reason (no permission, no descriptor
    // left) is skipped like a missing one.
    struct stat st {};
    contents.unusable = ::lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode);
    return contents;
  }
  std::string text;
  char buffer[1 << 14];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  size_t i = 0;
  while (i < text.size()) {
    const size_t end = text.find_first_of("\r\n", i);
    const std::string line = text.substr(i, end == std::string::npos ? std::string::npos : end - i);
    i = end == std::string::npos ? text.size() : end + 1;
    if (line.empty()) continue;
    if (line == kLiveMarker) {
      contents.live = true;
      continue;
    }
    if (PieceNameSet::isPieceName(line)) contents.pieces.push_back(line);
  }
  return contents;
}

void appendPiece(const std::string& path, const std::string& pieceName) {
  appendLine(path, pieceName);
}

void appendLiveMarker(const std::string& path) { appendLine(path, kLiveMarker); }

}  // namespace resume_list
