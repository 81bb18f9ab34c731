#pragma once
// Checks shared by the media job tests.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace mediatest {

// A series of percent reports: each at least 2 above the one before, none
// above 100.
inline void expectSaneProgress(const std::vector<int>& percents) {
  int last = 0;
  for (int p : percents) {
    EXPECT_GE(p - last, 2) << "report " << p << " after " << last;
    EXPECT_LE(p, 100);
    last = p;
  }
}

inline bool exists(const std::string& path) { return std::filesystem::exists(path); }

// Names of the entries in a folder, sorted.
inline std::vector<std::string> folderEntries(const testkit::TempDir& dir) {
  std::vector<std::string> names;
  for (auto& e : std::filesystem::directory_iterator(dir.path())) {
    names.push_back(e.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace mediatest
