#pragma once
// Where a path's extension starts. Only the file name counts: a dot in a
// folder name ("/music/v1.0/track") is no extension.
#include <string>

namespace media {

// Position of the last '.' of the path's file name, or npos when the file
// name has none.
inline std::string::size_type extensionDot(const std::string& path) {
  const std::string::size_type slash = path.rfind('/');
  const std::string::size_type dot = path.rfind('.');
  if (dot == std::string::npos) return std::string::npos;
  if (slash != std::string::npos && dot < slash) return std::string::npos;
  return dot;
}

}  // namespace media
