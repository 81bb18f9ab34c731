#include "support/loop_mount.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <initializer_list>
#include <vector>

#include "support/run_program.h"

namespace testkit {
namespace {

// Where Debian keeps the tools; a test's PATH may lack the sbin folders.
std::string findTool(std::initializer_list<const char*> candidates) {
  for (const char* c : candidates) {
    if (::access(c, X_OK) == 0) return c;
  }
  return std::string();
}

// Room on the tmpfs for the image's metadata and the filler.
constexpr std::uint64_t kBackingBytes = std::uint64_t(4) << 20;

}  // namespace

LoopImage::LoopImage(const std::string& image, Image how, std::uint64_t bytes,
                     const std::vector<std::string>& mkfsArgs, const std::string& mountOptions) {
  const std::string mkfs = findTool({"/usr/sbin/mkfs.ext4", "/sbin/mkfs.ext4"});
  const std::string mount = findTool({"/usr/bin/mount", "/bin/mount"});
  if (mkfs.empty() || mount.empty()) {
    problem_ = "mkfs.ext4 or mount is missing";
    return;
  }
  if (how == Image::Make) {
    const int fd = ::open(image.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    const bool sized = fd >= 0 && ::ftruncate(fd, static_cast<off_t>(bytes)) == 0;
    if (fd >= 0) ::close(fd);
    if (!sized) {
      problem_ = "cannot make the image";
      return;
    }
    std::vector<std::string> args = {mkfs, "-q", "-F"};
    args.insert(args.end(), mkfsArgs.begin(), mkfsArgs.end());
    args.push_back(image);
    if (runProgram(args) != 0) {
      problem_ = "mkfs.ext4 failed";
      return;
    }
  }
  const std::string options = mountOptions.empty() ? "loop" : "loop," + mountOptions;
  if (runProgram({mount, "-o", options, image, path()}) != 0) {
    problem_ = "cannot mount the image on a loop device";
    return;
  }
  mounted_ = true;
}

LoopImage::~LoopImage() {
  // A file the engine still holds open keeps the ext4 busy: it goes once
  // that closes, and takes its loop device with it.
  if (mounted_ && ::umount2(path().c_str(), 0) != 0) ::umount2(path().c_str(), MNT_DETACH);
}

LoopMount::LoopMount(std::uint64_t nominalBytes) : backing_(kBackingBytes) {
  if (!backing_.mounted()) {
    problem_ = backing_.problem();
    return;
  }
  // Without a journal (nothing but the test's own files is written back);
  // noinit_itable: no background zeroing of inode tables writes to the
  // image behind the test's back.
  disk_ = std::make_unique<LoopImage>(backing_.file("image"), LoopImage::Image::Make, nominalBytes,
                                      std::vector<std::string>{"-O", "^has_journal", "-E",
                                                               "nodiscard"},
                                      "noinit_itable");
  problem_ = disk_->problem();
}

LoopMount::~LoopMount() = default;

bool LoopMount::fillBacking() {
  if (!problem_.empty()) return false;
  const std::string filler = backing_.file("filler");
  const int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const std::vector<char> block(1 << 16, 0);
  // Down to single bytes, so that not even a part of a page is left.
  for (size_t size = block.size(); size > 0; size /= 2) {
    while (::write(fd, block.data(), size) == static_cast<ssize_t>(size)) {
    }
  }
  const bool full = errno == ENOSPC;
  ::close(fd);
  return full;
}

}  // namespace testkit
