#include "hls/resume_list.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <iterator>

#include "helper/disk_sync.h"
#include "helper/string_helpers.h"
#include "hls/piece_name_set.h"

namespace resume_list {

namespace {
const char kLiveMarker[] = "ISLIVE";

void appendLine(const std::string& path, const std::string& line) {
  // The list is the engine's own file in its working folder: a link at its
  // name is never written through.
  int fd;
  do fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
  while (fd < 0 && errno == EINTR);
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
  std::ifstream in(path, std::ios::binary);
  if (!in) return contents;
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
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
