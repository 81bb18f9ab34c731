/*
 * Splits paths purely as text, without touching the disk: "a/b/" gives the folder "a/b" and an
 * empty file name.
 */
#include "helper/path_parts.h"

namespace common {
namespace helper {

std::string folderOf(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? std::string("/") : path.substr(0, slash);
}

std::string fileNameOf(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace helper
}  // namespace common
