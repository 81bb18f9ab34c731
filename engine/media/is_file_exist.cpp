/*
 * Tests the path with the non-throwing status call, which follows links; an empty path or lookup
 * error gives false.
 */
#include "media/is_file_exist.h"

#include <filesystem>
#include <system_error>

bool isFileExist(const std::string& path) {
  if (path.empty()) return false;
  std::error_code ec;
  const auto st = std::filesystem::status(path, ec);
  if (ec) return false;
  return std::filesystem::exists(st) && !std::filesystem::is_directory(st);
}
