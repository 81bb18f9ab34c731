// Library writes benchmark driver (see run.sh): writes that waited for a
// library another program held, made once it lets go, and a start whose
// file of kept writes (beside the library) holds writes the last run could
// not make. Every mode works on the program's own library in the data folder
// that XDG_DATA_HOME names; figures are printed as key=value on one line.
//   library_writes_bench release <writes>
//       the main window as the program starts it, with <writes> downloads
//       added through its download model; an engine stand-in reports them
//       begun, then ended while another connection holds the library's
//       write lock: each download's file is put at its name and its
//       finished record waits for the library, which is let go a few
//       seconds later:
//       held_ms        how long the library was held
//       first_made_ms  from the release to the first record in the file
//       all_made_ms    from the release to the last record in the file
//       settled_ms     from the release until the model has also removed
//                      every download's completion record (which it does
//                      once the row's record is made)
//       max_stall_ms   the longest the event loop of the window's thread went
//                      without turning, from the release until all of that
//                      and a further second
//   library_writes_bench prepare <writes> [size|finish]
//       a library of <writes> unfinished rows whose writes (one a row) wait
//       for a held library when the program quits: the program keeps them
//       in its file beside the library. size: each row's size, as a
//       download's begin writes it; finish: each row finished at its own
//       name, as a download's end writes it. Prints journal=<that file,
//       relative to XDG_DATA_HOME> and bytes=<its size>.
//   library_writes_bench swell <entries>
//       the file of kept writes (after prepare) made <entries> entries long:
//       the writes the program kept, then error-code writes of the same rows
//       numbered after them. A file far past what the program keeps (it
//       makes the first writes of such a file and refuses the rest). Prints
//       bytes=<its size>.
//   library_writes_bench start <rows> <kept>
//       starts as the program does (the main window shown, the library
//       loaded when the window loads it) on a data folder whose library
//       holds <rows> rows, <kept> of whose size writes wait in the file:
//       first_paint_ms  from main() to the main window's first paint
//       first_rows_ms   to the first library rows handed to the pages
//       all_rows_ms     to the last library rows handed to the pages
//       kept_made_ms    to the <kept> writes all in the library file (0 when
//                       there are none)
//       max_stall_ms    the longest the event loop went without turning,
//                       from the first paint until all of the above
#include <unistd.h>

#include <QApplication>
#include <QDir>
#include <QEvent>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <thread>

#include "core/app_config.h"
#include "core/build_settings.h"
#include "core/completion_record.h"
#include "core/data_manage.h"
#include "core/database.h"
#include "core/storage_path.h"
#include "core/vimage_tool.h"
#include "core/vrelay_util.h"
#include "core/write_journal.h"
#include "event_loop_stall.h"
#include "fake_engine.h"
#include "second_connection.h"
#include "ui/browser/web_bridge.h"
#include "ui/shell/main_window.h"
#include "ui/shell/vapp_start.h"

namespace {

using Clock = std::chrono::steady_clock;

double msBetween(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

// The size the prepared size writes give every row; the rows start with 1.
constexpr qint64 kKeptSize = 7777777;
// Long enough for the program to have tried the held library a few times.
constexpr int kHeldMs = 5000;
// Downloads that end together while the library is held.
constexpr int kWave = 500;
// A bound that only says the run went wrong.
constexpr qint64 kDeadlineMs = 600000;

QString libraryPath() {
  const QString path = StoragePath::databaseFile(Database::libraryName());
  if (!path.isEmpty()) QDir().mkpath(QFileInfo(path).absolutePath());
  return path;
}

// Runs the event loop until done() holds (looked at every few
// milliseconds) or the deadline passes; whether it holds.
bool runUntil(const std::function<bool()>& done, qint64 deadlineMs = kDeadlineMs) {
  bool met = done();
  if (met) return true;
  QEventLoop loop;
  QTimer look;
  look.setInterval(5);
  const Clock::time_point start = Clock::now();
  QObject::connect(&look, &QTimer::timeout, [&] {
    met = done();
    if (met || msBetween(start, Clock::now()) > deadlineMs) loop.quit();
  });
  look.start();
  loop.exec();
  return met;
}

// Polls a count every few milliseconds on a thread of its own until it
// reaches its target: when the program's work reaches the disk is seen
// whatever the window's thread is doing.
class DiskWatch {
 public:
  using Count = std::function<int()>;
  // `open` runs first on the watch's thread and gives the count polled
  // there (which owns what it needs, such as a connection of that thread).
  DiskWatch(std::function<Count()> open, int target)
      : thread_([this, open = std::move(open), target] {
          const Count count = open();
          while (!stop_ && all_ == 0) {
            const int now = count();
            const Clock::rep at = Clock::now().time_since_epoch().count();
            seen_ = now;
            if (now > 0 && first_ == 0) first_ = at;
            if (now >= target) all_ = at;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
          }
        }) {}
  ~DiskWatch() {
    stop_ = true;
    thread_.join();
  }
  DiskWatch(const DiskWatch&) = delete;
  DiskWatch& operator=(const DiskWatch&) = delete;

  // When the count was first above 0, and first at its target.
  std::optional<Clock::time_point> first() const { return at(first_); }
  std::optional<Clock::time_point> all() const { return at(all_); }
  int seen() const { return seen_; }

 private:
  static std::optional<Clock::time_point> at(const std::atomic<Clock::rep>& ticks) {
    const Clock::rep value = ticks;
    if (value == 0) return std::nullopt;
    return Clock::time_point(Clock::duration(value));
  }

  std::atomic<bool> stop_{false};
  std::atomic<Clock::rep> first_{0};
  std::atomic<Clock::rep> all_{0};
  std::atomic<int> seen_{0};
  std::thread thread_;
};

// The library rows that match `where`, counted in the library file.
std::unique_ptr<DiskWatch> watchRows(const QString& library, const QString& where, int target) {
  return std::make_unique<DiskWatch>(
      [library, where]() -> DiskWatch::Count {
        const auto other = std::make_shared<apptest::SecondConnection>(library, QStringLiteral("row-watch"));
        return [other, where] { return other->count(where); };
      },
      target);
}

// How many of the files are gone.
std::unique_ptr<DiskWatch> watchGone(const QStringList& paths) {
  return std::make_unique<DiskWatch>(
      [paths]() -> DiskWatch::Count {
        return [paths, left = paths]() mutable {
          left.erase(
              std::remove_if(left.begin(), left.end(), [](const QString& path) { return !QFileInfo::exists(path); }),
              left.end());
          return int(paths.size() - left.size());
        };
      },
      int(paths.size()));
}

// The folder the downloads are saved in: beside the data folder, not in it.
QString videosFolder() {
  const QString folder = QDir(qEnvironmentVariable("XDG_DATA_HOME")).absoluteFilePath(QStringLiteral("Videos"));
  QDir().mkpath(folder);
  return folder;
}

// `rows` new downloads' rows, as the program adds them (in one transaction,
// for speed), which `other` then holds; their fileIds, empty when the
// library did not take them or could not be held.
QVector<int> holdNewDownloads(Database& library, apptest::SecondConnection& other, int rows) {
  QVector<int> ids;
  QSqlDatabase connection = QSqlDatabase::database();
  connection.transaction();
  for (int row = 1; row <= rows; ++row) {
    const QString n = QString::number(row);
    const int fileId = library.libraryInsert(
        "title " + n, 0, QStringLiteral("mp4"), QString(), QStringLiteral("720p"), QString(),
        DataManage::tempFileNames(MEDIA_VIDEO, QStringLiteral("mp4")), videosFolder() + "/title " + n + ".mp4",
        "https://cdn.example/v/" + n, "https://site.example/watch?v=" + n, QString(), MEDIA_VIDEO | MEDIA_DOWNLOADING);
    if (fileId > 0) ids << fileId;
  }
  connection.commit();
  if (ids.size() != rows) {
    std::fprintf(stderr, "the library took %d of %d rows\n", int(ids.size()), rows);
    return {};
  }
  if (!other.hold()) {
    std::fprintf(stderr, "the library could not be held\n");
    return {};
  }
  return ids;
}

// What main() does before the window, then the window (not yet shown).
MainWindow* newMainWindow(QApplication& app) {
  // The configuration the build made, as the tests load it.
  AppConfig::instance()->loadFrom(QStringLiteral(FETCHORA_BUILT_CONFIG), buildsettings::configKey());
  vui::installApplicationFont();
  app.setStyleSheet(vui::applicationStyleSheet());
  WebBridge::createInstance();
  auto* window = new MainWindow();
  window->setWindowTitle(QGuiApplication::applicationDisplayName());
  return window;
}

// The window's thumbnail worker ends before the window does, as in main().
void closeMainWindow(MainWindow* window) {
  VImageTool::instance()->stop();
  VImageTool::instance()->wait(3000);
  delete window;
}

// Release mode after the window shows: the downloads from their start to
// the release of the held library and after. Prints the figures; 1 when
// the run went wrong.
int finishWhileHeld(DataManage* model, int writes) {
  if (!runUntil([&] { return !model->libraryLoading(); })) return 1;
  const QString path = Database::instance()->path();
  apptest::SecondConnection other(path);
  QVector<LibraryItemPtr> items;
  for (int row = 1; row <= writes; ++row) {
    const QString n = QString::number(row);
    items << model->addDownload(MEDIA_VIDEO, videosFolder() + "/title " + n + ".mp4", "title " + n, QString(),
                                QStringLiteral("mp4"), QString(), QStringLiteral("720p"),
                                "https://site.example/watch?v=" + n, "https://cdn.example/v/" + n, QString(),
                                QString());
    if (items.last()->callbackId() <= 0) {
      std::fprintf(stderr, "download %d did not start\n", row);
      return 1;
    }
  }
  for (const LibraryItemPtr& item : items) fakeengine::callbacks().begin(item->callbackId(), 200, 1);
  const QString begun = QStringLiteral("filesize = 1 AND media_type = %1").arg(MEDIA_VIDEO | MEDIA_DOWNLOADING);
  if (!runUntil([&] { return other.count(begun) == writes; })) {
    std::fprintf(stderr, "%d of %d downloads begun in the library\n", other.count(begun), writes);
    return 1;
  }
  if (!other.hold()) {
    std::fprintf(stderr, "the library could not be held\n");
    return 1;
  }
  const Clock::time_point held = Clock::now();
  int archived = 0;
  QObject::connect(model, &DataManage::sArchivesLibraryItem, [&] { ++archived; });
  // The downloads end in waves, each download's file written just before
  // its end: every completion lists the downloading folder, which a user's
  // does not fill with thousands of files at once.
  for (int first = 0; first < writes; first += kWave) {
    const int end = std::min(first + kWave, writes);
    for (int i = first; i < end; ++i) {
      QFile file(items[i]->firstTempFile());
      if (!file.open(QIODevice::WriteOnly) || file.write("x") != 1) {
        std::fprintf(stderr, "cannot write %s\n", qPrintable(file.fileName()));
        return 1;
      }
      file.close();
      fakeengine::callbacks().done(items[i]->callbackId(), -1);
    }
    if (!runUntil([&] { return archived == end; })) {
      std::fprintf(stderr, "%d of %d downloads finished\n", archived, end);
      return 1;
    }
  }
  runUntil([&] { return msBetween(held, Clock::now()) >= kHeldMs; });
  const QString finished = QStringLiteral("media_type = %1").arg(MEDIA_VIDEO);
  if (other.count(finished) != 0) {
    std::fprintf(stderr, "records were made while the library was held\n");
    return 1;
  }
  QStringList records;
  for (const LibraryItemPtr& item : items) records << CompletionRecord::pathFor(item->temp_filename);
  const std::unique_ptr<DiskWatch> made = watchRows(path, finished, writes);
  const std::unique_ptr<DiskWatch> settled = watchGone(records);
  apptest::EventLoopStall stall;
  const Clock::time_point released = Clock::now();
  if (!other.commit()) return 1;
  const bool done = runUntil([&] {
    return made->all() && settled->all() && msBetween(std::max(*made->all(), *settled->all()), Clock::now()) >= 1000;
  });
  const qint64 longest = stall.longestMs();
  if (!done) {
    std::fprintf(stderr, "%d of %d records in the library, %d of their completion records removed after %lld s\n",
                 made->seen(), writes, settled->seen(), kDeadlineMs / 1000);
    return 1;
  }
  std::printf("writes=%d held_ms=%.1f first_made_ms=%.1f all_made_ms=%.1f settled_ms=%.1f max_stall_ms=%lld\n", writes,
              msBetween(held, released), msBetween(released, *made->first()), msBetween(released, *made->all()),
              msBetween(released, *settled->all()), static_cast<long long>(longest));
  return 0;
}

int runRelease(QApplication& app, int writes) {
  // Only the engine's reports are played: everything they set off is the
  // program's own.
  VrelayUtil::useEngineApi(fakeengine::api());
  MainWindow* window = newMainWindow(app);
  window->show();
  const int result = finishWhileHeld(DataManage::instance().data(), writes);
  closeMainWindow(window);
  return result;
}

int runPrepare(int writes, bool finish) {
  const QString path = libraryPath();
  auto library = std::make_unique<Database>(path);
  if (!library->isOpen()) {
    std::fprintf(stderr, "the library did not open: %s\n", qPrintable(library->openProblem()));
    return 1;
  }
  apptest::SecondConnection other(path);
  const QVector<int> ids = holdNewDownloads(*library, other, writes);
  if (ids.isEmpty()) return 1;
  for (int row = 0; row < ids.size(); ++row) {
    if (finish)
      library->updateFileInfoAndPath(ids[row], kKeptSize, MEDIA_VIDEO, QStringLiteral("03:25"),
                                     videosFolder() + "/title " + QString::number(row + 1) + ".mp4");
    else
      library->updateFileInfo(ids[row], kKeptSize, MEDIA_VIDEO | MEDIA_DOWNLOADING, QStringLiteral("03:25"));
  }
  // The program quits while the library is still held.
  library.reset();
  other.commit();
  // The file of kept writes beside the library, as the program names it.
  const QString keptWrites = WriteJournal(path, {}).path();
  const QFileInfo file(keptWrites);
  if (!file.isFile() || file.size() == 0) {
    std::fprintf(stderr, "the program kept no file of writes at %s\n", qPrintable(keptWrites));
    return 1;
  }
  if (other.count(QStringLiteral("filesize = %1").arg(kKeptSize)) != 0) {
    std::fprintf(stderr, "writes were made while the library was held\n");
    return 1;
  }
  const QString data = QDir(qEnvironmentVariable("XDG_DATA_HOME")).absolutePath();
  std::printf("journal=%s bytes=%lld\n", qPrintable(QDir(data).relativeFilePath(file.absoluteFilePath())),
              static_cast<long long>(file.size()));
  return 0;
}

int runSwell(int entries) {
  QFile file(WriteJournal(libraryPath(), {}).path());
  if (!file.open(QIODevice::ReadOnly)) {
    std::fprintf(stderr, "no file of kept writes at %s\n", qPrintable(file.fileName()));
    return 1;
  }
  QByteArray content = file.readAll();
  file.close();
  const QJsonArray kept = QJsonDocument::fromJson(content).array();
  if (kept.isEmpty() || !content.endsWith(']')) {
    std::fprintf(stderr, "the file of kept writes is not a list\n");
    return 1;
  }
  // Appended as text: a list this long is slow to make as a document.
  content.chop(1);
  qint64 number = 0;
  for (const QJsonValue& entry : kept) number = std::max(number, qint64(entry.toObject().value("number").toDouble()));
  for (int i = kept.size(); i < entries; ++i) {
    const int fileId = kept.at(i % kept.size()).toObject().value("fileId").toInt();
    content += R"(,{"kind":"errorCode","code":0,"fileId":)" + QByteArray::number(fileId) + R"(,"number":)" +
               QByteArray::number(++number) + '}';
  }
  content += ']';
  if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(content) != content.size()) {
    std::fprintf(stderr, "cannot write %s\n", qPrintable(file.fileName()));
    return 1;
  }
  std::printf("bytes=%lld\n", static_cast<long long>(content.size()));
  return 0;
}

// The main window's first paint.
class FirstPaint : public QObject {
 public:
  std::optional<Clock::time_point> at;

 protected:
  bool eventFilter(QObject* object, QEvent* event) override {
    if (event->type() == QEvent::Paint && !at) at = Clock::now();
    return QObject::eventFilter(object, event);
  }
};

int runStart(QApplication& app, Clock::time_point started, int rows, int kept) {
  // The real engine, loaded as the program loads it.
  if (qEnvironmentVariableIsEmpty("FETCHORA_ENGINE")) qputenv("FETCHORA_ENGINE", FETCHORA_BENCH_ENGINE);
  MainWindow* window = newMainWindow(app);
  FirstPaint paint;
  window->installEventFilter(&paint);
  DataManage* model = DataManage::instance().data();
  std::optional<Clock::time_point> firstRows, allRows;
  int handed = 0;
  QObject::connect(model, &DataManage::sInsertLibraryAllItems, [&](const QVector<LibraryItemPtr>& items) {
    handed += items.size();
    if (!items.isEmpty() && !firstRows) firstRows = Clock::now();
  });
  QObject::connect(model, &DataManage::sLibraryLoading, [&](bool loading) {
    if (!loading && !allRows) allRows = Clock::now();
  });
  window->show();
  const std::unique_ptr<DiskWatch> made =
      kept > 0 ? watchRows(Database::instance()->path(), QStringLiteral("filesize = %1").arg(kKeptSize), kept)
               : nullptr;
  std::optional<apptest::EventLoopStall> stall;
  const bool done = runUntil([&] {
    if (paint.at && !stall) stall.emplace();
    return paint.at && allRows && (!made || made->all());
  });
  const qint64 longest = stall ? stall->longestMs() : -1;
  closeMainWindow(window);
  if (!done) {
    std::fprintf(stderr, "the start did not finish in %lld s: painted %d, rows handed %d of %d, kept writes %d of %d\n",
                 kDeadlineMs / 1000, paint.at ? 1 : 0, handed, rows, made ? made->seen() : 0, kept);
    return 1;
  }
  std::printf("rows=%d first_paint_ms=%.1f first_rows_ms=%.1f all_rows_ms=%.1f kept_made_ms=%.1f max_stall_ms=%lld\n",
              handed, msBetween(started, *paint.at), msBetween(started, *firstRows), msBetween(started, *allRows),
              made ? msBetween(started, *made->all()) : 0.0, static_cast<long long>(longest));
  return handed == rows ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const Clock::time_point started = Clock::now();
  const bool start = argc == 4 && qstrcmp(argv[1], "start") == 0;
  const bool release = argc == 3 && qstrcmp(argv[1], "release") == 0;
  if (qEnvironmentVariableIsEmpty("XDG_DATA_HOME")) {
    std::fprintf(stderr, "XDG_DATA_HOME must name the data folder of the run\n");
    return 2;
  }
  // Named as the program is.
  QCoreApplication::setApplicationName(QStringLiteral("Fetchora"));
  if (start || release) {
    // What main() does before the application object.
    vui::prepareHighDpiScaling();
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    vui::prepareBrowserSandbox(::geteuid() == 0);
  }
  QApplication app(argc, argv);
  const QStringList args = app.arguments();
  if (start) return runStart(app, started, args[2].toInt(), args[3].toInt());
  if (release) return runRelease(app, args[2].toInt());
  if ((args.size() == 3 || args.size() == 4) && args[1] == "prepare")
    return runPrepare(args[2].toInt(), args.size() == 4 && args[3] == "finish");
  if (args.size() == 3 && args[1] == "swell") return runSwell(args[2].toInt());
  std::fprintf(stderr,
               "usage: library_writes_bench release <writes> | prepare <writes> [size|finish] | swell <entries> | "
               "start <rows> <kept>\n");
  return 2;
}
