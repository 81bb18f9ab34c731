// Test helper: Fetchora's quit, in a process of its own, through the model
// the program uses (DataManage::instance, with its library under the data
// root of XDG_DATA_HOME) and a window, ended the ways the program is ended.
//   argv[1] "ask": asks Delete All and a new download (titled "asked", to
//     argv[2]/asked.mp4); "ask-given-up": the same, but Delete All is given
//     up into the file of kept writes before the download is asked; "none": asks nothing (the start-up replay of the
//     file the last run left is under way); "start": waits until the writes
//     the last run kept are made, prints "made" and quits.
// It prints "library <path>", then "asked"; it quits on SIGTERM (the
// session's end) or on the line "close" on its input (its window is
// closed). It prints "quitting" as the quit begins, every message the model
// shows as "message <text>" (one line), and "ended" when the loop returns.
// FETCHORA_TEST_KILL_AT_QUIT_STEP kills it inside the quit.
#include <QApplication>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QFile>
#include <QSocketNotifier>
#include <QTimer>
#include <QWidget>
#include <csignal>
#include <cstdio>
#include <pthread.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include "core/data_manage.h"
#include "core/database.h"
#include "core/storage_path.h"
#include "ui/shell/vquit_signals.h"
// Qt's queued calls from the library's workers look racy to the sanitizer
// (Qt's locks are not instrumented): the same word as every program that
// runs the window's code.
#include "ui_sanitizer_options.h"

namespace {

void say(const QByteArray& line) {
  std::printf("%s\n", line.constData());
  std::fflush(stdout);
}

#if defined(__SANITIZE_THREAD__)
// ThreadSanitizer defers an asynchronous signal's handler until the thread
// the kernel gave it to passes through the runtime again, and a SIGTERM sent
// while the library's start-up workers come and go was seen never handled
// (the pipe the handler writes stayed empty; the GUI thread sat idle in its
// loop). So here every thread blocks the end signals, and the GUI thread
// takes them from a signalfd and sends each to itself, where the handler
// the program installed runs at once.
sigset_t endSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGHUP);
  return set;
}

// Before any thread starts, so that every thread inherits the block.
void blockEndSignals() {
  const sigset_t set = endSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void takeEndSignalsOnThisThread(QObject* parent) {
  const sigset_t set = endSignals();
  const int fd = ::signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
  if (fd < 0) return;
  auto* notifier = new QSocketNotifier(fd, QSocketNotifier::Read, parent);
  QObject::connect(notifier, &QSocketNotifier::activated, [fd] {
    signalfd_siginfo info{};
    while (::read(fd, &info, sizeof info) == ssize_t(sizeof info)) {
      sigset_t one;
      sigemptyset(&one);
      sigaddset(&one, int(info.ssi_signo));
      pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
      pthread_kill(pthread_self(), int(info.ssi_signo));
      pthread_sigmask(SIG_BLOCK, &one, nullptr);
    }
  });
}
#endif

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
#if defined(__SANITIZE_THREAD__)
  blockEndSignals();
#endif
  QApplication app(argc, argv);
  QCoreApplication::setApplicationName(QStringLiteral("Fetchora"));
  const QByteArray mode = argv[1];
  VQuitSignals quitSignals;
  if (!quitSignals.isInstalled()) return 3;
#if defined(__SANITIZE_THREAD__)
  takeEndSignalsOnThisThread(&app);
#endif
  QObject::connect(&app, &QCoreApplication::aboutToQuit, [] { say("quitting"); });
  QWidget window;
  window.show();
  QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
  QObject::connect(&input, &QSocketNotifier::activated, &window, [&window, &input] {
    char bytes[64];
    const ssize_t n = ::read(STDIN_FILENO, bytes, sizeof bytes);
    if (n <= 0) input.setEnabled(false);
    if (n > 0 && QByteArray(bytes, int(n)).contains("close")) window.close();
  });

  DataManage* model = DataManage::instance().data();
  QObject::connect(model, &DataManage::sShowMessage,
                   [](const QString& text) { say("message " + text.simplified().toUtf8()); });
  say("library " + QFile::encodeName(StoragePath::databaseFile(Database::libraryName())));
  if ((mode == "ask" || mode == "ask-given-up") && argc == 3) {
    if (mode == "ask-given-up") {
      // The library's tries end at once: Delete All is kept in the file
      // during the run, and the download is asked after it.
      model->setRecordRetry(1, 20);
      model->removeArchivedItems();
      const QString file = StoragePath::databaseFile(Database::libraryName()) + QStringLiteral(".unwritten");
      QElapsedTimer waited;
      waited.start();
      while (!QFileInfo::exists(file) || Database::instance()->journaledWrites() == 0) {
        if (waited.elapsed() > 60000) return 5;
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 20);
      }
    } else {
      model->removeArchivedItems();
    }
    const QString folder = QString::fromLocal8Bit(argv[2]);
    model->addDownload(MEDIA_VIDEO, folder + QStringLiteral("/asked.mp4"), QStringLiteral("asked"), QString(),
                       QStringLiteral("mp4"), QString(), QStringLiteral("720p"), QStringLiteral("http://s/asked"),
                       QStringLiteral("http://c/asked"), QString(), QString());
    say("asked");
  } else if (mode == "none") {
    say("asked");
  } else if (mode == "start") {
    auto* poll = new QTimer(&app);
    QObject::connect(poll, &QTimer::timeout, [poll] {
      const QSharedPointer<Database> db = Database::instance();
      if (db->journaledWrites() > 0 || db->pendingWrites() > 0 || db->keptWritesUnderWay()) return;
      poll->stop();
      say("made");
      QCoreApplication::quit();
    });
    poll->start(20);
  } else {
    return 2;
  }
  const int code = app.exec();
  say("ended");
  return code;
}
