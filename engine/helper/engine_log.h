#pragma once
// The engine's run-time log: one line per message to the debugger output
// (platform::debugOutput), "\r\n" appended. Every layer of the engine writes
// through here, so lower layers need nothing of the engine object.
#include <locale>
#include <sstream>
#include <string>

namespace common {
namespace helper {

// One log line; usable before start-up and during shut-down.
void engineLog(const std::string& text);

// Builds the line from its parts with the classic locale, so numbers never
// depend on the process locale.
template <class A, class B, class... Rest>
void engineLog(const A& first, const B& second, const Rest&... rest) {
  std::ostringstream line;
  line.imbue(std::locale::classic());
  ((line << first << second) << ... << rest);
  engineLog(line.str());
}

}  // namespace helper
}  // namespace common
