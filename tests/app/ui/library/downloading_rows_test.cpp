// The Downloading page's rows with the real engine (loaded as the program
// loads it), the application's test site scripts and the loopback server:
// deleting a row while its task reports, rows restored after a restart,
// rows whose download needs a login, and DASH rows.
#include <gtest/gtest.h>

#include <QAction>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QUrl>
#include <filesystem>
#include <functional>

#include "app_test_kit.h"
#include "core/cookies_manage.h"
#include "core/data_manage.h"
#include "core/storage_path.h"
#include "core/vrelay_util.h"
#include "library_rows.h"
#include "pattern_file.h"
#include "support/http_server.h"
#include "support/media_fixtures.h"
#include "support/temp_dir.h"
#include "ui/dialogs/vmenu.h"
#include "ui/library/downloading_row_state.h"
#include "ui/library/vdownloading_wd.h"
#include "ui/shell/main_window.h"
#include "ui/vlogin_notice.h"

namespace {

using testkit::FaultPlan;
using testkit::HttpServer;

constexpr int kDeadlineMs = 60000;
constexpr std::uint64_t kBigSize = 1024 * 1024;

QAction* actionById(VMenu* menu, int id) {
  for (QAction* action : menu->actions())
    if (action->data().toInt() == id) return action;
  ADD_FAILURE() << "no action " << id;
  return nullptr;
}

// The ids of the menu's actions that the last opening shows.
QList<int> visibleActions(VMenu* menu) {
  QList<int> ids;
  for (QAction* action : menu->actions())
    if (action->isVisible()) ids << action->data().toInt();
  return ids;
}

using apptest::clickRowButton;
using apptest::rightClickRow;

using apptest::holdsPattern;

// What the engine and the model left in the downloading folder.
QStringList downloadingLeftovers() {
  return QDir(StoragePath::downloadingDir()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden);
}

class DownloadingRows : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(saveDir.isValid());
    ASSERT_TRUE(emptySource.isValid());
    // The scripts as the engine's updater leaves them; the update source is
    // an empty folder, so the updater keeps them.
    qputenv("FETCHORA_UPDATE_BASE_URL", QUrl::fromLocalFile(emptySource.path() + '/').toEncoded());
    const std::filesystem::path target =
        (StoragePath::scriptsDir() + QStringLiteral(".kavel/youtubedl3/")).toStdString();
    std::filesystem::create_directories(target);
    std::filesystem::copy(FETCHORA_TEST_SCRIPTS, target,
                          std::filesystem::copy_options::recursive |
                              std::filesystem::copy_options::overwrite_existing);
    ASSERT_TRUE(VrelayUtil::instance()->isLoaded()) << VrelayUtil::instance()->loadProblem().toStdString();
    VrelayUtil::instance()->checkUpdateYoutbueDl(MainWindow::workPathSpec());
  }
  void TearDown() override { VrelayUtil::instance()->terminationAll(); }

  QString link(const std::string& path) const { return QString::fromStdString(server.url(path)); }

  void serveSlow(const std::string& path, std::uint64_t size = kBigSize) {
    server.serveGenerated(path, size);
    FaultPlan slow;
    slow.bytesPerSecond = 64 * 1024;
    server.setFaults(path, slow);
  }

  static LibraryItemPtr addVideo(DataManage& model, const QString& target, const QString& links,
                                 int mediaType = MEDIA_VIDEO) {
    return model.addDownload(mediaType, target, QFileInfo(target).baseName(), QString(), QStringLiteral("mp4"),
                             QString(), QStringLiteral("720p"), QStringLiteral("http://site.test/watch?v=1"), links,
                             QString(), QString());
  }

  // The program's first run: downloads made by a model of its own on the
  // library, then ended as the program's quit ends them (the engine stops
  // the transfers; the files and the library rows stay).
  void firstRun(const std::function<void(DataManage&)>& work) {
    DataManage model(Database::instance());
    work(model);
    for (const LibraryItemPtr& item : Database::instance()->selectLibraryItems())
      if (LibraryItemPtr running = model.itemByFileId(item->fileId, true)) model.cancelDownload(running);
  }

  // The page of the next run, with the library loaded into it.
  static void restart(VDownloadingWd& page) {
    page.resize(900, 600);
    DataManage::instance()->loadLibrary();
  }

  const DownloadingRowState* rowOf(const VDownloadingWd& page, int fileId) const {
    return page.rowAt(page.rowOf(fileId));
  }

  QTemporaryDir saveDir;
  QTemporaryDir emptySource;
  HttpServer server;
};

// Delete from the menu while the engine still holds the row's task: the
// engine reports the cancel during the call, and the row must not be
// refreshed once its list entry is gone. The row stays gone after a restart.
struct DeleteCase {
  const char* name;
  std::function<void(DataManage&, const LibraryItemPtr&)> prepare;
  int state;
};

void PrintTo(const DeleteCase& c, std::ostream* os) { *os << c.name; }

class DeleteRows : public DownloadingRows, public ::testing::WithParamInterface<DeleteCase> {};

TEST_P(DeleteRows, DeleteRemovesTheRowItsFilesAndItsLibraryRowForGood) {
  const DeleteCase& c = GetParam();
  serveSlow("/big");
  QSharedPointer<DataManage> model = DataManage::instance();
  int fileId = -1;
  {
    VDownloadingWd page;
    page.resize(900, 600);
    const QString path = c.state == FILE_ERROR ? link("/missing") : link("/big");
    const LibraryItemPtr item = addVideo(*model, saveDir.filePath("row.mp4"), path);
    fileId = item->fileId;
    c.prepare(*model, item);
    ASSERT_EQ(item->state(), c.state);
    ASSERT_GE(item->callbackId(), 0) << "the engine still holds the task";
    const QString temp = item->firstTempFile();

    const DownloadingRowState* row = page.rowAt(0);
    ASSERT_NE(row, nullptr);
    rightClickRow(page, 0);
    ASSERT_NE(page.menu(), nullptr);
    actionById(page.menu(), VDownloadingWd::ActDelete)->trigger();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_EQ(page.list()->count(), 0);
    EXPECT_EQ(model->itemByFileId(fileId, false), nullptr);
    EXPECT_TRUE(QTest::qWaitFor([&] { return !QFileInfo::exists(temp); }, 5000));
  }
  // The next start reads the library afresh.
  VDownloadingWd next;
  restart(next);
  EXPECT_EQ(next.list()->count(), 0);
  for (const LibraryItemPtr& stored : Database::instance()->selectLibraryItems()) EXPECT_NE(stored->fileId, fileId);
}

const DeleteCase kDeleteCases[] = {
    {"running",
     [](DataManage&, const LibraryItemPtr& item) {
       ASSERT_TRUE(QTest::qWaitFor([&] { return item->downloadedSize > 0; }, kDeadlineMs));
     },
     FILE_DOWNLOADING},
    {"paused",
     [](DataManage& model, const LibraryItemPtr& item) {
       ASSERT_TRUE(QTest::qWaitFor([&] { return item->downloadedSize > 0; }, kDeadlineMs));
       model.pauseDownload(item);
     },
     FILE_PAUSED | FILE_MERGE_PAUSED},
    {"failed",
     [](DataManage&, const LibraryItemPtr& item) {
       ASSERT_TRUE(QTest::qWaitFor([&] { return item->state() == FILE_ERROR; }, kDeadlineMs));
     },
     FILE_ERROR},
};

INSTANTIATE_TEST_SUITE_P(States, DeleteRows, ::testing::ValuesIn(kDeleteCases),
                         [](const ::testing::TestParamInfo<DeleteCase>& info) { return std::string(info.param.name); });

// After a restart the row, its button, its menu and the model act on one
// item: started from the menu, the row follows the download and its button
// pauses that same task instead of starting a second one.
TEST_F(DownloadingRows, ARestoredRowStartedFromItsMenuIsFollowedByItsRowAndButton) {
  serveSlow("/big");
  int fileId = -1;
  firstRun([&](DataManage& model) {
    const LibraryItemPtr item = addVideo(model, saveDir.filePath("big.mp4"), link("/big"));
    fileId = item->fileId;
    ASSERT_TRUE(QTest::qWaitFor([&] { return item->downloadedSize >= 64 * 1024; }, kDeadlineMs));
  });

  VDownloadingWd page;
  restart(page);
  const DownloadingRowState* row = rowOf(page, fileId);
  ASSERT_NE(row, nullptr);
  rightClickRow(page, page.rowOf(fileId));
  ASSERT_NE(page.menu(), nullptr);
  EXPECT_EQ(visibleActions(page.menu()),
            (QList<int>{VDownloadingWd::ActDownload, VDownloadingWd::ActCopyLink, VDownloadingWd::ActSourcePage,
                        VDownloadingWd::ActDelete}));

  actionById(page.menu(), VDownloadingWd::ActDownload)->trigger();
  ASSERT_TRUE(QTest::qWaitFor([&] { return row->item()->state() == FILE_DOWNLOADING; }, kDeadlineMs))
      << row->item()->state();
  EXPECT_EQ(row->buttonToolTip(), StoragePath::richText(QStringLiteral("pause")));
  clickRowButton(page, page.rowOf(fileId));
  EXPECT_TRUE(row->item()->state() & FILE_PAUSED) << row->item()->state();
  EXPECT_EQ(row->stateText(), QStringLiteral("pause"));

  // Resumed by its button, the one task finishes the file.
  server.setFaults("/big", FaultPlan());
  QSignalSpy archived(DataManage::instance().data(), &DataManage::sArchivesLibraryItem);
  const LibraryItemPtr item = row->item();
  clickRowButton(page, page.rowOf(fileId));
  ASSERT_TRUE(QTest::qWaitFor([&] { return archived.count() == 1; }, kDeadlineMs)) << item->state();
  EXPECT_TRUE(holdsPattern(item->filepath, kBigSize));
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_EQ(page.list()->count(), 0);
}

// After a restart an unfinished row shows the bytes already on disk, and a
// failed row is still failed, with its code.
TEST_F(DownloadingRows, ARestartShowsTheBytesOnDiskAndKeepsFailedRowsFailed) {
  serveSlow("/big");
  int partial = -1;
  int failed = -1;
  qint64 reached = 0;
  firstRun([&](DataManage& model) {
    const LibraryItemPtr item = addVideo(model, saveDir.filePath("big.mp4"), link("/big"));
    const LibraryItemPtr missing = addVideo(model, saveDir.filePath("missing.mp4"), link("/missing"));
    partial = item->fileId;
    failed = missing->fileId;
    ASSERT_TRUE(QTest::qWaitFor([&] { return item->downloadedSize >= 128 * 1024; }, kDeadlineMs));
    ASSERT_TRUE(QTest::qWaitFor([&] { return missing->state() == FILE_ERROR; }, kDeadlineMs));
    ASSERT_EQ(missing->httpCode(), 404);
    reached = item->downloadedSize;
  });

  VDownloadingWd page;
  restart(page);
  const DownloadingRowState* row = rowOf(page, partial);
  ASSERT_NE(row, nullptr);
  EXPECT_GE(row->item()->downloadedSize, reached);
  EXPECT_LE(row->item()->downloadedSize, qint64(kBigSize));
  EXPECT_EQ(row->item()->sizeText(), StoragePath::sizeText(row->item()->downloadedSize, false) + '/' +
                                         StoragePath::sizeText(qint64(kBigSize), false));
  EXPECT_EQ(row->stateText(), QStringLiteral("pause"));
  // The bar shows the same share as the bytes.
  EXPECT_GT(row->progress(), 0);
  EXPECT_EQ(row->progress(), int(row->item()->downloadedSize * 100 / qint64(kBigSize)));

  const DownloadingRowState* failedRow = rowOf(page, failed);
  ASSERT_NE(failedRow, nullptr);
  EXPECT_EQ(failedRow->stateText(), QStringLiteral("download error:404"));
  EXPECT_TRUE(failedRow->buttonEnabled());
  rightClickRow(page, page.rowOf(failed));
  EXPECT_TRUE(actionById(page.menu(), VDownloadingWd::ActDownload)->isVisible());
  EXPECT_FALSE(actionById(page.menu(), VDownloadingWd::ActPause)->isVisible());
}

// A file the engine finished whose move to its name was cut off (the
// program was killed during it): after a restart the row says the file is
// complete, with a full bar, and one click puts it in place without a new
// download.
TEST_F(DownloadingRows, ARestoredRowWhoseFileIsCompleteFinishesWithOneClick) {
  server.serveGenerated("/done", kBigSize);
  const QString blocker = saveDir.filePath("blocker");
  QFile file(blocker);
  ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  file.close();
  int fileId = -1;
  firstRun([&](DataManage& model) {
    const LibraryItemPtr item = addVideo(model, blocker + "/done.mp4", link("/done"));
    fileId = item->fileId;
    ASSERT_TRUE(QTest::qWaitFor([&] { return item->state() == FILE_ERROR; }, kDeadlineMs)) << item->state();
    ASSERT_EQ(item->httpCode(), DataManage::kMoveFailed);
  });
  // A run killed during the move recorded no failure.
  Database::instance()->updateErrorCode(fileId, 0);
  ASSERT_TRUE(QFile::remove(blocker));

  VDownloadingWd page;
  restart(page);
  const DownloadingRowState* row = rowOf(page, fileId);
  ASSERT_NE(row, nullptr);
  const QString size = StoragePath::sizeText(qint64(kBigSize), false);
  EXPECT_EQ(row->item()->sizeText(), size + '/' + size);
  EXPECT_EQ(row->progress(), 100);
  EXPECT_EQ(row->stateText(), QStringLiteral("download complete"));

  const auto requestsBefore = server.requests().size();
  QSignalSpy archived(DataManage::instance().data(), &DataManage::sArchivesLibraryItem);
  const LibraryItemPtr item = row->item();
  clickRowButton(page, page.rowOf(fileId));
  ASSERT_TRUE(QTest::qWaitFor([&] { return archived.count() == 1; }, kDeadlineMs)) << item->state();
  EXPECT_EQ(server.requests().size(), requestsBefore) << "downloaded again";
  EXPECT_EQ(item->filepath, blocker + "/done.mp4");
  EXPECT_TRUE(holdsPattern(item->filepath, kBigSize));
}

// A download that fails on its way ends as one failed row: the text the
// page defines, no speed left, the reason in words in its tooltip, and no
// change when the engine reports the task cancelled after the failure.
struct FailureCase {
  const char* name;
  std::function<void(HttpServer&, const std::string& path)> arrange;
  QList<int> codes;  // the codes the row may show
  const char* reason;
  bool needsMount;   // a full disk: a small file system over the downloading folder
  bool speedShown;   // bytes arrive before the failure
};

void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class FailedRows : public DownloadingRows, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(FailedRows, ShowOneFailureWithItsReason) {
  const FailureCase& c = GetParam();
  std::unique_ptr<apptest::SmallTmpfs> disk;
  if (c.needsMount) {
    disk = std::make_unique<apptest::SmallTmpfs>(256 * 1024, StoragePath::downloadingDir().chopped(1));
    if (!disk->problem().isEmpty()) GTEST_SKIP() << disk->problem().toStdString();
  }
  c.arrange(server, "/fails");
  QSharedPointer<DataManage> model = DataManage::instance();
  VDownloadingWd page;
  page.resize(900, 600);
  const LibraryItemPtr item = addVideo(*model, saveDir.filePath("fails.mp4"), link("/fails"));
  const DownloadingRowState* row = page.rowAt(0);
  ASSERT_NE(row, nullptr);
  // What the row shows the moment it fails.
  bool failed = false;
  int fastest = 0;
  QString text, reason, speed;
  QObject::connect(model.data(), &DataManage::sUpdateLibraryItem, &page, [&](const LibraryItemPtr& updated) {
    if (updated != item) return;
    fastest = qMax(fastest, updated->speed);
    if (failed || !(updated->state() & FILE_ERROR)) return;
    failed = true;
    text = row->stateText();
    reason = row->failureReason();
    speed = updated->speedText();
  });
  ASSERT_TRUE(QTest::qWaitFor([&] { return failed; }, kDeadlineMs)) << item->state();
  EXPECT_TRUE(c.codes.contains(item->httpCode())) << item->httpCode();
  EXPECT_EQ(text, QStringLiteral("download error:%1").arg(item->httpCode()));
  EXPECT_EQ(speed, QStringLiteral("0B/s")) << "fastest before " << fastest;
  if (c.speedShown) {
    EXPECT_GT(fastest, 0);
  }
  EXPECT_TRUE(reason.startsWith(QString::fromUtf8(c.reason))) << reason.toStdString();
  if (c.needsMount) {
    EXPECT_TRUE(reason.endsWith(disk->path())) << reason.toStdString();
  }
  EXPECT_TRUE(row->toolTip().contains(reason.toHtmlEscaped()));

  // The engine may report the failed task cancelled as well.
  ASSERT_GE(item->callbackId(), 0);
  emit VrelayUtil::instance()->sDownloadOperateState(item->callbackId(), FILE_CANCELLED);
  EXPECT_EQ(item->state(), FILE_ERROR);
  EXPECT_EQ(row->stateText(), text);
  EXPECT_TRUE(row->buttonEnabled());
  EXPECT_EQ(row->failureReason(), reason);
}

FaultPlan failing(std::function<void(FaultPlan&)> set) {
  FaultPlan plan;
  set(plan);
  return plan;
}

const FailureCase kFailures[] = {
    {"connectionLost",
     [](HttpServer& server, const std::string& path) {
       server.serveGenerated(path, kBigSize);
       // Bytes flow (a speed is shown), then every connection drops.
       server.setFaults(path, failing([](FaultPlan& p) {
         p.dropAfter = 192 * 1024;
         p.bytesPerSecond = 256 * 1024;
         p.ignoreRange = true;
         p.noAcceptRanges = true;
       }));
     },
     {7, 18, 52, 55, 56}, "The connection to the server was lost", false, true},
    {"notFound",
     [](HttpServer& server, const std::string& path) {
       server.serveGenerated(path, kBigSize);
       server.setFaults(path, failing([](FaultPlan& p) { p.statuses.assign(100, 404); }));
     },
     {404}, "Not found on the server (HTTP 404)", false, false},
    {"serverBusy",
     [](HttpServer& server, const std::string& path) {
       server.serveGenerated(path, kBigSize);
       server.setFaults(path, failing([](FaultPlan& p) { p.statuses.assign(100, 503); }));
     },
     {503}, "The server is busy (HTTP 503)", false, false},
    {"diskFull",
     [](HttpServer& server, const std::string& path) { server.serveGenerated(path, kBigSize); },
     {23}, "The disk is full: ", true, false},
};

INSTANTIATE_TEST_SUITE_P(Faults, FailedRows, ::testing::ValuesIn(kFailures),
                         [](const ::testing::TestParamInfo<FailureCase>& info) { return std::string(info.param.name); });

// A download whose site scripts answer with a login case ends as a row that
// says so, never as an endless "analyzing ...".
struct AnswerCase {
  const char* name;
  const char* page;
  const char* text;
  const char* icon;
  bool enabled;
};

void PrintTo(const AnswerCase& c, std::ostream* os) { *os << c.name; }

class AnswerRows : public DownloadingRows, public ::testing::WithParamInterface<AnswerCase> {};

TEST_P(AnswerRows, TheRowShowsTheAnswer) {
  const AnswerCase& c = GetParam();
  VDownloadingWd page;
  page.resize(900, 600);
  const LibraryItemPtr item = DataManage::instance()->addQualityDownload(
      MEDIA_VIDEO, 720, saveDir.filePath("clip.mp4"), QStringLiteral("clip"), link(c.page), QString());
  const DownloadingRowState* row = page.rowAt(0);
  ASSERT_NE(row, nullptr);
  EXPECT_EQ(row->stateText(), QStringLiteral("analyzing ..."));
  ASSERT_TRUE(QTest::qWaitFor([&] { return item->state() == FILE_ERROR; }, kDeadlineMs)) << item->state();
  EXPECT_EQ(row->stateText(), QString::fromUtf8(c.text));
  EXPECT_EQ(row->buttonEnabled(), c.enabled);
  EXPECT_EQ(row->iconPath(), QString::fromUtf8(c.icon));
}

const AnswerCase kAnswers[] = {
    {"login", "/watch/login", "Login required", ":/fch/resource/img/download_mini-disable.png", false},
    {"secondLogin", "/watch/relogin", "download error:100031", ":/fch/resource/img/download_mini.png", true},
};

INSTANTIATE_TEST_SUITE_P(Answers, AnswerRows, ::testing::ValuesIn(kAnswers),
                         [](const ::testing::TestParamInfo<AnswerCase>& info) { return std::string(info.param.name); });

// The login window closed without a login: the row becomes a failed row
// whose button asks again.
TEST_F(DownloadingRows, AnAbandonedLoginLeavesARowItsButtonRestarts) {
  VDownloadingWd page;
  page.resize(900, 600);
  QSignalSpy logins(CookiesManage::instance(), &CookiesManage::toWebLogin);
  const LibraryItemPtr item = DataManage::instance()->addQualityDownload(
      MEDIA_VIDEO, 720, saveDir.filePath("clip.mp4"), QStringLiteral("clip"), link("/watch/login"), QString());
  const DownloadingRowState* row = page.rowAt(0);
  ASSERT_NE(row, nullptr);
  ASSERT_TRUE(QTest::qWaitFor([&] { return logins.count() == 1; }, kDeadlineMs));
  EXPECT_EQ(logins.at(0).at(0).toString(), link("/login"));
  EXPECT_EQ(row->stateText(), QStringLiteral("Login required"));
  EXPECT_FALSE(row->buttonEnabled());

  emit VLoginNotice::instance()->sLoginAbandoned();
  EXPECT_EQ(item->state(), FILE_ERROR);
  EXPECT_TRUE(row->buttonEnabled());
  EXPECT_EQ(row->buttonToolTip(), StoragePath::richText(QStringLiteral("download")));
  EXPECT_EQ(row->stateText(), QStringLiteral("Login required"));

  // The button asks the site again, which again wants a login.
  clickRowButton(page, 0);
  EXPECT_EQ(row->stateText(), QStringLiteral("analyzing ..."));
  ASSERT_TRUE(QTest::qWaitFor([&] { return logins.count() == 2; }, kDeadlineMs));
  EXPECT_EQ(row->stateText(), QStringLiteral("Login required"));
  EXPECT_FALSE(row->buttonEnabled());
}

// A DASH row offers no pause (the engine cannot pause its transfer), and
// Delete ends the transfer and leaves nothing in the downloading folder.
TEST_F(DownloadingRows, ADashRowOffersNoPauseAndDeleteEndsItsTransfer) {
  const std::string piece = testkit::readFile(testkit::mediaFixture(testkit::MediaFixture::H264Mp4));
  std::string list;
  FaultPlan slow;
  slow.bytesPerSecond = 8 * 1024;
  for (int i = 0; i < 6; ++i) {
    const std::string name = "/dash/v" + std::to_string(i) + ".mp4";
    server.serve(name, piece);
    server.setFaults(name, slow);
    list += "<SegmentURL media=\"v" + std::to_string(i) + ".mp4\"/>";
  }
  server.serve("/dash/index.mpd",
               "<?xml version=\"1.0\"?>\n<MPD type=\"static\"><Period id=\"p0\"><AdaptationSet "
               "contentType=\"video\"><Representation id=\"v\" height=\"720\"><SegmentList duration=\"1\">" +
                   list + "</SegmentList></Representation></AdaptationSet></Period></MPD>");

  QSharedPointer<DataManage> model = DataManage::instance();
  VDownloadingWd page;
  page.resize(900, 600);
  const LibraryItemPtr item =
      addVideo(*model, saveDir.filePath("dash.mp4"), link("/dash/index.mpd"), MEDIA_VIDEO | MEDIA_MPD);
  const DownloadingRowState* row = page.rowAt(0);
  ASSERT_NE(row, nullptr);
  ASSERT_TRUE(QTest::qWaitFor([&] { return item->state() == FILE_DOWNLOADING; }, kDeadlineMs)) << item->state();
  EXPECT_FALSE(row->buttonEnabled());
  EXPECT_NE(row->buttonToolTip(), StoragePath::richText(QStringLiteral("pause")));
  rightClickRow(page, 0);
  ASSERT_NE(page.menu(), nullptr);
  EXPECT_FALSE(actionById(page.menu(), VDownloadingWd::ActPause)->isVisible());
  // The model does not pretend either.
  model->pauseDownload(item);
  EXPECT_EQ(item->state(), FILE_DOWNLOADING);

  QSignalSpy reports(VrelayUtil::instance().data(), &VrelayUtil::sDownloadOperateState);
  const int task = item->callbackId();
  actionById(page.menu(), VDownloadingWd::ActDelete)->trigger();
  EXPECT_EQ(page.list()->count(), 0);
  EXPECT_EQ(model->itemByFileId(item->fileId, false), nullptr);
  ASSERT_TRUE(QTest::qWaitFor(
      [&] {
        for (const QList<QVariant>& report : reports)
          if (report.at(0).toInt() == task && report.at(1).toInt() == FILE_CANCELLED) return true;
        return false;
      },
      kDeadlineMs));
  EXPECT_TRUE(QTest::qWaitFor([&] { return downloadingLeftovers().isEmpty(); }, 5000))
      << downloadingLeftovers().join(' ').toStdString();
}

}  // namespace
