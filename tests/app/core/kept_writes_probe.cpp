// Test helper: the library's kept writes made by the program's own Database
// in a process of its own, which the sweep test kills at each step
// (FETCHORA_TEST_KILL_AT_STEP) and starts again.
//   argv: mode, library path, then for "ask-held": the finished rows' count,
//   the row finished after the clearing is asked, the row the later writes
//   change, and how many of those writes there are.
// "ask-held": another process holds the library. Asks Delete All (keeping
//   every unfinished row), then a new download ("asked", to asked.mp4 beside
//   the library), then the record that finishes one row, then numbered error
//   codes of another row, and ends: what could not be made goes to the file
//   of kept writes at exit. Prints "kept clearing", "kept insert" and "kept
//   finish" as the caller is told each is kept, and "ended".
// "start": starts on the library, waits until every kept write is made,
//   then makes one newer write of its own (error code 7 on the row argv[3])
//   and prints "newer".
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QSharedPointer>
#include <cstdio>

#include "core/database.h"
// Qt's queued calls from the library's workers look racy to the sanitizer
// (Qt's locks are not instrumented): the same word as every program that
// runs the window's code.
#include "ui_sanitizer_options.h"

namespace {

void say(const QByteArray& line) {
  std::printf("%s\n", line.constData());
  std::fflush(stdout);
}

const char* told(Database::Outcome outcome) {
  switch (outcome) {
    case Database::Outcome::Made: return "made";
    case Database::Outcome::Kept: return "kept";
    default: return "refused";
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  QCoreApplication app(argc, argv);
  const QByteArray mode = argv[1];
  const QString library = QString::fromLocal8Bit(argv[2]);
  auto db = QSharedPointer<Database>::create(library);
  if (!db->isOpen()) return 4;
  if (mode == "ask-held" && argc == 7) {
    const int finished = QByteArray(argv[3]).toInt();
    const int finishedLater = QByteArray(argv[4]).toInt();
    const int changed = QByteArray(argv[5]).toInt();
    const int codes = QByteArray(argv[6]).toInt();
    // Nothing is given up before the program ends.
    db->setRetryLimit(1000000, 3600 * 1000);
    // The rows under way when the user asks: the clearing keeps them.
    const QList<int> keep = {finishedLater, changed};
    if (finished >= finishedLater) return 2;
    db->clearFinishedRows(
        keep, [](Database::Outcome outcome, int) { say(QByteArray(told(outcome)) + " clearing"); }, [] {});
    LibraryItem asked;
    asked.title = QStringLiteral("asked");
    asked.media_type = MEDIA_VIDEO | MEDIA_DOWNLOADING;
    asked.format = QStringLiteral("mp4");
    asked.sourceUrl = QStringLiteral("http://s/asked");
    asked.filepath = QFileInfo(library).absolutePath() + QStringLiteral("/asked.mp4");
    db->insertLibraryItem(asked, [](Database::Outcome outcome, int) { say(QByteArray(told(outcome)) + " insert"); });
    const LibraryItemPtr row = db->selectLibraryItem(finishedLater);
    if (!row) return 5;
    db->updateFileInfoAndPath(finishedLater, 10, LibraryItem::finishedType(row->media_type), "00:10", row->filepath,
                              [](Database::Outcome outcome, int) { say(QByteArray(told(outcome)) + " finish"); });
    for (int code = 1; code <= codes; ++code) db->updateErrorCode(changed, 1000 + code);
    db.reset();
    say("ended");
    return 0;
  }
  if (mode == "start" && argc == 4) {
    const int changed = QByteArray(argv[3]).toInt();
    QElapsedTimer waited;
    waited.start();
    while (db->journaledWrites() > 0 || db->pendingWrites() > 0 || db->keptWritesUnderWay()) {
      if (waited.elapsed() > 60000) return 6;
      QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    }
    db->updateErrorCode(changed, 7);
    say("newer");
    db.reset();
    return 0;
  }
  return 2;
}
