#pragma once
// The file steps the media jobs take on paths they were handed: neither may
// throw, since a job that cannot remove or measure a file goes on (or fails)
// through its own checks.
#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>

namespace media {

// Removes a file this code wrote; a file that is not there is no error.
inline void removeFile(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove(path, ec);
}

// Size of the file, or 0 when it cannot be read.
inline int64_t fileSize(const std::string& path) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  return ec ? 0 : static_cast<int64_t>(size);
}

}  // namespace media
