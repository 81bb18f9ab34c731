#pragma once
// The folder and the file name of a path, split at its last '/'.
#include <string>

namespace common {
namespace helper {

// The folder that holds path: "." for a bare name, "/" for a name at the
// root.
std::string folderOf(const std::string& path);

// What follows the last '/' of path; the whole path when it has none.
std::string fileNameOf(const std::string& path);

}  // namespace helper
}  // namespace common
