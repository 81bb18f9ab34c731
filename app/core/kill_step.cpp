#include "core/kill_step.h"

#include <QByteArray>
#include <QtGlobal>
#include <atomic>
#include <csignal>
#include <unistd.h>

namespace {

int killAt() {
  bool ok = false;
  const int step = qEnvironmentVariableIntValue("FETCHORA_TEST_KILL_AT_STEP", &ok);
  return ok && step > 0 ? step : 0;
}

}  // namespace

void KillStep::reached() {
  static const int at = killAt();
  static std::atomic<int> steps{0};
  if (at == 0) return;
  if (++steps == at) ::kill(::getpid(), SIGKILL);
}
