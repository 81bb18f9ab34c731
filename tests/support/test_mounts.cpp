/*
 * Mounts file systems on a temporary folder by running the mount command, and detaches them on
 * destruction. The derived constructors only prepare arguments, and an image where needed, then go
 * through mountWith. Failure is kept as text in problem_ rather than thrown, so a caller has to
 * look at problem() before using the path.
 */
#include "support/test_mounts.h"

#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

namespace testkit {

int runProgram(const std::vector<std::string>& argv) {
  if (argv.empty()) return -1;
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) return -1;
  // Only exec and _exit run in the child, as the argument vector was built before the fork. When
  // exec fails the parent gets 127.
  if (pid == 0) {
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TestMount::TestMount() : path_(dir_.path().string()) {}

// This body runs before dir_ is destroyed, so the mount is detached first and TempDir then removes
// the plain folder beneath it.
TestMount::~TestMount() {
  // Lazily: a file still open there (a killed child's, say) must not keep
  // the mount for ever.
  if (mounted_) ::umount2(path_.c_str(), MNT_DETACH);
}

void TestMount::mountWith(const std::vector<std::string>& mountArgs) {
  // A problem already recorded is kept and nothing is mounted over it.
  if (!problem_.empty()) return;
  if (::geteuid() != 0) {
    problem_ = "mounting needs root";
    return;
  }
  std::vector<std::string> argv = {"mount"};
  argv.insert(argv.end(), mountArgs.begin(), mountArgs.end());
  argv.push_back(path_);
  if (runProgram(argv) != 0) {
    problem_ = "mount failed (no loop devices or no mount permission here)";
    return;
  }
  // Set only after mount succeeded, so the destructor never unmounts something this object did not
  // mount.
  mounted_ = true;
}

SmallTmpfs::SmallTmpfs(std::uint64_t bytes) {
  mountWith({"-t", "tmpfs", "-o", "size=" + std::to_string(bytes) + ",mode=0755", "tmpfs"});
}

LoopExt4::LoopExt4(const std::string& image, Image how, std::uint64_t bytes,
                   const std::string& options) {
  // With Image::Existing the image is left as it is and bytes goes unused.
  if (how == Image::Make) {
    {
      std::ofstream made(image, std::ios::binary | std::ios::trunc);
    }
    // The block above has closed the empty file; truncate then extends it to its full length
    // without writing data, which keeps it sparse.
    if (::truncate(image.c_str(), static_cast<off_t>(bytes)) != 0) {
      problem_ = "cannot make the image file " + image;
      return;
    }
    // Everything that mkfs would leave to a background thread is written
    // now: the image's backing store sees only what the files bring.
    if (runProgram({"mkfs.ext4", "-q", "-F", "-E", "lazy_itable_init=0,lazy_journal_init=0",
                    image}) != 0) {
      problem_ = "mkfs.ext4 failed or is missing";
      return;
    }
  }
  // With options "noatime" this becomes "loop,noatime"; with none it stays "loop", without a
  // trailing comma.
  std::string opts = "loop";
  if (!options.empty()) opts += "," + options;
  mountWith({"-t", "ext4", "-o", opts, image});
}

}  // namespace testkit
