// The Downloading and Downloaded pages: the row's state table, its button
// and menu, the library menu with captured opens, a finished download
// moving from one page to the other, and the badge count.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>

#include <QHash>

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QSignalSpy>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QTranslator>

#include "app_test_kit.h"
#include "core/data_manage.h"
#include "core/database.h"
#include "core/second_connection.h"
#include "fake_engine.h"
#include "library_rows.h"
#include "open_catcher.h"
#include "ui/dialogs/vdialogs.h"
#include "ui/dialogs/vmenu.h"
#include "ui/library/downloading_row_state.h"
#include "ui/library/library_thumbnails.h"
#include "ui/library/vdownloaded_item_wd.h"
#include "ui/library/vdownloaded_wd.h"
#include "ui/library/vdownloading_item_wd.h"
#include "ui/library/vdownloading_wd.h"
#include "ui/library/vlibrary_list.h"
#include "ui/library/vlibrary_row_delegate.h"
#include "ui/library/vlibrary_row_layout.h"
#include "ui/shell/vtitle_wd.h"

namespace {

using Look = DownloadingRowState::Look;

struct StateCase {
  const char* name;
  int state;
  int httpCode;
  bool live;
  const char* text;  // nullptr: the previous text stays
  const char* icon;  // "" no icon
  const char* tooltip;
  bool enabled;
  bool pausable = true;
  bool awaitingLogin = true;
};

const StateCase kStates[] = {
    {"restored", 0, 200, false, "pause", ":/fch/resource/img/download_mini.png", "download", true},
    {"downloading", 1, 200, false, "3.00MB/s", ":/fch/resource/img/pause.png", "pause", true},
    {"paused", 2, 200, false, "pause", ":/fch/resource/img/download_mini.png", "download", true},
    {"waiting", 8, 200, false, "waiting in queue ...", ":/fch/resource/img/waiting.png", "", false},
    {"analysing", 0x1000, 200, false, "analyzing ...", ":/fch/resource/img/waiting.png", "", false},
    {"analysingWaiting", 0x1008, 200, false, "analyzing ...", ":/fch/resource/img/waiting.png", "", false},
    {"converting", 0x10, 200, false, "converting ...", ":/fch/resource/img/pause.png", "pause", true},
    {"convertWaiting", 0x410, 200, false, "waiting for conversion ...", ":/fch/resource/img/pause.png", "pause",
     true},
    {"convertPaused", 0x110, 200, false, "converting pause", ":/fch/resource/img/download_mini.png", "download",
     true},
    {"merging", 0x20, 200, false, "merging ...", ":/fch/resource/img/pause.png", "pause", true},
    {"mergeWaiting", 0x820, 200, false, "waiting for merge ...", ":/fch/resource/img/pause.png", "pause", true},
    {"mergePaused", 0x220, 200, false, "merging pause", ":/fch/resource/img/download_mini.png", "download", true},
    {"pausedConvert", 0x102, 200, false, "pause", ":/fch/resource/img/download_mini.png", "download", true},
    {"loginNeeded", 0x40, 10003, false, "Login required", ":/fch/resource/img/download_mini-disable.png", "", false},
    {"loginAbandoned", 0x40, 10003, false, "Login required", ":/fch/resource/img/download_mini.png", "download", true,
     true, false},
    {"secondLogin", 0x40, 100031, false, "download error:100031", ":/fch/resource/img/download_mini.png", "download",
     true},
    {"dashDownloading", 1, 200, false, "3.00MB/s", ":/fch/resource/img/waiting.png", "", false, false},
    {"dashMerging", 0x20, 200, false, "merging ...", ":/fch/resource/img/waiting.png", "", false, false},
    {"dashPaused", 2, 200, false, "pause", ":/fch/resource/img/download_mini.png", "download", true, false},
    {"cancelled", 4, 200, false, nullptr, "", "", false},
    {"moving", 0x2000, 200, false, "moving ...", ":/fch/resource/img/waiting.png", "", false},
    {"failed", 0x40, 403, false, "download error:403", ":/fch/resource/img/download_mini.png", "download", true},
    {"liveDownloading", 1, 200, true, "3.00MB/s", ":/fch/resource/img/end.png", "end the current download task",
     true},
    {"liveWaiting", 8, 200, true, "waiting in queue ...", ":/fch/resource/img/end.png",
     "end the current download task", true},
};

class RowStates : public ::testing::TestWithParam<StateCase> {};

TEST_P(RowStates, TextIconTooltipAndButton) {
  const StateCase& c = GetParam();
  const Look look = DownloadingRowState::stateLook(c.state, c.httpCode, c.live, QStringLiteral("3.00MB/s"),
                                                  QStringLiteral("earlier"), c.pausable, c.awaitingLogin);
  EXPECT_EQ(look.text, c.text ? QString::fromUtf8(c.text) : QStringLiteral("earlier"));
  EXPECT_EQ(look.icon, QString::fromUtf8(c.icon));
  EXPECT_EQ(look.tooltip, QString::fromUtf8(c.tooltip));
  EXPECT_EQ(look.enabled, c.enabled);
}

INSTANTIATE_TEST_SUITE_P(Table, RowStates, ::testing::ValuesIn(kStates),
                         [](const ::testing::TestParamInfo<StateCase>& info) { return std::string(info.param.name); });

QAction* actionById(VMenu* menu, int id) {
  for (QAction* action : menu->actions())
    if (action->data().toInt() == id) return action;
  ADD_FAILURE() << "no action " << id;
  return nullptr;
}

using apptest::clickRowButton;
using apptest::rightClickRow;

class LibraryPages : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir.isValid());
    fakeengine::clearCalls();
    model = DataManage::instance();
  }
  void TearDown() override { VDialogs::setModalHook(nullptr); }

  // A download through the model; the fake engine takes it as task n.
  LibraryItemPtr download(const QString& title, int kind = MEDIA_VIDEO) {
    return model->addDownload(kind, dir.filePath(title + ".mp4"), title, QString(), QStringLiteral("mp4"),
                              QStringLiteral("01:00"), QStringLiteral("720P"),
                              QStringLiteral("http://127.0.0.1:9/watch?v=") + title,
                              QStringLiteral("http://127.0.0.1:9/") + title + ".mp4", QString(), QString());
  }

  // The page at a size that shows its rows, on screen and active.
  static void showPage(QWidget& page) {
    page.resize(900, 600);
    page.show();
    QApplication::setActiveWindow(&page);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&page));
  }

  // The download's file on disk, finished, as a row of the Downloaded page.
  static void finishOnPage(const LibraryItemPtr& item, VDownloadedWd& page) {
    QFile file(item->filepath);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("media");
    file.close();
    item->media_type &= ~MEDIA_DOWNLOADING;
    ASSERT_TRUE(page.insertItem(item));
  }

  QTemporaryDir dir;
  QSharedPointer<DataManage> model;
};

TEST_F(LibraryPages, DownloadingRowFollowsTheModelAndItsButtonPausesAndResumes) {
  VDownloadingWd page;
  page.resize(900, 600);
  QSignalSpy counts(model.data(), &DataManage::sDownloadintCountUpdated);
  const LibraryItemPtr item = download(QStringLiteral("first"));
  ASSERT_EQ(page.list()->count(), 1);
  EXPECT_EQ(counts.last().at(0).toInt(), 1);
  const DownloadingRowState* row = page.rowAt(0);
  ASSERT_NE(row, nullptr);
  EXPECT_EQ(row->stateText(), QStringLiteral("waiting in queue ..."));
  EXPECT_FALSE(row->buttonEnabled());

  model->onSDownloadBegin(item->callbackId(), 200, 10485760, false);
  model->onSDownloading(item->callbackId(), 0, -1, 10485760, 0, 3407872, 3145728);
  EXPECT_EQ(item->state(), FILE_DOWNLOADING);
  EXPECT_EQ(row->stateText(), item->speedText());
  EXPECT_EQ(item->sizeText(), QStringLiteral("3.25MB/10.00MB"));
  EXPECT_TRUE(row->buttonEnabled());

  clickRowButton(page, 0);
  EXPECT_EQ(item->state(), FILE_PAUSED);
  EXPECT_EQ(row->stateText(), QStringLiteral("pause"));
  clickRowButton(page, 0);
  model->onSDownloadOperateState(item->callbackId(), 8);  // what the engine reports on resuming
  EXPECT_EQ(item->state(), FILE_WAITING);
  EXPECT_EQ(page.list()->count(), 1) << "a resumed download keeps its row";
  EXPECT_EQ(row->stateText(), QStringLiteral("waiting in queue ..."));
}

// A translation made for the row's texts: it knows them only in the row
// widget's context, as a translator working from the row's class would
// file them.
class RowContextTranslator : public QTranslator {
 public:
  bool isEmpty() const override { return false; }
  QString translate(const char* context, const char* sourceText, const char* /*disambiguation*/,
                    int /*n*/) const override {
    if (qstrcmp(context, "VDownloadingItemWd") != 0) return QString();
    return QStringLiteral("[") + QString::fromUtf8(sourceText) + QStringLiteral("]");
  }
};

TEST_F(LibraryPages, TheRowsStateTextsAreTranslatedInTheRowsContext) {
  RowContextTranslator translator;
  ASSERT_TRUE(QCoreApplication::installTranslator(&translator));
  struct Removal {
    QTranslator* t;
    ~Removal() { QCoreApplication::removeTranslator(t); }
  } removal{&translator};
  VDownloadingWd page;
  page.resize(900, 600);
  const LibraryItemPtr item = download(QStringLiteral("translated"));
  const DownloadingRowState* row = page.rowAt(0);
  ASSERT_NE(row, nullptr);
  EXPECT_EQ(row->stateText(), QStringLiteral("[waiting in queue ...]"));
  model->onSDownloadBegin(item->callbackId(), 200, 10485760, false);
  model->onSDownloading(item->callbackId(), 0, -1, 10485760, 0, 3407872, 3145728);
  clickRowButton(page, 0);
  ASSERT_EQ(item->state(), FILE_PAUSED);
  EXPECT_EQ(row->stateText(), QStringLiteral("[pause]"));
}

// Without a widget per row the button is still found: Enter on the current
// row presses it, and the pointing hand shows over it only.
TEST_F(LibraryPages, EnterPressesTheRowsButtonAndTheHandShowsOverIt) {
  VDownloadingWd page;
  page.resize(900, 600);
  page.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&page));
  const LibraryItemPtr item = download(QStringLiteral("keys"));
  model->onSDownloadBegin(item->callbackId(), 200, 10485760, false);
  model->onSDownloading(item->callbackId(), 0, -1, 10485760, 0, 3407872, 3145728);
  ASSERT_EQ(item->state(), FILE_DOWNLOADING);
  page.list()->setCurrentIndex(page.list()->model()->index(0, 0));
  QTest::keyClick(page.list(), Qt::Key_Return);
  EXPECT_EQ(item->state(), FILE_PAUSED);

  QWidget* rows = page.list()->viewport();
  QTest::mouseMove(rows, page.rowLayout(0).button.center());
  EXPECT_EQ(rows->cursor().shape(), Qt::PointingHandCursor);
  QTest::mouseMove(rows, page.rowLayout(0).title.center());
  EXPECT_EQ(rows->cursor().shape(), Qt::ArrowCursor);
}

TEST_F(LibraryPages, DownloadingMenuOffersWhatTheStateAllowsAndDeletesWithoutAsking) {
  VDownloadingWd page;
  page.resize(900, 600);
  const LibraryItemPtr item = download(QStringLiteral("menu"));
  model->onSDownloading(item->callbackId(), 0, -1, 1000, 0, 10, 5);
  ASSERT_NE(page.rowAt(0), nullptr);
  rightClickRow(page, 0);
  ASSERT_NE(page.menu(), nullptr);
  EXPECT_FALSE(actionById(page.menu(), VDownloadingWd::ActDownload)->isVisible());
  EXPECT_TRUE(actionById(page.menu(), VDownloadingWd::ActPause)->isVisible());
  EXPECT_FALSE(actionById(page.menu(), VDownloadingWd::ActEnd)->isVisible());
  actionById(page.menu(), VDownloadingWd::ActPause)->trigger();
  EXPECT_EQ(item->state(), FILE_PAUSED);

  rightClickRow(page, 0);
  EXPECT_TRUE(actionById(page.menu(), VDownloadingWd::ActDownload)->isVisible());
  EXPECT_FALSE(actionById(page.menu(), VDownloadingWd::ActPause)->isVisible());
  actionById(page.menu(), VDownloadingWd::ActCopyLink)->trigger();
  EXPECT_EQ(QGuiApplication::clipboard()->text(), item->sourceUrl);
  QSignalSpy source(model.data(), &DataManage::sViewSourceLink);
  actionById(page.menu(), VDownloadingWd::ActSourcePage)->trigger();
  ASSERT_EQ(source.size(), 1);
  EXPECT_EQ(source.at(0).at(0).toString(), item->sourceUrl);

  // A temporary file of the download goes with the row; nothing is asked.
  const QString temp = item->firstTempFile();
  QDir().mkpath(QFileInfo(temp).absolutePath());
  { QFile f(temp); ASSERT_TRUE(f.open(QIODevice::WriteOnly)); }
  int asked = 0;
  VDialogs::setModalHook([&](QDialog*) { ++asked; return int(QMessageBox::Yes); });
  QSignalSpy counts(model.data(), &DataManage::sDownloadintCountUpdated);
  actionById(page.menu(), VDownloadingWd::ActDelete)->trigger();
  EXPECT_EQ(asked, 0);
  EXPECT_EQ(page.list()->count(), 0);
  EXPECT_TRUE(page.list()->isHidden());
  EXPECT_FALSE(QFile::exists(temp));
  ASSERT_FALSE(counts.isEmpty());
  EXPECT_EQ(counts.last().at(0).toInt(), 0);
  EXPECT_EQ(model->itemByFileId(item->fileId, false), nullptr) << "the library row is marked removed";
}

// A finished download that does not fit at its target: the row says why,
// in the system's words, instead of a number.
TEST_F(LibraryPages, AFailedMoveNamesItsCauseOnTheRow) {
  apptest::SmallTmpfs full(64 * 1024);
  if (!full.problem().isEmpty()) GTEST_SKIP() << full.problem().toStdString();
  VDownloadingWd page;
  const LibraryItemPtr item =
      model->addDownload(MEDIA_VIDEO, full.filePath(QStringLiteral("big.mp4")), QStringLiteral("big"), QString(),
                         QStringLiteral("mp4"), QString(), QStringLiteral("720p"), QStringLiteral("http://127.0.0.1:9/w"),
                         QStringLiteral("http://127.0.0.1:9/big.mp4"), QString(), QString());
  {
    QFile temp(item->firstTempFile());
    ASSERT_TRUE(temp.open(QIODevice::WriteOnly));
    temp.write(QByteArray(100 * 1024, 'v'));
  }
  model->onSDownloadBegin(item->callbackId(), 200, 100 * 1024, false);
  model->onSDownloadDone(item->callbackId(), -1);
  const DownloadingRowState* row = page.rowAt(0);
  ASSERT_NE(row, nullptr);
  // The move runs off the window's thread; its failure comes back to the row.
  EXPECT_TRUE(QTest::qWaitFor([&] { return item->state() == FILE_ERROR; }, 30000)) << item->state();
  EXPECT_EQ(row->stateText(), QStringLiteral("No space left on device"));
  EXPECT_TRUE(row->buttonEnabled());
  EXPECT_TRUE(QDir(full.path()).isEmpty(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot));
  EXPECT_EQ(QFileInfo(item->firstTempFile()).size(), 100 * 1024);
}

TEST_F(LibraryPages, CancelledRowsButtonIsDisabled) {
  VDownloadingWd page;
  const LibraryItemPtr item = download(QStringLiteral("cancel"));
  const DownloadingRowState* row = page.rowAt(0);
  ASSERT_NE(row, nullptr);
  item->state_ = FILE_CANCELLED;
  emit model->sUpdateLibraryItem(item);
  EXPECT_FALSE(row->buttonEnabled());
}

TEST_F(LibraryPages, FinishedDownloadMovesToTheLibraryOnTop) {
  VDownloadingWd downloading;
  VDownloadedWd downloaded;
  const LibraryItemPtr older = download(QStringLiteral("older"));
  const LibraryItemPtr newer = download(QStringLiteral("newer"));
  ASSERT_EQ(downloading.list()->count(), 2);
  EXPECT_TRUE(downloaded.list()->isHidden());
  QSignalSpy counts(model.data(), &DataManage::sDownloadintCountUpdated);
  for (const LibraryItemPtr& item : {older, newer}) {
    item->media_type &= ~MEDIA_DOWNLOADING;
    emit model->sArchivesLibraryItem(item);
  }
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_EQ(downloading.list()->count(), 0);
  EXPECT_EQ(counts.last().at(0).toInt(), 0);
  ASSERT_EQ(downloaded.list()->count(), 2);
  EXPECT_FALSE(downloaded.list()->isHidden());
  EXPECT_EQ(downloaded.itemAt(0)->fileId, newer->fileId);
  EXPECT_EQ(VDownloadedItemWd::kindText(downloaded.itemAt(0)->media_type, downloaded.itemAt(0)->quality),
            QStringLiteral("720P \t\t\t  MP4"));
}

TEST_F(LibraryPages, DownloadedMenuPlaysRevealsCopiesAndDeletesToTheTrash) {
  qputenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent");  // no file manager: the folder opens
  OpenCatcher opens;
  VDownloadedWd page;
  page.resize(900, 600);
  const LibraryItemPtr item = download(QStringLiteral("done"));
  ASSERT_NO_FATAL_FAILURE(finishOnPage(item, page));
  // The model answers from its database for finished rows.
  LibraryItemPtr stored = model->itemByFileId(item->fileId, false);
  ASSERT_NE(stored, nullptr);

  apptest::doubleClickRow(page, 0);
  ASSERT_EQ(opens.opened.size(), 1);
  EXPECT_EQ(opens.opened.last(), QUrl::fromLocalFile(item->filepath));

  rightClickRow(page, 0);
  ASSERT_NE(page.menu(), nullptr);
  actionById(page.menu(), VDownloadedWd::ActPlay)->trigger();
  EXPECT_EQ(opens.opened.last(), QUrl::fromLocalFile(item->filepath));
  actionById(page.menu(), VDownloadedWd::ActOpenFolder)->trigger();
  EXPECT_TRUE(QTest::qWaitFor([&] { return opens.opened.size() == 3; }, 5000));
  EXPECT_EQ(opens.opened.last(), QUrl::fromLocalFile(dir.path()));
  actionById(page.menu(), VDownloadedWd::ActCopyLink)->trigger();
  EXPECT_EQ(QGuiApplication::clipboard()->text(), item->sourceUrl);

  // Asked first; No keeps everything.
  VDialogs::setModalHook([](QDialog*) { return int(QMessageBox::No); });
  actionById(page.menu(), VDownloadedWd::ActDelete)->trigger();
  EXPECT_EQ(page.list()->count(), 1);
  EXPECT_TRUE(QFile::exists(item->filepath));
  VDialogs::setModalHook([](QDialog*) { return int(QMessageBox::Yes); });
  actionById(page.menu(), VDownloadedWd::ActDelete)->trigger();
  EXPECT_EQ(page.list()->count(), 0);
  EXPECT_TRUE(page.list()->isHidden());
  EXPECT_FALSE(QFile::exists(item->filepath));
  const QString trashed = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) +
                          QStringLiteral("/Trash/files/done.mp4");
  EXPECT_TRUE(QFile::exists(trashed)) << "the file is in the trash, not gone";
}

// The offscreen platform opens nothing itself: without a caught scheme the
// desktop reports that no program takes the file, folder or link.
TEST_F(LibraryPages, OpeningWithNoProgramSaysSoAndRevealFallsBackToTheFolder) {
  qputenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent");  // no file manager to reveal the file
  VDownloadedWd page;
  page.resize(900, 600);
  const LibraryItemPtr item = download(QStringLiteral("done"));
  ASSERT_NO_FATAL_FAILURE(finishOnPage(item, page));
  rightClickRow(page, 0);
  ASSERT_NE(page.menu(), nullptr);
  VTitleWd title;
  QAction* support = nullptr;
  for (QAction* action : title.ensureOptionMenu()->actions())
    if (action->text() == QStringLiteral("Support")) support = action;
  ASSERT_NE(support, nullptr);

  QStringList told;
  VDialogs::setModalHook([&](QDialog* dialog) {
    if (auto* box = qobject_cast<QMessageBox*>(dialog)) told << box->text();
    return int(QMessageBox::Ok);
  });
  const struct {
    const char* name;
    QAction* action;
    const char* scheme;
    QUrl opens;  // with a program; empty: any mailto link
    const char* said;
  } cases[] = {
      {"Play", actionById(page.menu(), VDownloadedWd::ActPlay), "file", QUrl::fromLocalFile(item->filepath),
       "No program is set to open this kind of file"},
      {"Open Containing Folder", actionById(page.menu(), VDownloadedWd::ActOpenFolder), "file",
       QUrl::fromLocalFile(dir.path()), "No program is set to open folders"},
      {"Support", support, "mailto", QUrl(), "No program is set to open e-mail links"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    told.clear();
    c.action->trigger();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !told.isEmpty(); }, 5000)) << "nothing opened and nothing said";
    EXPECT_EQ(told.size(), 1);
    EXPECT_TRUE(told.first().startsWith(QLatin1String(c.said))) << told.first().toStdString();

    told.clear();
    OpenCatcher opens(QString::fromLatin1(c.scheme));
    c.action->trigger();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !opens.opened.isEmpty(); }, 5000));
    if (!c.opens.isEmpty()) {
      EXPECT_EQ(opens.opened.first(), c.opens);
    }
    EXPECT_TRUE(told.isEmpty()) << told.join('|').toStdString();
  }
}

// The keys answer the question as the dialog is really shown: Enter and
// Escape both keep the file, and No is the button Enter would press.
TEST_F(LibraryPages, EnterAndEscapeDoNotConfirmTheDeleteQuestion) {
  VDownloadedWd page;
  page.resize(900, 600);
  const LibraryItemPtr item = download(QStringLiteral("kept"));
  ASSERT_NO_FATAL_FAILURE(finishOnPage(item, page));

  for (const Qt::Key key : {Qt::Key_Return, Qt::Key_Enter, Qt::Key_Escape}) {
    const std::unique_ptr<char[]> keyName(QTest::toString(key));
    SCOPED_TRACE(keyName.get());
    int asked = 0;
    bool noIsDefault = false;
    VDialogs::setModalHook([&](QDialog* dialog) {
      ++asked;
      auto* box = qobject_cast<QMessageBox*>(dialog);
      if (!box) return int(QMessageBox::Yes);
      box->show();
      QApplication::setActiveWindow(box);
      noIsDefault = box->defaultButton() == box->button(QMessageBox::No);
      QTest::keyClick(QApplication::focusWidget() ? QApplication::focusWidget() : box, key);
      return box->isVisible() ? int(QMessageBox::Yes) : box->result();
    });
    ASSERT_EQ(page.list()->count(), 1);
    rightClickRow(page, 0);
    actionById(page.menu(), VDownloadedWd::ActDelete)->trigger();
    EXPECT_EQ(asked, 1);
    EXPECT_TRUE(noIsDefault);
    EXPECT_EQ(page.list()->count(), 1);
    EXPECT_TRUE(QFile::exists(item->filepath));
  }
}

TEST_F(LibraryPages, PlayIsNotOfferedForSubtitlesAndDeleteAllKeepsFiles) {
  VDownloadedWd page;
  // A subtitle finished in an earlier run, its file on disk, beside a
  // download that is still running.
  const QString path = dir.filePath(QStringLiteral("sub.vtt"));
  QFile file(path);
  ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  file.write("WEBVTT\n");
  file.close();
  const QSharedPointer<Database> db = Database::instance();
  const int finished = db->libraryInsert(QStringLiteral("sub"), 7, QStringLiteral("vtt"), QString(), QString(),
                                         QStringLiteral("{}"), QString(), path, QString(),
                                         QStringLiteral("http://127.0.0.1:9/watch?v=sub"), QString(), MEDIA_SUBTITLE);
  ASSERT_GT(finished, 0);
  const LibraryItemPtr running = download(QStringLiteral("running"));
  model->loadLibrary();
  ASSERT_EQ(page.list()->count(), 1);
  ASSERT_EQ(page.itemAt(0)->fileId, finished);

  rightClickRow(page, 0);
  EXPECT_FALSE(actionById(page.menu(), VDownloadedWd::ActPlay)->isVisible());
  QString question;
  VDialogs::setModalHook([&](QDialog* dialog) {
    if (auto* box = qobject_cast<QMessageBox*>(dialog)) question = box->text();
    return int(QMessageBox::Yes);
  });
  actionById(page.menu(), VDownloadedWd::ActDeleteAll)->trigger();
  // The question says what Yes does: the list goes, the files stay.
  EXPECT_EQ(question, QStringLiteral("Clear the list of downloaded files? The files themselves stay on disk."));
  EXPECT_EQ(page.list()->count(), 0);
  EXPECT_TRUE(page.list()->isHidden());
  EXPECT_TRUE(QFile::exists(path)) << "Delete All forgets the rows, not the files";
  // The library forgot the finished row, and only it: the running download
  // stays, also after a restart. The library is cleared off the window's
  // thread.
  EXPECT_TRUE(QTest::qWaitFor([&] { return !db->selectLibraryItem(finished); }, 10000));
  EXPECT_FALSE(model->itemByFileId(finished, false));
  EXPECT_TRUE(db->selectLibraryItem(running->fileId));
}

TEST_F(LibraryPages, EmptyPageLinkSwitchesToSearch) {
  VDownloadingWd page;
  page.resize(900, 600);
  page.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&page));
  QWidget* link = page.findChild<QWidget*>(QStringLiteral("searchLab"));
  ASSERT_NE(link, nullptr);
  page.repaint();
  EXPECT_TRUE(link->isVisible());
  EXPECT_GT(link->width(), 0) << "the link lies over the sentence's last words";
  QSignalSpy pages(model.data(), &DataManage::sSwitchMainwindowPage);
  QTest::mouseClick(link, Qt::LeftButton);
  ASSERT_EQ(pages.size(), 1);
  EXPECT_EQ(pages.at(0).at(0).value<PageTypes>(), SearchPage);
}

// `rows` finished videos in the real library file, titled "title 0" on;
// the fileIds of the first and the last. The first row is the program's
// own; the others are copies of it that differ in what names a row, made
// by one statement (a large library in seconds, also under sanitizers).
void fillLibrary(int rows, const QTemporaryDir& dir, int* first, int* last) {
  *first = Database::instance()->libraryInsert(
      QStringLiteral("title 0"), 1048576, QStringLiteral("mp4"), QStringLiteral("03:25"), QStringLiteral("720p"),
      QStringLiteral("{}"), QString(), dir.filePath(QStringLiteral("0.mp4")), QString(),
      QStringLiteral("http://127.0.0.1:9/watch?v=0"), QString(), MEDIA_VIDEO);
  ASSERT_GT(*first, 0);
  QSqlQuery copies(QSqlDatabase::database());
  ASSERT_TRUE(copies.prepare(QStringLiteral(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < :count) "
      "INSERT INTO library (title, filesize, format, duration, quality, meta, createtm, media_type, filestate, "
      "downloadUrl, sourceUrl, filepath, thumbnail, temp_filename, errorcode) "
      "SELECT 'title ' || i, filesize + i, format, duration, quality, meta, createtm, media_type, filestate, "
      "downloadUrl, 'http://127.0.0.1:9/watch?v=' || i, :folder || '/' || i || '.mp4', thumbnail, temp_filename, "
      "errorcode FROM library, n WHERE fileId = :first ORDER BY i")));
  copies.bindValue(QStringLiteral(":count"), rows - 1);
  copies.bindValue(QStringLiteral(":folder"), dir.path());
  copies.bindValue(QStringLiteral(":first"), *first);
  ASSERT_TRUE(copies.exec()) << copies.lastError().text().toStdString();
  QSqlQuery top(QStringLiteral("SELECT MAX(fileId), COUNT(*) FROM library"), QSqlDatabase::database());
  ASSERT_TRUE(top.next());
  *last = top.value(0).toInt();
  ASSERT_EQ(top.value(1).toInt(), rows);
}

// A library of thousands of finished rows, in a real library file: the
// window answers while they load, ends with every row newest first, and
// asks for the thumbnails of the rows in view only.
TEST_F(LibraryPages, ALargeLibraryLoadsWhileTheWindowAnswers) {
  constexpr int kRows = 5000;
  int first = 0, last = 0;
  ASSERT_NO_FATAL_FAILURE(fillLibrary(kRows, dir, &first, &last));

  VDownloadedWd page;
  page.resize(900, 600);
  page.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&page));
  // Input that comes in as the load starts is answered before it ends.
  int rowsWhenAnswered = -1;
  QTimer::singleShot(0, &page, [&] { rowsWhenAnswered = page.list()->count(); });
  model->loadLibrary();
  ASSERT_TRUE(QTest::qWaitFor([&] { return page.list()->count() == kRows; }, 60000)) << page.list()->count();
  EXPECT_GE(rowsWhenAnswered, 0) << "the window did not answer during the load";
  EXPECT_LT(rowsWhenAnswered, kRows) << "the window answered only after the whole library was in";

  EXPECT_EQ(page.itemAt(0)->fileId, last);
  EXPECT_EQ(page.itemAt(kRows - 1)->fileId, first);
  for (int row = 1; row < kRows; ++row)
    ASSERT_LT(page.itemAt(row)->fileId, page.itemAt(row - 1)->fileId) << "row " << row;

  LibraryThumbnails* thumbnails = static_cast<VLibraryRowDelegate*>(page.list()->itemDelegate())->thumbnails();
  EXPECT_TRUE(QTest::qWaitFor([&] { return thumbnails->asked(*page.itemAt(0)); }, 5000));
  EXPECT_FALSE(thumbnails->asked(*page.itemAt(kRows - 1)));
  page.list()->scrollToBottom();
  EXPECT_TRUE(QTest::qWaitFor([&] { return thumbnails->asked(*page.itemAt(kRows - 1)); }, 5000));
  EXPECT_FALSE(thumbnails->asked(*page.itemAt(kRows / 2))) << "a row never in view";
}

// While a library of 100,000 rows loads, the page says so instead of a
// count over rows not yet laid out, and a right click where rows will be
// opens no menu: no action can reach a row the user never saw. Once in,
// the list opens at its top with nothing selected, and the menu acts on
// the row under the pointer, whose title the question names.
TEST_F(LibraryPages, ARightClickWhileTheLibraryLoadsOpensNoMenuAndTheListOpensAtTheTop) {
  constexpr int kRows = 100000;
  int first = 0, last = 0;
  ASSERT_NO_FATAL_FAILURE(fillLibrary(kRows, dir, &first, &last));
  VDownloadedWd page;
  ASSERT_NO_FATAL_FAILURE(showPage(page));

  // The click lands after the second piece of the load, while more follow.
  int pieces = 0;
  bool listShown = true, menuOpened = true;
  QString header;
  QObject::connect(model.data(), &DataManage::sInsertLibraryAllItems, &page, [&] {
    if (++pieces != 2) return;
    QCoreApplication::processEvents();
    listShown = page.list()->isVisible();
    header = page.headerText();
    QTest::mouseClick(page.list()->viewport(), Qt::RightButton, Qt::NoModifier, QPoint(300, 50));
    QTest::mouseClick(&page, Qt::RightButton, Qt::NoModifier, QPoint(300, 100));
    menuOpened = page.menu() && page.menu()->isVisible();
  });
  model->loadLibrary();
  ASSERT_TRUE(QTest::qWaitFor([&] { return page.list()->count() == kRows && !model->libraryLoading(); }, 120000))
      << page.list()->count();
  ASSERT_GE(pieces, 2);
  EXPECT_FALSE(listShown) << "rows shown before they are all in";
  EXPECT_EQ(header, QStringLiteral("Downloaded (loading ...)"));
  EXPECT_FALSE(menuOpened) << "a menu opened on rows the user does not see";

  EXPECT_EQ(page.headerText(), QStringLiteral("Downloaded (%1)").arg(kRows));
  ASSERT_TRUE(page.list()->isVisible());
  EXPECT_TRUE(page.list()->selectionModel()->selectedIndexes().isEmpty());
  QCoreApplication::processEvents();
  EXPECT_EQ(page.list()->indexAt(QPoint(5, 5)).row(), 0) << "the list opens at its top";
  EXPECT_EQ(page.itemAt(0)->fileId, last);

  // The row under the pointer is the one the menu acts on.
  const LibraryItemPtr shown = page.itemAt(1);
  rightClickRow(page, 1);
  ASSERT_NE(page.menu(), nullptr);
  EXPECT_TRUE(page.menu()->isVisible());
  QString question;
  VDialogs::setModalHook([&](QDialog* dialog) {
    if (auto* box = qobject_cast<QMessageBox*>(dialog)) question = box->text();
    return int(QMessageBox::Yes);
  });
  actionById(page.menu(), VDownloadedWd::ActDelete)->trigger();
  EXPECT_TRUE(question.contains(shown->title)) << question.toStdString();
  EXPECT_EQ(page.list()->count(), kRows - 1);
  EXPECT_EQ(page.rowOf(shown->fileId), -1);
  EXPECT_EQ(page.itemAt(0)->fileId, last) << "only the row under the pointer went";
}

// Delete on a row with the focus asks first, naming the row's title as
// plain text (titles come from web sites); No keeps the row, Yes removes
// it, on either page.
TEST_F(LibraryPages, TheDeleteKeyAsksAboutTheFocusedRowByItsTitle) {
  VDownloadedWd downloaded;
  ASSERT_NO_FATAL_FAILURE(finishOnPage(download(QStringLiteral("finished <b>one")), downloaded));
  VDownloadingWd downloading;
  download(QStringLiteral("running <i>one"));
  for (VLibraryPage* page : {static_cast<VLibraryPage*>(&downloaded), static_cast<VLibraryPage*>(&downloading)}) {
    SCOPED_TRACE(page->metaObject()->className());
    ASSERT_NO_FATAL_FAILURE(showPage(*page));
    page->list()->setFocus(Qt::TabFocusReason);
    ASSERT_EQ(QApplication::focusWidget(), page->list());
    const QString title = page->itemAt(0)->title;
    for (const QMessageBox::StandardButton answer : {QMessageBox::No, QMessageBox::Yes}) {
      QString question;
      Qt::TextFormat format = Qt::AutoText;
      VDialogs::setModalHook([&](QDialog* dialog) {
        if (auto* box = qobject_cast<QMessageBox*>(dialog)) question = box->text(), format = box->textFormat();
        return int(answer);
      });
      QTest::keyClick(QApplication::focusWidget(), Qt::Key_Delete);
      EXPECT_TRUE(question.contains(title)) << question.toStdString();
      EXPECT_EQ(format, Qt::PlainText);
      EXPECT_EQ(page->list()->count(), answer == QMessageBox::No ? 1 : 0);
    }
    page->hide();
  }
}

// A download that finishes while the library is still to come shows at
// once, on top, and stays one row when the library brings it again.
TEST_F(LibraryPages, ARowThatFinishesBeforeTheLibraryLoadsShowsAtOnceAndOnlyOnce) {
  int first = 0, last = 0;
  ASSERT_NO_FATAL_FAILURE(fillLibrary(2, dir, &first, &last));
  model->announceLibraryLoad();
  VDownloadedWd page;
  page.resize(900, 600);
  EXPECT_EQ(page.headerText(), QStringLiteral("Downloaded (loading ...)"));
  const LibraryItemPtr item = download(QStringLiteral("early"));
  item->media_type &= ~MEDIA_DOWNLOADING;
  emit model->sArchivesLibraryItem(item);
  ASSERT_EQ(page.list()->count(), 1);
  EXPECT_FALSE(page.list()->isHidden());
  model->loadLibrary();
  ASSERT_TRUE(QTest::qWaitFor([&] { return !model->libraryLoading(); }, 10000));
  ASSERT_EQ(page.list()->count(), 3);
  EXPECT_EQ(page.itemAt(0), item);
  EXPECT_EQ(page.itemAt(1)->fileId, last);
  EXPECT_EQ(page.itemAt(2)->fileId, first);
  EXPECT_EQ(page.headerText(), QStringLiteral("Downloaded (3)"));
}

// The finished rows the library still shows, read on the program's own
// connection.
int finishedRowsInLibrary() {
  QSqlQuery query(QSqlDatabase::database());
  if (!query.exec(QStringLiteral("SELECT COUNT(*) FROM library WHERE filestate != 2 AND (media_type & 16) = 0")) ||
      !query.next())
    return -1;
  return query.value(0).toInt();
}

// The download's engine work ends with its file on disk: the model puts it at
// its name and records it, and the Downloaded page shows it.
void finishThroughTheModel(DataManage& model, const LibraryItemPtr& item) {
  QFile temp(item->firstTempFile());
  ASSERT_TRUE(temp.open(QIODevice::WriteOnly)) << temp.fileName().toStdString();
  temp.write("media");
  temp.close();
  model.onSDownloadBegin(item->callbackId(), 200, 5, false);
  model.onSDownloadDone(item->callbackId(), -1);
  ASSERT_TRUE(QTest::qWaitFor([&] { return !item->isDownloading(); }, 30000)) << item->state();
}

// "Delete All" chosen on a row of the Downloaded page, answered Yes.
void deleteAllFrom(VDownloadedWd& page, int row) {
  VDialogs::setModalHook([](QDialog*) { return int(QMessageBox::Yes); });
  rightClickRow(page, row);
  ASSERT_NE(page.menu(), nullptr);
  ASSERT_TRUE(page.menu()->isVisible()) << "no menu on the row";
  actionById(page.menu(), VDownloadedWd::ActDeleteAll)->trigger();
}

// Delete All while a library of 100,000 rows is still loading: from then on
// nothing of that load reaches the page, which stays empty once the load
// and the clearing are done, as the library does.
TEST_F(LibraryPages, DeleteAllDuringTheLoadLeavesNoRowOfTheLoadOnThePage) {
  constexpr int kRows = 100000;
  int first = 0, last = 0;
  ASSERT_NO_FATAL_FAILURE(fillLibrary(kRows, dir, &first, &last));
  VDownloadedWd page;
  ASSERT_NO_FATAL_FAILURE(showPage(page));
  // A download that finished before the load: its row shows while the
  // library loads, and its menu offers Delete All.
  ASSERT_NO_FATAL_FAILURE(finishThroughTheModel(*model, download(QStringLiteral("early"))));
  ASSERT_EQ(page.list()->count(), 1);

  int pieces = 0;
  bool asked = false;
  QObject::connect(model.data(), &DataManage::sInsertLibraryAllItems, &page, [&] {
    if (++pieces != 2) return;
    deleteAllFrom(page, 0);
    asked = page.list()->count() == 0;
  });
  model->loadLibrary();
  ASSERT_TRUE(QTest::qWaitFor([&] { return !model->libraryLoading() && finishedRowsInLibrary() == 0; }, 120000))
      << finishedRowsInLibrary() << " finished rows left";
  ASSERT_TRUE(asked) << "Delete All did not empty the page";
  QCoreApplication::processEvents();
  EXPECT_EQ(page.list()->count(), 0) << "rows of the load reached the page after Delete All";
  EXPECT_TRUE(page.list()->isHidden());
  EXPECT_EQ(page.headerText(), QStringLiteral("Downloaded (0)"));
}

// Delete All while another program holds the library for longer than the
// clearing waits: the page stays empty, the user is told in plain words
// what happened and what to do, and once the other program lets go the
// library is cleared as well: the page and the library agree.
TEST_F(LibraryPages, DeleteAllWhileAnotherProgramHoldsTheLibraryIsMadeOnceItIsFree) {
  constexpr int kRows = 10000;
  int first = 0, last = 0;
  ASSERT_NO_FATAL_FAILURE(fillLibrary(kRows, dir, &first, &last));
  VDownloadedWd page;
  ASSERT_NO_FATAL_FAILURE(showPage(page));
  model->loadLibrary();
  ASSERT_TRUE(QTest::qWaitFor([&] { return !model->libraryLoading(); }, 120000));
  ASSERT_EQ(page.list()->count(), kRows);

  model->setRecordRetry(1000000, 50);
  QSignalSpy message(model.data(), &DataManage::sShowMessage);
  std::optional<apptest::LibraryHolder> holder;
  holder.emplace(Database::instance()->path(), true);
  ASSERT_TRUE(holder->holds());
  ASSERT_NO_FATAL_FAILURE(deleteAllFrom(page, 0));
  EXPECT_EQ(page.list()->count(), 0);

  ASSERT_TRUE(QTest::qWaitFor([&] { return message.count() > 0; }, 60000)) << "the user was not told";
  const QString text = message[0][0].toString();
  EXPECT_TRUE(text.contains(QStringLiteral("in use by another program"))) << text.toStdString();
  EXPECT_TRUE(text.contains(QStringLiteral("Close the program"))) << text.toStdString();
  for (const char* driver : {"database is locked", "Unable to fetch row"})
    EXPECT_FALSE(text.contains(QLatin1String(driver))) << text.toStdString();
  EXPECT_EQ(finishedRowsInLibrary(), kRows) << "cleared past the other program's lock";

  holder.reset();
  EXPECT_TRUE(QTest::qWaitFor([&] { return finishedRowsInLibrary() == 0; }, 60000))
      << finishedRowsInLibrary() << " finished rows stay in the library";
  QCoreApplication::processEvents();
  EXPECT_EQ(page.list()->count(), 0);
  EXPECT_EQ(message.count(), 1);
}

// A download asked while a long Delete All holds the library shows its row
// at once, waiting; it starts once the clearing is done. One deleted while
// it waits is never started and stays out of the library.
TEST_F(LibraryPages, ADownloadAskedDuringALongDeleteAllShowsAtOnceAsWaiting) {
  const QString library = Database::instance()->path();
  apptest::SecondConnection other(library);
  apptest::SecondConnection probe(library, QStringLiteral("write-lock-probe"), 0);
  other.addRows(2000, 0);
  other.exec(QStringLiteral("CREATE TRIGGER slow AFTER UPDATE OF filestate ON library WHEN NEW.fileId = 1 "
                            "BEGIN SELECT count(*) FROM library a, library b, library c WHERE c.fileId <= 5; END"));
  VDownloadingWd page;
  ASSERT_NO_FATAL_FAILURE(showPage(page));
  model->removeArchivedItems();
  ASSERT_TRUE(QTest::qWaitFor([&] { return probe.writeLockHeldElsewhere(); }, 60000))
      << "the clearing never held the library";

  const LibraryItemPtr asked = download(QStringLiteral("asked"));
  ASSERT_EQ(page.list()->count(), 1) << "nothing shows for the click";
  ASSERT_EQ(page.itemAt(0), asked);
  const DownloadingRowState* row = page.rowAt(0);
  ASSERT_NE(row, nullptr);
  EXPECT_EQ(row->stateText(), QStringLiteral("waiting in queue ..."));
  EXPECT_FALSE(row->buttonEnabled());

  const LibraryItemPtr dropped = download(QStringLiteral("dropped"));
  ASSERT_EQ(page.list()->count(), 2);
  ASSERT_EQ(page.itemAt(1), dropped);
  rightClickRow(page, 1);
  ASSERT_NE(page.menu(), nullptr);
  ASSERT_TRUE(QTest::qWaitFor([&] { return page.menu()->isVisible(); }, 5000));
  actionById(page.menu(), VDownloadingWd::ActDelete)->trigger();
  ASSERT_EQ(page.list()->count(), 1);

  // The downloads the model starts; the rows' thumbnails go through the same
  // export.
  const auto started = [] {
    QList<FakeCall> downloads;
    for (const FakeCall& call : fakeengine::callsOf(QStringLiteral("downloadFile")))
      if (call.extra.endsWith(QLatin1String(".mp4"))) downloads << call;
    return downloads;
  };
  ASSERT_TRUE(QTest::qWaitFor([&] { return !started().isEmpty(); }, 60000)) << "the download never started";
  EXPECT_FALSE(probe.writeLockHeldElsewhere());
  EXPECT_EQ(other.count(QStringLiteral("filestate != 2 AND (media_type & 16) = 0")), 0);
  QCoreApplication::processEvents();
  ASSERT_EQ(started().size(), 1);
  EXPECT_EQ(started()[0].extra, QStringLiteral("http://127.0.0.1:9/asked.mp4"));
  EXPECT_EQ(started()[0].text, asked->temp_filename);
  EXPECT_GT(asked->fileId, 0);
  ASSERT_EQ(page.list()->count(), 1) << "the row was shown twice";
  EXPECT_EQ(page.itemAt(0), asked);
  EXPECT_EQ(other.count(QStringLiteral("filestate = 1 AND title = 'asked'")), 1);
  EXPECT_EQ(other.count(QStringLiteral("filestate = 1 AND title = 'dropped'")), 0) << "a deleted download stayed";
}

// A download the library refused before it had an id (the library refuses
// the row - here a trigger another program left, as a constraint or a
// damaged page would - and no write of the program's own waits, so that it
// is tried at once) shows as failed; once the library is mended the row's
// button asks the library again, and the download is recorded once and
// started.
TEST_F(LibraryPages, ADownloadTheLibraryRefusedIsStartedAgainFromItsRow) {
  VDownloadingWd page;
  ASSERT_NO_FATAL_FAILURE(showPage(page));
  const LibraryItemPtr first = download(QStringLiteral("first"));
  ASSERT_GT(first->fileId, 0);
  model->setRecordRetry(1000000, 20);
  std::optional<apptest::SecondConnection> mender;
  mender.emplace(Database::instance()->path(), QStringLiteral("mender"));
  ASSERT_TRUE(mender->exec(QStringLiteral("CREATE TRIGGER refuse BEFORE INSERT ON library WHEN NEW.title = 'refused' "
                                          "BEGIN SELECT RAISE(ABORT, 'refused'); END")));
  ASSERT_EQ(Database::instance()->pendingWrites(), 0) << "a write waits for the library";
  QSignalSpy message(model.data(), &DataManage::sShowMessage);
  const LibraryItemPtr refused = download(QStringLiteral("refused"));
  ASSERT_EQ(refused->state(), FILE_ERROR);
  ASSERT_LT(refused->fileId, 0);
  EXPECT_EQ(message.count(), 1);
  const int row = page.rowOf(refused->fileId);
  ASSERT_GE(row, 0);
  ASSERT_TRUE(page.rowAt(row)->buttonEnabled());

  ASSERT_TRUE(mender->exec(QStringLiteral("DROP TRIGGER refuse")));
  mender.reset();
  fakeengine::clearCalls();
  clickRowButton(page, row);
  EXPECT_TRUE(QTest::qWaitFor([&] { return refused->fileId > 0 && refused->callbackId() > 0; }, 60000))
      << refused->fileId << " " << refused->state();
  EXPECT_NE(refused->state(), FILE_ERROR);
  apptest::SecondConnection other(Database::instance()->path(), QStringLiteral("check"));
  EXPECT_EQ(other.count(QStringLiteral("title = 'refused' AND filestate = 1")), 1);
  EXPECT_EQ(page.rowOf(refused->fileId), row);
  EXPECT_EQ(page.list()->count(), 2);
}

// What a part of a painted row shows: its background (the commonest colour
// in its rectangle) and the contrast of its most distinct pixel on it.
struct PartLook {
  QRgb background = 0;
  double contrast = 1;
};

PartLook lookOf(const QImage& image, const QRect& rect) {
  QHash<QRgb, int> counts;
  for (int y = rect.top(); y <= rect.bottom(); ++y)
    for (int x = rect.left(); x <= rect.right(); ++x) ++counts[image.pixel(x, y) | 0xFF000000];
  PartLook look;
  int most = 0;
  for (auto it = counts.cbegin(); it != counts.cend(); ++it)
    if (it.value() > most) most = it.value(), look.background = it.key();
  for (auto it = counts.cbegin(); it != counts.cend(); ++it)
    look.contrast = std::max(look.contrast, apptest::contrastRatio(it.key(), look.background));
  return look;
}

struct RowPart {
  const char* name;
  QRect LibraryRowLayout::*rect;
};

// Every text and icon of a selected row reads as well as on the row
// unselected; the selection itself still shows.
void expectSelectionLegible(const VLibraryPage& page, const QImage& unselected, const QImage& selected,
                            std::initializer_list<RowPart> parts) {
  const LibraryRowLayout layout = page.rowLayout(0);
  for (const RowPart& part : parts) {
    SCOPED_TRACE(part.name);
    const QRect rect = layout.*part.rect;
    ASSERT_FALSE(rect.isEmpty());
    const PartLook before = lookOf(unselected, rect);
    const PartLook after = lookOf(selected, rect);
    EXPECT_GT(before.contrast, 2.0) << "the part is painted";
    EXPECT_GE(after.contrast, 0.8 * before.contrast) << before.contrast << " unselected, " << after.contrast
                                                     << " selected";
  }
  const QPoint blank = layout.thumbnail.topRight() + QPoint(10, 0);
  EXPECT_NE(unselected.pixel(blank), selected.pixel(blank)) << "the selection does not show";
}

TEST_F(LibraryPages, ASelectedRowKeepsItsTextsAndIconsLegible) {
  {
    SCOPED_TRACE("Downloaded");
    VDownloadedWd page;
    ASSERT_NO_FATAL_FAILURE(showPage(page));
    ASSERT_NO_FATAL_FAILURE(finishOnPage(download(QStringLiteral("finished")), page));
    const QImage unselected = page.list()->viewport()->grab().toImage();
    QTest::mouseClick(page.list()->viewport(), Qt::LeftButton, Qt::NoModifier, page.rowLayout(0).title.center());
    ASSERT_EQ(page.list()->selectionModel()->selectedIndexes().size(), 1);
    expectSelectionLegible(page, unselected, page.list()->viewport()->grab().toImage(),
                           {{"title", &LibraryRowLayout::title},
                            {"kind", &LibraryRowLayout::kind},
                            {"date", &LibraryRowLayout::date},
                            {"size", &LibraryRowLayout::size}});
  }
  {
    SCOPED_TRACE("Downloading");
    VDownloadingWd page;
    ASSERT_NO_FATAL_FAILURE(showPage(page));
    const LibraryItemPtr item = download(QStringLiteral("running"));
    const auto run = [&] {
      model->onSDownloadBegin(item->callbackId(), 200, 10485760, false);
      model->onSDownloading(item->callbackId(), 0, -1, 10485760, 0, 3407872, 3145728);
      ASSERT_EQ(item->state(), FILE_DOWNLOADING);
    };
    ASSERT_NO_FATAL_FAILURE(run());
    model->pauseDownload(item);
    ASSERT_EQ(page.rowAt(0)->stateText(), QStringLiteral("pause"));
    const QImage unselected = page.list()->viewport()->grab().toImage();
    // Paused again by its button, which also selects the row: the resume
    // arrow must show on the selection.
    model->startDownload(item, true);
    ASSERT_NO_FATAL_FAILURE(run());
    clickRowButton(page, 0);
    ASSERT_EQ(page.rowAt(0)->stateText(), QStringLiteral("pause"));
    ASSERT_EQ(page.list()->selectionModel()->selectedIndexes().size(), 1);
    expectSelectionLegible(page, unselected, page.list()->viewport()->grab().toImage(),
                           {{"title", &LibraryRowLayout::title},
                            {"kind", &LibraryRowLayout::kind},
                            {"size", &LibraryRowLayout::size},
                            {"state", &LibraryRowLayout::state},
                            {"button", &LibraryRowLayout::button}});
  }
}

// A row that leaves takes its selection with it, and a click beside the
// rows leaves none: a later Delete cannot fall on a row nobody chose.
TEST_F(LibraryPages, TheSelectionIsNotPassedOnAndAClickBesideTheRowsClearsIt) {
  VDialogs::setModalHook([](QDialog*) { return int(QMessageBox::Yes); });
  VDownloadedWd downloaded;
  for (int i = 0; i < 3; ++i)
    ASSERT_NO_FATAL_FAILURE(finishOnPage(download(QStringLiteral("done%1").arg(i)), downloaded));
  VDownloadingWd downloading;
  for (int i = 0; i < 3; ++i) download(QStringLiteral("running%1").arg(i));
  const struct {
    const char* name;
    VLibraryPage* page;
    int deleteId;
  } cases[] = {{"Downloading", &downloading, VDownloadingWd::ActDelete},
               {"Downloaded", &downloaded, VDownloadedWd::ActDelete}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    VLibraryPage& page = *c.page;
    ASSERT_NO_FATAL_FAILURE(showPage(page));
    ASSERT_EQ(page.list()->count(), 3);
    QWidget* rows = page.list()->viewport();
    QTest::mouseClick(rows, Qt::LeftButton, Qt::NoModifier, page.rowLayout(1).title.center());
    ASSERT_EQ(page.list()->selectionModel()->selectedRows().size(), 1);
    rightClickRow(page, 1);
    ASSERT_NE(page.menu(), nullptr);
    actionById(page.menu(), c.deleteId)->trigger();
    ASSERT_EQ(page.list()->count(), 2);
    EXPECT_TRUE(page.list()->selectionModel()->selectedRows().isEmpty()) << "the selection passed on";

    QTest::mouseClick(rows, Qt::LeftButton, Qt::NoModifier, page.rowLayout(0).title.center());
    ASSERT_EQ(page.list()->selectionModel()->selectedRows().size(), 1);
    QTest::mouseClick(rows, Qt::LeftButton, Qt::NoModifier, QPoint(300, page.rowRect(1).bottom() + 50));
    EXPECT_TRUE(page.list()->selectionModel()->selectedRows().isEmpty()) << "a click beside the rows";
    page.hide();
  }
}

// However narrow the list and however large the fonts, no two parts of a
// row share room, and each stays inside the row; at full width nothing is
// shortened.
struct RowWidthCase {
  int width;
  qreal scale;
};

class RowLayouts : public ::testing::TestWithParam<RowWidthCase> {};

TEST_P(RowLayouts, NoTwoPartsOverlap) {
  const RowWidthCase c = GetParam();
  const QFont title = libraryTitleFont(c.scale);
  const QFont detail = libraryDetailFont(c.scale);
  LibraryRowContent finished;
  finished.kind = VLibraryRowDelegate::kindText(MEDIA_VIDEO, QStringLiteral("1080P"));
  finished.date = QStringLiteral("2026/12/17 02:40");
  finished.size = QStringLiteral("1023.99MB");
  LibraryRowContent failing = finished;
  failing.date.clear();
  failing.downloading = true;
  failing.size = QStringLiteral("1023.99MB/2047.99MB");
  failing.state = QStringLiteral("The disk is full: /media/someone/a rather long mount point");
  LibraryRowContent live = failing;
  live.state = QStringLiteral("512.00KB/s");
  live.liveWidth = 36;
  for (const LibraryRowContent& content : {finished, failing, live}) {
    SCOPED_TRACE(content.state.toStdString() + " " + std::to_string(c.width) + " x" + std::to_string(c.scale));
    const QRect row(0, 300, c.width, libraryRowHeight(title, detail, content.downloading));
    const LibraryRowLayout l = layoutLibraryRow(row, content, title, detail);
    const struct {
      const char* name;
      QRect rect;
      QString text;
    } parts[] = {{"thumbnail", l.thumbnail, {}}, {"title", l.title, {}},        {"kind icon", l.kindIcon, {}},
                 {"kind", l.kind, content.kind}, {"live", l.live, {}},          {"date", l.date, content.date},
                 {"size", l.size, content.size}, {"state", l.state, content.state}, {"button", l.button, {}}};
    for (const auto& part : parts) {
      if (part.rect.isNull()) continue;
      EXPECT_TRUE(row.contains(part.rect)) << part.name;
      for (const auto& other : parts) {
        if (&other != &part && !other.rect.isNull()) {
          EXPECT_FALSE(part.rect.intersects(other.rect)) << part.name << " and " << other.name;
        }
      }
    }
    // Every text has room, if only for its ellipsis.
    for (const auto& part : parts)
      if (!part.text.isEmpty()) {
        EXPECT_GE(part.rect.width(), QFontMetrics(detail).horizontalAdvance(QStringLiteral("..."))) << part.name;
      }
    EXPECT_GE(l.kindIcon.top(), l.title.bottom()) << "details under the title";
    if (content.downloading) {
      EXPECT_GT(l.progress.top(), l.state.bottom());
      EXPECT_LE(l.progress.bottom(), row.bottom());
    }
    if (c.width >= 1366 && c.scale == 1) {
      for (const auto& part : parts)
        if (!part.text.isEmpty()) {
          EXPECT_EQ(part.rect.width(), libraryTextWidth(part.text, detail)) << part.name << " shortened";
        }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Widths, RowLayouts,
                         ::testing::Values(RowWidthCase{480, 1}, RowWidthCase{480, 1.25}, RowWidthCase{480, 2},
                                           RowWidthCase{800, 1}, RowWidthCase{800, 1.25}, RowWidthCase{800, 2},
                                           RowWidthCase{1366, 1}, RowWidthCase{1366, 1.25}, RowWidthCase{1366, 2}),
                         [](const ::testing::TestParamInfo<RowWidthCase>& info) {
                           return std::to_string(info.param.width) + "px_x" +
                                  std::to_string(int(info.param.scale * 100));
                         });

}  // namespace
