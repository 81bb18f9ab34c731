#pragma once
// Loop-mounted ext4 file systems for tests: LoopImage, one in an image file
// of the test's own (made, or an existing copy), and LoopMount, a small ext4
// on a loop device whose image lies on a tmpfs of its own, mounted for as
// long as the object lives. fillBacking() takes the tmpfs's
// last free byte: from then on the ext4 still takes writes into the page
// cache (it counts its own free blocks), but whatever it writes back to the
// image fails, as on a disk that fails or fills during write-back. Only a
// sync (or a close that syncs) can tell.
//
// Mounting needs root and the mkfs.ext4 and mount tools; elsewhere
// problem() says why it is missing and the test skips.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "support/small_tmpfs.h"
#include "support/temp_dir.h"

namespace testkit {

// An ext4 in an image file of the test's own, loop-mounted over a fresh
// folder for as long as the object lives: one made at bytes (sparse) with
// mkfs.ext4 and mkfsArgs, or an existing one (a copy of an image whose file
// system is still mounted elsewhere, say: the disk as a crash left it).
class LoopImage {
 public:
  enum class Image { Make, Existing };
  LoopImage(const std::string& image, Image how, std::uint64_t bytes = 0,
            const std::vector<std::string>& mkfsArgs = {},
            const std::string& mountOptions = std::string());
  ~LoopImage();
  LoopImage(const LoopImage&) = delete;
  LoopImage& operator=(const LoopImage&) = delete;

  // Empty when mounted; else why not.
  const std::string& problem() const { return problem_; }
  // The root of the ext4.
  std::string path() const { return disk_.path().string(); }
  std::string file(const std::string& name) const { return path() + "/" + name; }

 private:
  TempDir disk_;
  std::string problem_;
  bool mounted_ = false;
};

class LoopMount {
 public:
  // An ext4 of nominalBytes, without a journal (nothing but the test's own
  // files is written back).
  explicit LoopMount(std::uint64_t nominalBytes);
  ~LoopMount();
  LoopMount(const LoopMount&) = delete;
  LoopMount& operator=(const LoopMount&) = delete;

  // Empty when mounted; else why not.
  const std::string& problem() const { return problem_; }
  // The root of the ext4.
  std::string path() const { return disk_ ? disk_->path() : std::string(); }
  std::string file(const std::string& name) const { return path() + "/" + name; }
  // Fills the tmpfs under the image; false when it could not.
  bool fillBacking();

 private:
  SmallTmpfs backing_;
  // Unmounted before the tmpfs under its image goes.
  std::unique_ptr<LoopImage> disk_;
  std::string problem_;
};

}  // namespace testkit
