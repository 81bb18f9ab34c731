#pragma once
#include <filesystem>
#include <string>
#include <vector>

namespace testkit {

// A fresh folder under the system temporary folder, removed with everything
// in it when the object goes away.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::string file(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

// Whole-file helpers for fixtures.
void writeFile(const std::string& path, const std::string& bytes);
std::string readFile(const std::string& path);
// What a folder holds, its sub-folders' files included, by relative name,
// sorted. Nothing when the folder is not there.
std::vector<std::string> entriesUnder(const std::filesystem::path& folder);

}  // namespace testkit
