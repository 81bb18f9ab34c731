#include "ui/shell/vquit_signals.h"

#include <QCoreApplication>
#include <QDebug>
#include <QSocketNotifier>
#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace {

constexpr int kSignals[3] = {SIGTERM, SIGINT, SIGHUP};

// Written before the handler is installed and cleared after it is removed.
int g_requestPipe[2] = {-1, -1};

// Only async-signal-safe calls here.
void onSignal(int signal) {
  const int savedErrno = errno;
  const char byte = static_cast<char>(signal);
  // Non-blocking: a full pipe already holds a request, so nothing is lost.
  [[maybe_unused]] const ssize_t written = ::write(g_requestPipe[1], &byte, 1);
  errno = savedErrno;
}

}  // namespace

VQuitSignals::VQuitSignals(QObject* parent) : QObject(parent) {
  if (::pipe2(g_requestPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
    qWarning() << "the session's end signals cannot be handled:" << qt_error_string(errno);
    g_requestPipe[0] = g_requestPipe[1] = -1;
    return;
  }
  notifier_ = new QSocketNotifier(g_requestPipe[0], QSocketNotifier::Read, this);
  connect(notifier_, &QSocketNotifier::activated, this, &VQuitSignals::onRequested);
  struct sigaction action {};
  action.sa_handler = &onSignal;
  sigemptyset(&action.sa_mask);
  // A system call the signal interrupts in another thread is restarted.
  action.sa_flags = SA_RESTART;
  for (int i = 0; i < 3; ++i) ::sigaction(kSignals[i], &action, &previous_[i]);
}

VQuitSignals::~VQuitSignals() {
  if (!notifier_) return;
  for (int i = 0; i < 3; ++i) ::sigaction(kSignals[i], &previous_[i], nullptr);
  delete notifier_;
  ::close(g_requestPipe[0]);
  ::close(g_requestPipe[1]);
  g_requestPipe[0] = g_requestPipe[1] = -1;
}

void VQuitSignals::onRequested() {
  char bytes[16];
  while (::read(g_requestPipe[0], bytes, sizeof bytes) > 0) {
  }
  // What the window's close and the title bar's quit do: the loop ends and
  // aboutToQuit runs the shut-down.
  QCoreApplication::quit();
}
