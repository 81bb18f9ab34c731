#pragma once
// File systems a test mounts for itself: a small tmpfs, and an ext4 file
// system in an image file over a loop device (made with mkfs.ext4 at test
// time). Mounting needs root; where it cannot be done, problem() says why
// and the test skips. Each is unmounted when it goes.
#include <cstdint>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace testkit {

// Runs a program with these arguments (no shell) and waits for it: its exit
// status, or -1 when it could not run or was killed.
int runProgram(const std::vector<std::string>& argv);

class TestMount {
 public:
  TestMount(const TestMount&) = delete;
  TestMount& operator=(const TestMount&) = delete;
  ~TestMount();

  // Why it is not mounted; empty when it is.
  const std::string& problem() const { return problem_; }
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 protected:
  TestMount();
  void mountWith(const std::vector<std::string>& mountArgs);

  std::string problem_;

 private:
  TempDir dir_;
  std::string path_;
  bool mounted_ = false;
};

// A tmpfs of at most bytes.
class SmallTmpfs : public TestMount {
 public:
  explicit SmallTmpfs(std::uint64_t bytes);
};

// An ext4 file system in the image file at image (made sparse, bytes long,
// when make is set; an existing image otherwise, such as a copy of one
// whose file system is still mounted elsewhere), mounted with options.
class LoopExt4 : public TestMount {
 public:
  enum class Image { Make, Existing };
  LoopExt4(const std::string& image, Image how, std::uint64_t bytes = 0,
           const std::string& options = std::string());
};

}  // namespace testkit
