#pragma once
// A tmpfs of a chosen size mounted over a fresh folder for as long as the
// object lives: a disk that fills up at a known point. Mounting needs root;
// where it cannot be had, problem() says why and the test skips.
#include <cstdint>
#include <string>

#include "support/temp_dir.h"

namespace testkit {

class SmallTmpfs {
 public:
  explicit SmallTmpfs(std::uint64_t bytes);
  ~SmallTmpfs();
  SmallTmpfs(const SmallTmpfs&) = delete;
  SmallTmpfs& operator=(const SmallTmpfs&) = delete;

  bool mounted() const { return problem_.empty(); }
  const std::string& problem() const { return problem_; }
  std::string path() const { return folder_.path().string(); }
  std::string file(const std::string& name) const { return folder_.file(name); }

 private:
  TempDir folder_;
  std::string problem_;
};

}  // namespace testkit
