#include "support/failing_fs.h"

#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <sstream>

#include "support/run_program.h"
#include "support/temp_dir.h"
#include "support/wait_for.h"

#ifndef FETCHORA_FAILING_FS_SCRIPT
#error "FETCHORA_FAILING_FS_SCRIPT must name the FUSE layer's script"
#endif

namespace testkit {
namespace {

// Debian's own: python3 on PATH may be another Python without fusepy.
constexpr const char* kPython = "/usr/bin/python3";

// A machine busy with builds may take a while to start Python.
constexpr std::chrono::seconds kMountDeadline{60};

// The last lines of what the layer said, for a problem().
std::string tailOf(const std::string& path) {
  const std::string all = readFile(path);
  constexpr size_t kKept = 600;
  return all.size() > kKept ? all.substr(all.size() - kKept) : all;
}

}  // namespace

FailingFs::FailingFs(const std::vector<std::string>& rules, OpenRemoval openRemoval,
                     Arming arming) {
  if (::access("/dev/fuse", R_OK | W_OK) != 0) {
    problem_ = "no usable /dev/fuse; the test needs FUSE and root";
    return;
  }
  if (::access(kPython, X_OK) != 0) {
    problem_ = std::string(kPython) + " is missing";
    return;
  }
  const std::string output = scratch_.file("layer.out");
  std::vector<std::string> args = {kPython, FETCHORA_FAILING_FS_SCRIPT};
  if (openRemoval == OpenRemoval::HiddenUntilClosed) args.push_back("--hide-removed-open");
  if (arming == Arming::Later) args.push_back("--armed-later");
  for (const std::string& a : {backing_.path().string(), path(), scratch_.file("calls.log")}) {
    args.push_back(a);
  }
  args.insert(args.end(), rules.begin(), rules.end());
  pid_ = startProgram(args, output);
  if (pid_ <= 0) {
    problem_ = "cannot start the FUSE layer";
    return;
  }
  // Mounted, or ended without mounting (no fusepy, no libfuse, no right to
  // mount): whichever comes first.
  bool ended = false;
  int status = 0;
  const bool settled = waitFor(
      [&] {
        if (mounted()) return true;
        ended = ::waitpid(pid_, &status, WNOHANG) == pid_;
        return ended;
      },
      kMountDeadline);
  if (settled && !ended) {
    mounted_ = true;
    return;
  }
  if (!ended) {
    ::kill(pid_, SIGKILL);
    waitProgram(pid_);
  }
  pid_ = -1;
  problem_ = "cannot mount the FUSE layer (python3-fusepy, libfuse2 and root are needed): " +
             tailOf(output);
}

FailingFs::~FailingFs() {
  if (pid_ <= 0) return;
  // A call still held would keep the unmount waiting.
  release();
  // A file the engine still holds open keeps the mount busy: it is
  // detached then, and the layer ends all the same.
  if (mounted_ && ::umount2(path().c_str(), 0) != 0) ::umount2(path().c_str(), MNT_DETACH);
  ::kill(pid_, SIGTERM);
  waitProgram(pid_);
}

bool FailingFs::mounted() const {
  struct stat root {};
  struct stat parent {};
  return ::stat(path().c_str(), &root) == 0 &&
         ::stat(mount_.path().parent_path().c_str(), &parent) == 0 && root.st_dev != parent.st_dev;
}

std::vector<FailingFs::Call> FailingFs::calls() const {
  std::vector<Call> found;
  std::ifstream in(scratch_.file("calls.log"));
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    Call call;
    if (fields >> call.operation >> call.name >> call.outcome >> call.size) found.push_back(call);
  }
  return found;
}

bool FailingFs::refused(const std::string& operation) const {
  for (const Call& call : calls()) {
    if (call.operation == operation && call.outcome != "ok" && call.outcome != "held") return true;
  }
  return false;
}

bool FailingFs::held(const std::string& operation, const std::string& name) const {
  for (const Call& call : calls()) {
    if (call.operation == operation && call.name == name && call.outcome == "held") return true;
  }
  return false;
}

void FailingFs::release() {
  std::ofstream(scratch_.file("release")).close();
}

void FailingFs::arm() {
  std::ofstream(scratch_.file("arm")).close();
}

void FailingFs::heal() {
  std::ofstream(scratch_.file("heal")).close();
}

}  // namespace testkit
