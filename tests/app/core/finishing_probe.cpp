// Test helper: one download finished by the program's own model (the real
// engine, a library file, the session's end signals) in a process of its
// own, for the tests that end that process at a chosen moment.
//   argv: library path, link, target, mode
// "hold-after-move": once the engine has ended the download, the GUI thread
//   waits here until the finished file is at the target, prints "moved" and
//   keeps waiting: the library write, which the GUI thread makes, has not
//   happened when the test kills the process.
// "delete-while-moving": the same, but the row is deleted (as the
//   Downloading page deletes it) right behind the end of the download, while
//   its file is being put in place.
// "slow-copy": copies write at 64 KiB/s (a slow disk); prints "copying" once
//   the copy beside the target has begun, then runs until a signal ends it.
// "dash": the link is a DASH manifest of a video with a separate audio; the
//   download runs until a signal ends the process.
#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QSharedPointer>
#include <cstdio>
#include <unistd.h>

#include "core/data_manage.h"
#include "core/database.h"
#include "core/file_move.h"
#include "core/vrelay_util.h"
#include "ui/shell/vquit_signals.h"
// Qt's queued calls from the engine's threads look racy to the sanitizer
// (Qt's locks are not instrumented): the same word as every program that
// runs the window's code.
#include "ui_sanitizer_options.h"

namespace {

void say(const char* text) {
  std::printf("%s\n", text);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) return 2;
  QCoreApplication app(argc, argv);
  VQuitSignals quitSignals;
  if (!quitSignals.isInstalled()) return 3;
  const QString library = QString::fromLocal8Bit(argv[1]);
  const QString link = QString::fromLocal8Bit(argv[2]);
  const QString target = QString::fromLocal8Bit(argv[3]);
  const QByteArray mode = argv[4];

  auto db = QSharedPointer<Database>::create(library);
  QScopedPointer<DataManage> model(new DataManage(db));
  VrelayUtil* engine = VrelayUtil::instance().data();
  LibraryItemPtr item;
  if (mode == "hold-after-move" || mode == "delete-while-moving") {
    // Connected after the model, queued to the GUI thread as its slot is:
    // runs right behind its handling of the end.
    QObject::connect(engine, &VrelayUtil::sDownloadDone, &app, [&](int, int threadIdx) {
      if (threadIdx != -1) return;
      if (mode == "delete-while-moving") model->removeItem(item);
      while (!QFileInfo::exists(target)) ::usleep(1000);
      say("moved");
      for (;;) ::pause();
    });
  } else if (mode == "slow-copy") {
    FileMove::setCopyRateLimit(64 * 1024);
    const QString folder = QFileInfo(target).absolutePath();
    QObject::connect(engine, &VrelayUtil::sDownloadDone, &app, [folder](int, int threadIdx) {
      if (threadIdx != -1) return;
      // The copy has begun once its hidden name is there.
      while (QDir(folder).entryList({".*.part"}, QDir::Files | QDir::Hidden).isEmpty()) ::usleep(1000);
      say("copying");
    });
  } else if (mode != "dash") {
    return 2;
  }
  const int kind = mode == "dash" ? MEDIA_VIDEO | MEDIA_MPD : MEDIA_VIDEO;
  item = model->addDownload(kind, target, QStringLiteral("clip"), QString(),
                                                 QStringLiteral("mp4"), QString(), QStringLiteral("720p"),
                                                 QStringLiteral("http://site.test/watch"), link, QString(), QString());
  if (item->fileId <= 0) return 4;
  const int code = app.exec();
  model.reset();
  return code;
}
