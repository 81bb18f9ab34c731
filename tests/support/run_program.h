#pragma once
#include <sys/types.h>

#include <string>
#include <vector>

namespace testkit {

// Runs a program (a path, or a name looked up on PATH) with an argument
// vector, never through a shell, its input from /dev/null and its output
// and errors going to logPath. Returns the exit status, or -1 when it could
// not run or was killed.
int runProgram(const std::vector<std::string>& args, const std::string& logPath = "/dev/null");

// Starts a program the same way, without waiting for it; its output and
// errors go to logPath, or where this process's go when that is empty. Its
// pid, or -1 when it could not run.
pid_t startProgram(const std::vector<std::string>& args, const std::string& logPath = "");
// Waits for a started program to end: its exit status, 128 + the signal
// that ended it, or -1.
int waitProgram(pid_t pid);

}  // namespace testkit
