/*
 * Starts child programs with posix_spawnp and turns their end into one int. Both ways in share the
 * spawn step: runProgram waits at once, while startProgram hands back the pid, which the caller
 * later gives to waitProgram. A failed start travels as pid -1 through the waiting step and comes
 * out as -1.
 */
#include "support/run_program.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

extern char** environ;

namespace testkit {
namespace {

// Owns the file actions, so they are destroyed on both of spawn's return paths; not copyable,
// since two owners would destroy the same actions twice.
class SpawnActions {
 public:
  SpawnActions() { posix_spawn_file_actions_init(&actions_); }
  ~SpawnActions() { posix_spawn_file_actions_destroy(&actions_); }
  SpawnActions(const SpawnActions&) = delete;
  SpawnActions& operator=(const SpawnActions&) = delete;
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
};

// Starts args with its input from /dev/null and, when logPath is not empty,
// its output and errors there.
pid_t spawn(const std::vector<std::string>& args, const std::string& logPath) {
  std::vector<char*> argv;
  // The pointers borrow from args, which outlives the spawn call; the null pushed after them ends
  // the vector as exec requires.
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  SpawnActions actions;
  posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (!logPath.empty()) {
    posix_spawn_file_actions_addopen(actions.get(), STDOUT_FILENO, logPath.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // File actions run in the order they were added, so standard output is already the log here
    // and both streams share one file offset.
    posix_spawn_file_actions_adddup2(actions.get(), STDOUT_FILENO, STDERR_FILENO);
  }

  pid_t pid = 0;
  if (posix_spawnp(&pid, argv[0], actions.get(), nullptr, argv.data(), environ) != 0) return -1;
  return pid;
}

// Waits for pid to end; false when it cannot be waited for.
bool reap(pid_t pid, int& status) {
  // Stops a failed spawn's -1 from reaching waitpid, where it would mean any child of this
  // process.
  if (pid <= 0) return false;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return false;
  }
  return true;
}

}  // namespace

int runProgram(const std::vector<std::string>& args, const std::string& logPath) {
  int status = 0;
  if (!reap(spawn(args, logPath), status)) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

pid_t startProgram(const std::vector<std::string>& args, const std::string& logPath) {
  return spawn(args, logPath);
}

int waitProgram(pid_t pid) {
  int status = 0;
  if (!reap(pid, status)) return -1;
  // A child ended by SIGKILL (9) gives 137, where runProgram would give -1.
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace testkit
