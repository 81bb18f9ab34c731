#include "helper/helper_log.h"

#include <cstdio>
#include <mutex>
#include <sstream>

namespace common {
namespace helper {
namespace {

std::recursive_mutex& logMutex() {
  static auto* m = new std::recursive_mutex;  // outlives static destruction
  return *m;
}

void writeStdout(const std::string& text) {
  std::lock_guard<std::recursive_mutex> lock(logMutex());
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

}  // namespace

const char* logLevelName(int level) {
  static const char* const names[] = {"EMG", "ALT", "CRT", "ERR", "WRN", "NTC", "INF", "DBG"};
  if (level < 0 || level > DBG) return "BADVALUE";
  return names[level];
}

void writeHelperLog(int /*level*/, const std::string& message, const std::string& /*function*/,
                    const std::string& /*file*/, unsigned /*line*/) {
  // Nothing in the engine turns file logging on, so the console line is all
  // that is written.
  writeStdout(message + "\n");
}

void assertionFailedHandler(const char* expr, const char* function, const char* file, long line) {
  std::ostringstream os;
  os << "断言失败\n"
     << "表达式:" << (expr ? expr : "") << '\n'
     << "调用函数:" << (function ? function : "") << '\n'
     << "失败文件:" << (file ? file : "") << '\n'
     << "文件行数:" << line << '\n';
  writeStdout(os.str());
}

}  // namespace helper
}  // namespace common

// Boost routes BOOST_ASSERT here because the helper library defines
// BOOST_ENABLE_ASSERT_HANDLER for everything that links it.
namespace boost {
void assertion_failed(char const* expr, char const* function, char const* file, long line) {
  common::helper::assertionFailedHandler(expr, function, file, line);
}
void assertion_failed_msg(char const* expr, char const* /*msg*/, char const* function,
                          char const* file, long line) {
  common::helper::assertionFailedHandler(expr, function, file, line);
}
}  // namespace boost
