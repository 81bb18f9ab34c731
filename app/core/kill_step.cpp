/*
 * Counts steps in two atomic counters, one for the whole run and one from quitBegins() on, and
 * kills the process when either meets its environment limit.
 */
#include "core/kill_step.h"

#include <QByteArray>
#include <QtGlobal>
#include <atomic>
#include <csignal>
#include <unistd.h>

namespace {

int stepFrom(const char* variable) {
  bool ok = false;
  const int step = qEnvironmentVariableIntValue(variable, &ok);
  // Unset, malformed or negative values become 0, which switches that kill off.
  return ok && step > 0 ? step : 0;
}

std::atomic<bool> g_quitting{false};

void killAt(std::atomic<int>& steps, int at) {
  // With a limit of 3, just the third caller gets past this, whatever its thread.
  if (at == 0 || ++steps != at) return;
  // Said before the kill, so that a test tells its own kill from a crash.
  static const char said[] = "kill step reached\n";
  [[maybe_unused]] const ssize_t written = ::write(STDERR_FILENO, said, sizeof said - 1);
  ::kill(::getpid(), SIGKILL);
}

}  // namespace

void KillStep::reached() {
  static const int at = stepFrom("FETCHORA_TEST_KILL_AT_STEP");
  static const int quitAt = stepFrom("FETCHORA_TEST_KILL_AT_QUIT_STEP");
  static std::atomic<int> steps{0};
  static std::atomic<int> quitSteps{0};
  killAt(steps, at);
  if (g_quitting.load()) killAt(quitSteps, quitAt);
}

void KillStep::quitBegins() {
  // Set before reached(), or this call would miss the quit count.
  g_quitting = true;
  reached();
}
