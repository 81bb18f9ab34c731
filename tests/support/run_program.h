#pragma once
#include <string>
#include <vector>

namespace testkit {

// Runs a program (a path, or a name looked up on PATH) with an argument
// vector, never through a shell, its input from /dev/null and its output
// and errors going to logPath. Returns the exit status, or -1 when it could
// not run or was killed.
int runProgram(const std::vector<std::string>& args, const std::string& logPath = "/dev/null");

}  // namespace testkit
