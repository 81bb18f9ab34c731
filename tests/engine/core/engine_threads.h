#pragma once
// Looks at the threads of the test process itself (Linux /proc), so tests
// can see which engine workers run without hooks in the engine.
#include <filesystem>
#include <fstream>
#include <string>

namespace coretest {

inline int threadCount() {
  int count = 0;
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc/self/task", ec), end; !ec && it != end;
       it.increment(ec)) {
    ++count;
  }
  return count;
}

// Threads whose name (as set with pthread_setname_np) is exactly name.
inline int threadsNamed(const std::string& name) {
  int count = 0;
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc/self/task", ec), end; !ec && it != end;
       it.increment(ec)) {
    std::ifstream comm(it->path() / "comm");
    std::string line;
    if (std::getline(comm, line) && line == name) ++count;
  }
  return count;
}

inline std::string threadNames() {
  std::string names;
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc/self/task", ec), end; !ec && it != end;
       it.increment(ec)) {
    std::ifstream comm(it->path() / "comm");
    std::string line;
    std::getline(comm, line);
    names += line + ";";
  }
  return names;
}

// The engine's query worker.
inline int queryWorkers() { return threadsNamed("fetch-query"); }

}  // namespace coretest
