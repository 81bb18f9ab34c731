// What the window tells of the library's writes that wait: a Delete All or
// new downloads asked while the library cannot take them. The real start-up
// (the main window and its pages), real SQLite files, and the message boxes
// the window puts up, counted.
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QMessageBox>
#include <QRegularExpression>
#include <QTest>
#include <optional>

#include "app_test_kit.h"
#include "core/data_manage.h"
#include "core/database.h"
#include "core/second_connection.h"
#include "core/storage_path.h"
#include "fake_engine.h"
#include "library_rows.h"
#include "ui/dialogs/vdialogs.h"
#include "ui/dialogs/vmenu.h"
#include "ui/library/vdownloaded_wd.h"
#include "ui/library/vdownloading_wd.h"
#include "ui/library/vlibrary_list.h"
#include "ui/shell/main_window.h"

namespace {

constexpr int kDeadlineMs = 60000;
const QString kFinishedShown = QStringLiteral("filestate != 2 AND (media_type & 16) = 0");
const QString kUnfinishedShown = QStringLiteral("filestate != 2 AND (media_type & 16) != 0");

QString libraryFile() {
  return StoragePath::databaseFile(Database::libraryName());
}

// Rows of the library, counted on a connection of its own that is closed
// again: one left open on a library the program opened read-only would keep
// the program's own connections read-only too.
int rowsInLibrary(const QString& where) {
  return apptest::SecondConnection(libraryFile(), QStringLiteral("count")).count(where);
}

// The texts of the message boxes the window has put up so far.
QStringList messageBoxes(const MainWindow& window) {
  QStringList texts;
  for (QMessageBox* box : window.findChildren<QMessageBox*>(QStringLiteral("main_message_box"))) texts << box->text();
  return texts;
}

// The window as the program shows it, with its library loaded and the
// Downloaded page in front.
class LibraryWindow {
 public:
  LibraryWindow() {
    window.show();
    model = DataManage::instance();
  }
  VDownloadedWd* downloaded() { return window.findChild<VDownloadedWd*>(QStringLiteral("right_downloadedWd")); }
  VDownloadingWd* downloading() { return window.findChild<VDownloadingWd*>(QStringLiteral("right_downloadingWd")); }
  // Loaded now, not after the window's start-up delay.
  bool load(int finishedRows) {
    model->loadLibrary();
    return QTest::qWaitFor(
        [&] { return !model->libraryLoading() && downloaded()->list()->count() == finishedRows; }, kDeadlineMs);
  }
  // "Delete All" chosen on the first row of the Downloaded page, answered Yes
  // through the dialog seam.
  void deleteAll() {
    emit model->sSwitchMainwindowPage(DownloadedPage);
    VDialogs::setModalHook([](QDialog*) { return int(QMessageBox::Yes); });
    apptest::rightClickRow(*downloaded(), 0);
    VMenu* menu = downloaded()->menu();
    ASSERT_NE(menu, nullptr);
    ASSERT_TRUE(QTest::qWaitFor([&] { return menu->isVisible(); }, 5000)) << "no menu on the row";
    for (QAction* action : menu->actions())
      if (action->data().toInt() == VDownloadedWd::ActDeleteAll) action->trigger();
    VDialogs::setModalHook(nullptr);
    ASSERT_EQ(downloaded()->list()->count(), 0);
  }
  LibraryItemPtr download(int n) {
    const QString name = QStringLiteral("asked %1").arg(n);
    return model->addDownload(MEDIA_VIDEO, QDir::tempPath() + '/' + name + QStringLiteral(".mp4"), name, QString(),
                              QStringLiteral("mp4"), QStringLiteral("01:00"), QStringLiteral("720p"),
                              QStringLiteral("http://127.0.0.1:9/watch?v=%1").arg(n),
                              QStringLiteral("http://127.0.0.1:9/%1.mp4").arg(n), QString(), QString());
  }

  MainWindow window;
  QSharedPointer<DataManage> model;
};

// A data folder, with a library of finished rows that a former run left in
// it, on a disk that then takes no writes.
struct UnwritableDisk {
  const char* name;
  bool readOnly;  // else full
  // What the user can do about it, and what would not help.
  const char* remedy;
  const char* others[2];
};

void PrintTo(const UnwritableDisk& c, std::ostream* os) { *os << c.name; }

class DeleteAllOnAnUnwritableDisk : public ::testing::TestWithParam<UnwritableDisk> {};

// A library of `rows` finished rows as a run the system ended left it: with
// its write-ahead log and its index beside it, which a read-only folder
// needs to open it at all.
void leaveAsAKilledRunLeftIt(int rows) {
  const QString library = libraryFile();
  const QStringList names = {library, library + QStringLiteral("-wal"), library + QStringLiteral("-shm")};
  QVector<QByteArray> image;
  {
    Database made(library);
    apptest::SecondConnection(library, QStringLiteral("maker")).addRows(rows, 0);
    for (const QString& name : names) {
      QFile file(name);
      ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << name.toStdString();
      image << file.readAll();
    }
  }
  for (int i = 0; i < names.size(); ++i) {
    QFile file(names[i]);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate)) << names[i].toStdString();
    ASSERT_EQ(file.write(image[i]), image[i].size());
  }
}

}  // namespace

// Delete All while the data folder takes no writes from the start: neither
// the library nor the file of kept writes beside it can be written. No
// message promises the next start what is not kept for it; the user is
// told plainly that the clearing is not saved yet, and what to do. It
// waits while the program runs, and is made once the disk takes writes.
TEST_P(DeleteAllOnAnUnwritableDisk, PromisesNothingItCannotKeepAndClearsOnceTheDiskIsWritable) {
  constexpr int kRows = 20;
  const UnwritableDisk& c = GetParam();
  const QString dataHome = QFile::decodeName(qgetenv("XDG_DATA_HOME"));
  ASSERT_TRUE(QDir().mkpath(dataHome));
  apptest::SmallTmpfs disk(4 * 1024 * 1024, dataHome);
  if (!disk.problem().isEmpty()) GTEST_SKIP() << disk.problem().toStdString();
  ASSERT_TRUE(QDir().mkpath(StoragePath::databaseDir()));
  ASSERT_NO_FATAL_FAILURE(leaveAsAKilledRunLeftIt(kRows));
  if (c.readOnly)
    ASSERT_TRUE(disk.makeReadOnly());
  else
    disk.fill(QStringLiteral("filler"));

  LibraryWindow shown;
  ASSERT_TRUE(QTest::qWaitFor([&] { return messageBoxes(shown.window).size() == 1; }, 5000))
      << "the start did not name the disk";
  ASSERT_TRUE(shown.load(kRows)) << shown.downloaded()->list()->count();
  // Given up after two quick tries.
  shown.model->setRecordRetry(2, 20);
  ASSERT_NO_FATAL_FAILURE(shown.deleteAll());

  const auto unsaved = [&] {
    for (const QString& text : messageBoxes(shown.window))
      if (text.contains(QStringLiteral("not saved"))) return true;
    return false;
  };
  EXPECT_TRUE(QTest::qWaitFor(unsaved, kDeadlineMs)) << messageBoxes(shown.window).join('\n').toStdString();
  QCoreApplication::processEvents();
  const QStringList texts = messageBoxes(shown.window);
  for (const QString& text : texts) {
    EXPECT_FALSE(text.contains(QStringLiteral("next time"))) << "a promise the file does not hold: "
                                                             << text.toStdString();
    EXPECT_FALSE(text.contains(QStringLiteral("attempt to write a readonly database"))) << text.toStdString();
  }
  ASSERT_FALSE(texts.isEmpty());
  const QString waits = texts.filter(QStringLiteral("not cleared in the library yet")).value(0);
  EXPECT_TRUE(waits.contains(QLatin1String(c.remedy))) << waits.toStdString();
  for (const char* other : c.others) EXPECT_FALSE(waits.contains(QLatin1String(other))) << waits.toStdString();
  const QString told = texts.last();
  EXPECT_FALSE(told.contains(QRegularExpression(QStringLiteral(": \\p{Lu}")))) << "a capital after a colon: "
                                                                               << told.toStdString();
  EXPECT_TRUE(told.contains(QStringLiteral("the cleared list of downloaded files"))) << told.toStdString();
  EXPECT_TRUE(told.contains(QStringLiteral("lost if Fetchora ends"))) << told.toStdString();
  EXPECT_TRUE(told.contains(QStringLiteral("make room on its disk, or make its folder writable"))) << told.toStdString();
  EXPECT_TRUE(told.contains(QDir(StoragePath::databaseDir()).absolutePath())) << told.toStdString();
  EXPECT_EQ(texts.size(), 3) << "the start, the clearing that waits, the clearing not saved:\n"
                             << texts.join('\n').toStdString();

  // The disk takes writes again: the clearing waiting in memory is made.
  if (c.readOnly)
    ASSERT_TRUE(disk.makeWritable());
  else
    ASSERT_TRUE(QFile::remove(disk.filePath(QStringLiteral("filler"))));
  EXPECT_TRUE(QTest::qWaitFor([&] { return rowsInLibrary(kFinishedShown) == 0; }, kDeadlineMs))
      << rowsInLibrary(kFinishedShown) << " of " << kRows << " finished rows still shown";
  QCoreApplication::processEvents();
  EXPECT_EQ(messageBoxes(shown.window).size(), texts.size());
}

INSTANTIATE_TEST_SUITE_P(Disks, DeleteAllOnAnUnwritableDisk,
                         ::testing::Values(UnwritableDisk{"ReadOnly", true, "Make its folder writable", {"Close the program", "room"}},
                                           UnwritableDisk{"Full", false, "Make room on its disk", {"Close the program", "writable"}}),
                         [](const ::testing::TestParamInfo<UnwritableDisk>& info) {
                           return std::string(info.param.name);
                         });

namespace {

// Downloads asked while another program holds the library.
struct HeldLibraryAsks {
  const char* name;
  bool deleteAll;  // behind a Delete All that waits for the library
  int asked;
};

void PrintTo(const HeldLibraryAsks& c, std::ostream* os) { *os << c.name; }

class DownloadsAskedWhileTheLibraryIsHeld : public ::testing::TestWithParam<HeldLibraryAsks> {};

}  // namespace

// Downloads are asked while another program holds the library: behind a
// Delete All that waits for it (more of them than the library keeps
// waiting in memory), or with nothing else waiting. One message tells of
// the episode; no download is refused, and once the library is free every
// one is recorded once and started from its row.
TEST_P(DownloadsAskedWhileTheLibraryIsHeld, AreAllRecordedWithOneMessage) {
  const HeldLibraryAsks& c = GetParam();
  constexpr int kFinished = 30;
  ASSERT_TRUE(QDir().mkpath(StoragePath::databaseDir()));
  {
    Database made(libraryFile());
    apptest::SecondConnection(libraryFile(), QStringLiteral("maker")).addRows(kFinished, 0);
  }
  const int unfinished = rowsInLibrary(kUnfinishedShown);
  LibraryWindow shown;
  ASSERT_TRUE(shown.load(kFinished));
  shown.model->setRecordRetry(1000000, 20);
  std::optional<apptest::LibraryHolder> holder;
  holder.emplace(libraryFile(), true);
  ASSERT_TRUE(holder->holds());
  if (c.deleteAll) {
    ASSERT_NO_FATAL_FAILURE(shown.deleteAll());
    ASSERT_TRUE(QTest::qWaitFor([&] { return messageBoxes(shown.window).size() == 1; }, kDeadlineMs))
        << "the clearing that waits was not told";
    const QString waits = messageBoxes(shown.window).first();
    EXPECT_TRUE(waits.contains(QStringLiteral("Close the program that uses the library"))) << waits.toStdString();
    for (const char* other : {"room", "writable"}) EXPECT_FALSE(waits.contains(QLatin1String(other))) << waits.toStdString();
  }

  fakeengine::clearCalls();
  QVector<LibraryItemPtr> asked;
  for (int i = 0; i < c.asked; ++i) asked << shown.download(i);
  QCoreApplication::processEvents();
  EXPECT_EQ(shown.downloading()->list()->count(), unfinished + c.asked);
  const QStringList texts = messageBoxes(shown.window);
  EXPECT_EQ(texts.size(), 1) << texts.mid(1, 1).join('\n').toStdString();
  if (!texts.isEmpty()) {
    EXPECT_TRUE(texts.first().contains(QStringLiteral("in use by another program"))) << texts.first().toStdString();
  }
  int refused = 0;
  for (const LibraryItemPtr& item : asked) refused += item->state() == FILE_ERROR ? 1 : 0;
  EXPECT_EQ(refused, 0);

  holder.reset();
  const auto started = [&] {
    int count = 0;
    for (const LibraryItemPtr& item : asked) count += item->fileId > 0 && item->callbackId() > 0 ? 1 : 0;
    return count;
  };
  EXPECT_TRUE(QTest::qWaitFor([&] { return started() == c.asked; }, kDeadlineMs)) << started() << " of " << c.asked;
  const int finished = c.deleteAll ? 0 : kFinished;
  EXPECT_TRUE(QTest::qWaitFor([&] { return rowsInLibrary(kFinishedShown) == finished; }, kDeadlineMs));
  EXPECT_EQ(rowsInLibrary(kUnfinishedShown), unfinished + c.asked);
  for (const LibraryItemPtr& item : {asked.first(), asked.last()})
    EXPECT_EQ(rowsInLibrary(QStringLiteral("title = '%1' AND filestate = 1").arg(item->title)), 1);
  QCoreApplication::processEvents();
  EXPECT_EQ(messageBoxes(shown.window).size(), 1);
  EXPECT_EQ(shown.downloading()->list()->count(), unfinished + c.asked) << "a row shown twice, or lost";
}

INSTANTIATE_TEST_SUITE_P(LibraryWrites, DownloadsAskedWhileTheLibraryIsHeld,
                         ::testing::Values(HeldLibraryAsks{"BehindADeleteAll", true, Database::kMostPendingWrites + 200},
                                           HeldLibraryAsks{"WithNothingElseWaiting", false, 300}),
                         [](const ::testing::TestParamInfo<HeldLibraryAsks>& info) {
                           return std::string(info.param.name);
                         });
