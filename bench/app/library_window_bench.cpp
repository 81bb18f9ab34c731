// Library pages benchmark driver (see run.sh): the Downloaded and
// Downloading pages in a window, the library loaded as the program loads
// it, with the figures printed as key=value.
//   library_window_bench window <db> <rows>   opens the window on a copy of
//       <db> (which holds <rows> library rows) and loads it:
//       first_paint_ms   start to the window's first paint
//       first_input_ms   start to the handling of a key press posted as the
//                        load starts
//       loaded_ms        start to the last row on the page
//       max_stall_ms     the longest the event loop was held while loading
//                        (the largest gap between the runs of a 5 ms probe
//                        timer, less its interval)
//       scroll_max_ms    the longest step of scrolling from the top to the
//                        bottom in 1,000 steps, each painted
//       peak_kib         the process's peak resident memory
//   library_window_bench items <db>      reads the library's rows into
//       LibraryItem objects only: items_kib, the memory they hold
#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QKeyEvent>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QTimer>
#include <algorithm>
#include <cstdio>

#include "core/data_manage.h"
#include "core/database.h"
#include "core/storage_path.h"
#include "ui/library/vdownloaded_wd.h"
#include "ui/library/vdownloading_wd.h"
#include "ui/library/vlibrary_list.h"

namespace {

// A line of /proc/self/status, in KiB.
long statusKib(const char* key) {
  QFile status(QStringLiteral("/proc/self/status"));
  if (!status.open(QIODevice::ReadOnly)) return -1;
  for (const QByteArray& line : status.readAll().split('\n'))
    if (line.startsWith(key)) return line.mid(int(qstrlen(key))).trimmed().split(' ').first().toLong();
  return -1;
}

// Watches the window for its first paint and the posted key press.
class Watch : public QObject {
 public:
  explicit Watch(const QElapsedTimer& clock) : clock_(clock) {}
  double firstPaint = -1;
  double firstInput = -1;

 protected:
  bool eventFilter(QObject* object, QEvent* event) override {
    if (event->type() == QEvent::Paint && firstPaint < 0) firstPaint = clock_.nsecsElapsed() / 1e6;
    if (event->type() == QEvent::KeyPress && firstInput < 0) firstInput = clock_.nsecsElapsed() / 1e6;
    return QObject::eventFilter(object, event);
  }

 private:
  const QElapsedTimer& clock_;
};

int runItems(const QString& db) {
  Database library(db);
  if (!library.isOpen()) return 1;
  const long before = statusKib("VmRSS:");
  bool complete = false;
  const QVector<LibraryItemPtr> items = library.selectLibraryItems(&complete);
  const long after = statusKib("VmRSS:");
  std::printf("rows=%d items_kib=%ld\n", int(items.size()), after - before);
  return complete ? 0 : 1;
}

int runWindow(const QString& db, int rows) {
  // The program's library file, in a data folder of this run.
  const QString target = StoragePath::databaseFile(Database::libraryName());
  QDir().mkpath(QFileInfo(target).absolutePath());
  QFile::remove(target);
  if (!QFile::copy(db, target)) {
    std::fprintf(stderr, "cannot copy the library to %s\n", qPrintable(target));
    return 1;
  }
  QElapsedTimer clock;
  clock.start();
  Watch watch(clock);
  QWidget window;
  window.resize(1000, 700);
  auto* downloading = new VDownloadingWd(&window);
  downloading->hide();
  auto* downloaded = new VDownloadedWd(&window);
  downloaded->setGeometry(window.rect());
  window.installEventFilter(&watch);
  downloaded->installEventFilter(&watch);
  window.show();

  // The probe: how long the event loop is held at a time.
  constexpr int kProbeMs = 5;
  double lastProbe = clock.nsecsElapsed() / 1e6, maxStall = 0;
  QTimer probe;
  probe.setInterval(kProbeMs);
  QObject::connect(&probe, &QTimer::timeout, [&] {
    const double now = clock.nsecsElapsed() / 1e6;
    maxStall = std::max(maxStall, now - lastProbe - kProbeMs);
    lastProbe = now;
  });
  probe.start();

  DataManage::instance()->loadLibrary();
  QCoreApplication::postEvent(&window, new QKeyEvent(QEvent::KeyPress, Qt::Key_Down, Qt::NoModifier));
  double loaded = -1;
  while (loaded < 0 || watch.firstPaint < 0 || watch.firstInput < 0) {
    QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    if (loaded < 0 && downloaded->list()->count() >= rows) loaded = clock.nsecsElapsed() / 1e6;
    if (clock.elapsed() > 600000) {
      std::fprintf(stderr, "the library did not load in ten minutes (%d rows)\n", downloaded->list()->count());
      return 1;
    }
  }
  // Pieces still on their way would count as stalls of the scrolling.
  QCoreApplication::processEvents();
  probe.stop();

  QScrollBar* bar = downloaded->list()->verticalScrollBar();
  double scrollMax = 0;
  constexpr int kSteps = 1000;
  for (int step = 1; step <= kSteps && bar->maximum() > 0; ++step) {
    QElapsedTimer one;
    one.start();
    bar->setValue(int(qint64(bar->maximum()) * step / kSteps));
    downloaded->list()->viewport()->repaint();
    QCoreApplication::processEvents();
    scrollMax = std::max(scrollMax, one.nsecsElapsed() / 1e6);
  }
  std::printf("rows=%d first_paint_ms=%.1f first_input_ms=%.1f loaded_ms=%.1f max_stall_ms=%.1f scroll_max_ms=%.1f "
              "peak_kib=%ld\n",
              downloaded->list()->count(), watch.firstPaint, watch.firstInput, loaded, maxStall, scrollMax,
              statusKib("VmHWM:"));
  return downloaded->list()->count() == rows ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  // A data folder of this run, before anything asks where the data lives.
  QTemporaryDir data;
  if (!data.isValid()) return 1;
  qputenv("XDG_DATA_HOME", QFile::encodeName(data.path()));
  QApplication app(argc, argv);
  const QStringList args = app.arguments();
  if (args.size() == 3 && args[1] == "items") return runItems(args[2]);
  if (args.size() == 4 && args[1] == "window") return runWindow(args[2], args[3].toInt());
  std::fprintf(stderr, "usage: library_window_bench window <db> <rows> | items <db>\n");
  return 2;
}
