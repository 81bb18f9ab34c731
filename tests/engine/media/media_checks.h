#pragma once
// Checks shared by the media job tests.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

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

// Names each case of a parameterised table after its row's `name`.
struct CaseName {
  template <class Info>
  std::string operator()(const Info& info) const {
    return info.param.name;
  }
};

// Lowers the size a file of this process may grow to, so that writing an
// output fails part-way. A test process runs one test case, and the limit is
// lifted again when the holder goes.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    ::signal(SIGXFSZ, SIG_IGN);
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    rlimit lower = saved_;
    lower.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &lower);
  }
  ~FileSizeLimit() { ::setrlimit(RLIMIT_FSIZE, &saved_); }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  rlimit saved_{};
};

}  // namespace mediatest
