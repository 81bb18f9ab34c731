#pragma once
// The helper library's own log writer (used for lock-order reports) and the
// handler for failed Boost assertions. The engine's run-time messages go
// through engineLog (engine_log.h) instead.
#include <string>

namespace common {
namespace helper {

enum LogLevel { EMG = 0, ALT = 1, CRT = 2, ERR = 3, WRN = 4, NTC = 5, INF = 6, DBG = 7 };

// "EMG" .. "DBG", "BADVALUE" for anything else.
const char* logLevelName(int level);

// Writes the message and a line end to standard output, serialised across threads.
void writeHelperLog(int level, const std::string& message, const std::string& function,
                    const std::string& file, unsigned line);

// Reports a failed assertion on standard output (five lines) and returns.
void assertionFailedHandler(const char* expr, const char* function, const char* file, long line);

}  // namespace helper
}  // namespace common
