// The download model end to end with the real engine library (loaded from
// FETCHORA_ENGINE as the program loads it from its folder) against the
// loopback server: rows go from a request to a finished, correctly named
// file and a library row, and every fault ends in a visible state.
#include <gtest/gtest.h>

#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QSet>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <algorithm>
#include <filesystem>
#include <functional>
#include <iostream>
#include <iterator>
#include <optional>
#include <csignal>
#include <QElapsedTimer>

#include "app_test_kit.h"
#include "event_loop_stall.h"
#include "pattern_file.h"
#include "second_connection.h"
#include "core/completion_record.h"
#include "core/data_manage.h"
#include "core/storage_path.h"
#include "core/vrelay_util.h"
#include "support/audio_pages.h"
#include "support/dash_fixtures.h"
#include "support/http_server.h"
#include "support/hls_fixtures.h"
#include "support/media_fixtures.h"
#include "support/temp_dir.h"

namespace {

using testkit::FaultPlan;
using testkit::HttpServer;

constexpr int kDeadlineMs = 60000;

QString readAll(const QString& path) {
  QFile file(path);
  return file.open(QIODevice::ReadOnly) ? QString::fromLatin1(file.readAll()) : QString();
}

using apptest::holdsPattern;

void writeText(const QString& path, const QByteArray& text) {
  QFile file(path);
  ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  file.write(text);
}

class DataManageEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.isValid());
    if (qEnvironmentVariableIsEmpty("FETCHORA_ENGINE")) qputenv("FETCHORA_ENGINE", FETCHORA_TEST_ENGINE);
    ASSERT_TRUE(VrelayUtil::instance()->isLoaded()) << VrelayUtil::instance()->loadProblem().toStdString();
    openModel();
  }
  void TearDown() override {
    VrelayUtil::instance()->terminationAll();
    model_.reset();
    db_.reset();
  }

  void openModel() {
    db_ = QSharedPointer<Database>::create(dir_.filePath("library.vdb"));
    model_.reset(new DataManage(db_));
  }

  // The program started again on the same library: the one row it reads
  // back (null, with a failure, when there is not exactly one).
  LibraryItemPtr reopenWithOneRow() {
    openModel();
    QSignalSpy all(model_.data(), &DataManage::sInsertLibraryAllItems);
    model_->loadLibrary();
    const auto items = all.count() == 1 ? all[0][0].value<QVector<LibraryItemPtr>>() : QVector<LibraryItemPtr>();
    if (items.size() != 1) ADD_FAILURE() << all.count() << " loads, " << items.size() << " rows read back";
    return items.size() == 1 ? items[0] : LibraryItemPtr();
  }

  QString link(const std::string& path) const { return QString::fromStdString(server_.url(path)); }

  void serveFile(const std::string& path, const std::string& file) { server_.serve(path, testkit::readFile(file)); }

  // A generated body sent slowly enough to be caught running.
  void serveSlow(const std::string& path, std::uint64_t size) {
    server_.serveGenerated(path, size);
    FaultPlan slow;
    slow.bytesPerSecond = 64 * 1024;
    server_.setFaults(path, slow);
  }

  LibraryItemPtr addVideo(const QString& target, const QString& links, int mediaType = MEDIA_VIDEO,
                          const QString& format = "mp4", const QString& meta = QString()) {
    return model_->addDownload(mediaType, target, "title", meta, format, "", mediaType & MEDIA_VIDEO ? "720p" : "128k",
                               "http://site.test/watch?v=1", links, "", "");
  }

  // Runs `then` on the GUI thread once, right behind the model's own handling
  // of the engine's report that the item's download has ended: before any
  // event the model posts from there on.
  void behindTheEndOf(const LibraryItemPtr& item, std::function<void()> then) {
    auto* context = new QObject(&behind_);
    QObject::connect(VrelayUtil::instance().data(), &VrelayUtil::sDownloadDone, context,
                     [item, context, then](int id, int threadIdx) {
                       if (threadIdx != -1 || id != item->callbackId() || !context->parent()) return;
                       context->setParent(nullptr);
                       context->deleteLater();
                       then();
                     });
  }

  static bool waitState(const LibraryItemPtr& item, int state, int ms = kDeadlineMs) {
    return QTest::qWaitFor([&] { return item->state() == state; }, ms);
  }

  QTemporaryDir dir_;
  HttpServer server_;
  QSharedPointer<Database> db_;
  QScopedPointer<DataManage> model_;
  QObject behind_;
};

TEST_F(DataManageEngineTest, VideoAndAudioAreJoinedAndMovedToAFreeName) {
  serveFile("/v.mp4", testkit::mediaFixture(testkit::MediaFixture::H264Mp4));
  serveFile("/a.m4a", testkit::mediaFixture(testkit::MediaFixture::AacM4a5));
  const QString target = dir_.filePath("My video.mp4");
  writeText(target, "the user's own file");
  QSignalSpy archived(model_.data(), &DataManage::sArchivesLibraryItem);

  const LibraryItemPtr item = addVideo(target, link("/v.mp4") + ';' + link("/a.m4a"), MEDIA_VIDEO | MEDIA_MUSIC);
  const QString temp = item->firstTempFile();
  ASSERT_TRUE(QTest::qWaitFor([&] { return archived.count() == 1; }, kDeadlineMs)) << item->state();

  EXPECT_EQ(item->state(), FILE_DOWNLOADED);
  EXPECT_EQ(item->filepath, dir_.filePath("My video(1).mp4"));
  EXPECT_EQ(readAll(target), "the user's own file");
  EXPECT_FALSE(QFileInfo::exists(temp));
  const testkit::MediaProbe probe = testkit::probeMedia(item->filepath.toStdString());
  EXPECT_EQ(probe.count("video"), 1);
  EXPECT_EQ(probe.count("audio"), 1);
  EXPECT_EQ(item->duration, "00:04");
  EXPECT_EQ(item->filesize, QFileInfo(item->filepath).size());

  const LibraryItemPtr row = db_->selectLibraryItem(item->fileId);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->filepath, item->filepath);
  EXPECT_EQ(row->media_type, MEDIA_VIDEO | MEDIA_MUSIC);
  EXPECT_EQ(row->filesize, item->filesize);
  EXPECT_FALSE(model_->itemByFileId(item->fileId, true));
}

TEST_F(DataManageEngineTest, AudioIsConvertedToMp3) {
  serveFile("/a.m4a", testkit::mediaFixture(testkit::MediaFixture::AacM4a5));
  QSignalSpy archived(model_.data(), &DataManage::sArchivesLibraryItem);
  const LibraryItemPtr item = addVideo(dir_.filePath("song.mp3"), link("/a.m4a"), MEDIA_MUSIC, "mp3",
                                      R"({"title":"A song \u00e9","artist":"The Loopbacks"})");
  ASSERT_TRUE(QTest::qWaitFor([&] { return archived.count() == 1; }, kDeadlineMs)) << item->state();
  EXPECT_EQ(item->filepath, dir_.filePath("song.mp3"));
  const testkit::MediaProbe probe = testkit::probeMedia(item->filepath.toStdString());
  ASSERT_NE(probe.first("audio"), nullptr);
  EXPECT_EQ(probe.first("audio")->codec, "mp3");
  // Completion wrote the row's metadata into the finished file.
  EXPECT_EQ(probe.tags.count("title") ? probe.tags.at("title") : "", "A song \u00e9");
  EXPECT_EQ(probe.tags.count("artist") ? probe.tags.at("artist") : "", "The Loopbacks");
  EXPECT_EQ(db_->selectLibraryItem(item->fileId)->media_type, MEDIA_MUSIC);
}

TEST_F(DataManageEngineTest, PauseResumeAndCancelARunningDownload) {
  const std::uint64_t size = 1024 * 1024;
  serveSlow("/big", size);
  serveSlow("/other", size);
  QSignalSpy archived(model_.data(), &DataManage::sArchivesLibraryItem);
  const LibraryItemPtr item = addVideo(dir_.filePath("big.mp4"), link("/big"));
  ASSERT_TRUE(QTest::qWaitFor([&] { return item->downloadedSize > 0; }, kDeadlineMs));

  model_->pauseDownload(item);
  EXPECT_EQ(item->state(), FILE_PAUSED | FILE_MERGE_PAUSED);  // reported during the call

  server_.setFaults("/big", FaultPlan());
  model_->startDownload(item, true);
  ASSERT_TRUE(QTest::qWaitFor([&] { return archived.count() == 1; }, kDeadlineMs)) << item->state();
  EXPECT_TRUE(holdsPattern(item->filepath, size));

  const LibraryItemPtr other = addVideo(dir_.filePath("other.mp4"), link("/other"));
  ASSERT_TRUE(QTest::qWaitFor([&] { return other->downloadedSize > 0; }, kDeadlineMs));
  const int task = other->callbackId();
  model_->cancelDownload(other);
  EXPECT_EQ(other->state(), FILE_CANCELLED);
  EXPECT_FALSE(model_->itemByTaskId(task));
  EXPECT_FALSE(model_->itemByFileId(other->fileId, true));
}

TEST_F(DataManageEngineTest, UnfinishedRowsReturnAfterARestartAndResume) {
  const std::uint64_t size = 1024 * 1024;
  serveSlow("/big", size);
  LibraryItemPtr item = addVideo(dir_.filePath("big.mp4"), link("/big"));
  ASSERT_TRUE(QTest::qWaitFor([&] { return item->downloadedSize >= 128 * 1024; }, kDeadlineMs));
  model_->pauseDownload(item);
  const int fileId = item->fileId;
  const auto requestsBefore = server_.requests().size();

  // A new model on the same library, as after the program starts again.
  model_.reset();
  db_.reset();
  item.reset();
  const LibraryItemPtr restored = reopenWithOneRow();
  ASSERT_TRUE(restored);
  EXPECT_EQ(restored->fileId, fileId);
  EXPECT_TRUE(restored->isDownloading());

  server_.setFaults("/big", FaultPlan());
  QSignalSpy archived(model_.data(), &DataManage::sArchivesLibraryItem);
  model_->startDownload(restored, true);
  ASSERT_TRUE(QTest::qWaitFor([&] { return archived.count() == 1; }, kDeadlineMs)) << restored->state();
  EXPECT_TRUE(holdsPattern(restored->filepath, size));
  // Resumed from the record file: no request after the restart starts at 0.
  const auto requests = server_.requests();
  for (auto i = requestsBefore; i < requests.size(); ++i)
    if (requests[i].method == "GET") {
      EXPECT_NE(requests[i].range.rfind("bytes=0-", 0), 0u) << requests[i].range;
    }
}

TEST_F(DataManageEngineTest, AFailedMoveKeepsTheTemporaryFile) {
  server_.serveGenerated("/small", 4096);
  writeText(dir_.filePath("blocker"), "a file where a folder would be needed");
  const LibraryItemPtr item = addVideo(dir_.filePath("blocker/out.mp4"), link("/small"));
  ASSERT_TRUE(waitState(item, FILE_ERROR)) << item->state();
  EXPECT_EQ(item->httpCode(), DataManage::kMoveFailed);
  EXPECT_EQ(QFileInfo(item->firstTempFile()).size(), 4096);
  EXPECT_TRUE(item->isDownloading());
  EXPECT_TRUE(db_->selectLibraryItem(item->fileId)->isDownloading());
}

// A target on another, nearly full file system: the finished file is about
// 10 KB too big for it. The row fails with the reason, the complete download
// stays and nothing is left at the target; once there is room, the row of
// the next program run only moves the file, to the plain name.
TEST_F(DataManageEngineTest, AMoveToAFullDiskFailsCleanlyAndTheNextRunOnlyMovesTheFile) {
  apptest::SmallTmpfs target(256 * 1024);
  if (!target.problem().isEmpty()) GTEST_SKIP() << target.problem().toStdString();
  writeText(target.filePath("filler"), QByteArray(96 * 1024, 'f'));
  const std::uint64_t size = 160 * 1024 + 10888;
  server_.serveGenerated("/big", size);
  const QString chosen = target.filePath("big.mp4");
  LibraryItemPtr item = addVideo(chosen, link("/big"));
  ASSERT_TRUE(QTest::qWaitFor([&] { return item->state() == FILE_ERROR || !item->isDownloading(); }, kDeadlineMs));
  ASSERT_EQ(item->state(), FILE_ERROR) << "reported finished: " << QFileInfo(chosen).size() << " bytes at the target";
  EXPECT_EQ(item->httpCode(), DataManage::kMoveFailed);
  EXPECT_EQ(item->errorText, "No space left on device");
  EXPECT_EQ(QDir(target.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot),
            QStringList{"filler"});
  EXPECT_TRUE(holdsPattern(item->firstTempFile(), size));
  EXPECT_TRUE(db_->selectLibraryItem(item->fileId)->isDownloading());

  // The program ends and starts again; meanwhile there is room.
  const int fileId = item->fileId;
  item.reset();
  model_.reset();
  db_.reset();
  ASSERT_TRUE(QFile::remove(target.filePath("filler")));
  const LibraryItemPtr restored = reopenWithOneRow();
  ASSERT_TRUE(restored);
  ASSERT_EQ(restored->fileId, fileId);
  const auto requestsBefore = server_.requests().size();
  QSignalSpy archived(model_.data(), &DataManage::sArchivesLibraryItem);
  model_->startDownload(restored, true);
  ASSERT_TRUE(QTest::qWaitFor([&] { return archived.count() == 1; }, kDeadlineMs)) << restored->state();
  EXPECT_EQ(server_.requests().size(), requestsBefore) << "downloaded again";
  EXPECT_EQ(restored->filepath, chosen);
  EXPECT_TRUE(holdsPattern(chosen, size));
  EXPECT_EQ(db_->selectLibraryItem(fileId)->filepath, chosen);
  EXPECT_TRUE(QDir(StoragePath::downloadingDir()).isEmpty(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot))
      << QDir(StoragePath::downloadingDir()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot).join(' ').toStdString();
}

// A link at the chosen name that points out of the folder, dangling, on the
// downloading folder's file system and on another one: the download never
// goes through it and takes the next free name.
TEST_F(DataManageEngineTest, ADanglingLinkAtTheChosenNameIsNotWrittenThrough) {
  server_.serveGenerated("/small", 4096);
  for (const bool across : {false, true}) {
    SCOPED_TRACE(across ? "another file system" : "the same file system");
    apptest::SmallTmpfs other(1 << 20);
    if (across && !other.problem().isEmpty()) {
      std::cout << "[  SKIPPED ] across file systems: " << other.problem().toStdString() << std::endl;
      continue;
    }
    QTemporaryDir same;
    const QString folder = across ? other.path() : same.path();
    QTemporaryDir outside;
    const QString planted = outside.filePath("planted.mp4");
    ASSERT_TRUE(QFile::link(planted, folder + "/clip.mp4"));
    QSignalSpy archived(model_.data(), &DataManage::sArchivesLibraryItem);
    const LibraryItemPtr item = addVideo(folder + "/clip.mp4", link("/small"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return archived.count() == 1; }, kDeadlineMs)) << item->state();
    EXPECT_FALSE(QFileInfo::exists(planted)) << "written outside the chosen folder";
    EXPECT_EQ(QFileInfo(folder + "/clip.mp4").symLinkTarget(), planted);
    EXPECT_EQ(item->filepath, folder + "/clip(1).mp4");
    EXPECT_TRUE(holdsPattern(item->filepath, 4096));
  }
}

// While "Video.mp4" exists the save dialog offers "Video(1).mp4" to every
// further download of the title; when several of them finish, the later ones
// are numbered on from the title's own name.
TEST_F(DataManageEngineTest, RepeatedDownloadsOfOneTitleAreNumberedFromItsName) {
  server_.serveGenerated("/clip", 4096);
  QSignalSpy archived(model_.data(), &DataManage::sArchivesLibraryItem);
  // The name the save dialog offers for the title "Video" right now.
  const auto offered = [&] { return StoragePath::instance()->uniqueFileName(dir_.filePath("Video.mp4")); };
  const auto download = [&](const QString& target) {
    model_->addDownload(MEDIA_VIDEO, target, "Video", "", "mp4", "", "720p", "http://site.test/watch?v=1", link("/clip"),
                        "", "");
  };
  download(offered());
  ASSERT_TRUE(QTest::qWaitFor([&] { return archived.count() == 1; }, kDeadlineMs));
  const QString next = offered();
  EXPECT_EQ(QFileInfo(next).fileName(), "Video(1).mp4");
  for (int i = 0; i < 3; ++i) download(next);
  ASSERT_TRUE(QTest::qWaitFor([&] { return archived.count() == 4; }, kDeadlineMs));
  QStringList names;
  for (const QList<QVariant>& signal : archived) names << QFileInfo(signal.at(0).value<LibraryItemPtr>()->filepath).fileName();
  names.sort();
  EXPECT_EQ(names, QStringList({"Video(1).mp4", "Video(2).mp4", "Video(3).mp4", "Video.mp4"}));
}

// A taken name is numbered from the title's name only when it is that name
// as the dialog numbers it; a "(1)" that the title carries or the user typed
// stays part of the name.
TEST_F(DataManageEngineTest, ATakenNameIsNumberedFromTheTitleOnlyWhenTheDialogNumberedIt) {
  server_.serveGenerated("/clip", 4096);
  const QString longTitle(300, 'a');
  const QString longName = QString(251, 'a') + ".mp4";
  const QString longFirst = QString(248, 'a') + "(1).mp4";
  const struct {
    QString title;
    QStringList taken;
    QString target;
    QString expected;
  } cases[] = {
      {"Video", {"Video.mp4", "Video(1).mp4"}, "Video(1).mp4", "Video(2).mp4"},
      {"Video(1)", {"Video(1).mp4"}, "Video(1).mp4", "Video(1)(1).mp4"},
      {"Video", {"Video.mp4", "Video(1).mp4", "Clip(1).mp4"}, "Clip(1).mp4", "Clip(1)(1).mp4"},
      {"Video", {"Video.mp4", "Video(1).mp4", "Video(01).mp4"}, "Video(01).mp4", "Video(01)(1).mp4"},
      {longTitle, {longName, longFirst}, longFirst, QString(248, 'a') + "(2).mp4"},
  };
  QSignalSpy archived(model_.data(), &DataManage::sArchivesLibraryItem);
  QVector<LibraryItemPtr> items;
  for (size_t i = 0; i < std::size(cases); ++i) {
    const QString folder = dir_.filePath(QString::number(i)) + '/';
    QDir().mkpath(folder);
    for (const QString& name : cases[i].taken) writeText(folder + name, "taken");
    items << model_->addDownload(MEDIA_VIDEO, folder + cases[i].target, cases[i].title, "", "mp4", "", "720p",
                                 "http://site.test/watch?v=1", link("/clip"), "", "");
  }
  ASSERT_TRUE(QTest::qWaitFor([&] { return archived.count() == int(std::size(cases)); }, kDeadlineMs));
  for (size_t i = 0; i < std::size(cases); ++i)
    EXPECT_EQ(items[i]->filepath, dir_.filePath(QString::number(i)) + '/' + cases[i].expected) << i;
}

TEST_F(DataManageEngineTest, DeletingAnUnfinishedRowLeavesTheFileAtItsTargetAlone) {
  serveSlow("/big", 1024 * 1024);
  const QString target = dir_.filePath("keep.mp4");
  writeText(target, "the user's own file");
  const LibraryItemPtr item = addVideo(target, link("/big"));
  ASSERT_TRUE(QTest::qWaitFor([&] { return item->downloadedSize > 0; }, kDeadlineMs));
  const QString temp = item->firstTempFile();
  ASSERT_TRUE(QFileInfo::exists(temp));

  model_->removeItem(item);
  EXPECT_EQ(readAll(target), "the user's own file");
  EXPECT_TRUE(QTest::qWaitFor([&] { return !QFileInfo::exists(temp) && !QFileInfo::exists(temp + ".new1"); }, 5000));
  EXPECT_TRUE(db_->selectLibraryItems().isEmpty());
}

// The duration, the tags and the move of a finished file happen away from
// the window's thread: what the user does meanwhile (an event posted right
// behind the end of the download) is handled before the row completes.
TEST_F(DataManageEngineTest, TheWindowRespondsWhileAFinishedFileIsPutInPlace) {
  const std::uint64_t size = 4 * 1024 * 1024;
  server_.serveGenerated("/big", size);
  QSignalSpy archived(model_.data(), &DataManage::sArchivesLibraryItem);
  const LibraryItemPtr item = addVideo(dir_.filePath("big.mp4"), link("/big"));
  bool handled = false;
  int archivedWhenHandled = -1;
  behindTheEndOf(item, [&] {
    handled = true;
    archivedWhenHandled = archived.count();
  });
  ASSERT_TRUE(QTest::qWaitFor([&] { return archived.count() == 1; }, kDeadlineMs)) << item->state();
  ASSERT_TRUE(handled);
  EXPECT_EQ(archivedWhenHandled, 0) << "the window waited for the file to be put in place";
  EXPECT_TRUE(holdsPattern(dir_.filePath("big.mp4"), size));
  EXPECT_EQ(db_->selectLibraryItem(item->fileId)->filepath, dir_.filePath("big.mp4"));
}

// The program ends while a finished file is being put in place: the file
// ends at its name and the library records it there, never one without the
// other.
TEST_F(DataManageEngineTest, QuittingWhileAFileIsPutInPlaceStillRecordsIt) {
  const std::uint64_t size = 1024 * 1024;
  server_.serveGenerated("/big", size);
  const QString target = dir_.filePath("big.mp4");
  const LibraryItemPtr item = addVideo(target, link("/big"));
  const int fileId = item->fileId;
  const QString temp = item->firstTempFile();
  bool quit = false;
  behindTheEndOf(item, [&] {
    model_.reset();
    db_.reset();
    quit = true;
  });
  ASSERT_TRUE(QTest::qWaitFor([&] { return quit; }, kDeadlineMs)) << item->state();

  EXPECT_TRUE(holdsPattern(target, size));
  EXPECT_FALSE(QFileInfo::exists(temp));
  openModel();
  const LibraryItemPtr row = db_->selectLibraryItem(fileId);
  ASSERT_TRUE(row);
  EXPECT_FALSE(row->isDownloading());
  EXPECT_EQ(row->filepath, target);
  EXPECT_EQ(row->filesize, qint64(size));
}

// Deleting a row while its finished file is being put in place: the row is
// gone, and so are its file and its working files, once the work is done.
TEST_F(DataManageEngineTest, DeletingARowWhileItsFileIsPutInPlaceLeavesNothing) {
  server_.serveGenerated("/big", 1024 * 1024);
  const QString target = dir_.filePath("big.mp4");
  const LibraryItemPtr item = addVideo(target, link("/big"));
  QSignalSpy removed(model_.data(), &DataManage::sRemoveLibraryItem);
  QSignalSpy archived(model_.data(), &DataManage::sArchivesLibraryItem);
  behindTheEndOf(item, [&] { model_->removeItem(item); });
  ASSERT_TRUE(QTest::qWaitFor([&] { return removed.count() == 1; }, kDeadlineMs)) << item->state();

  model_.reset();  // waits for the work under way
  EXPECT_EQ(archived.count(), 0);
  EXPECT_FALSE(QFileInfo::exists(target));
  EXPECT_TRUE(QDir(StoragePath::downloadingDir()).isEmpty(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot))
      << QDir(StoragePath::downloadingDir()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot).join(' ').toStdString();
  EXPECT_TRUE(db_->selectLibraryItems().isEmpty());
}

// Another program takes the library while a download finishes. The finished
// row is written again until the library lets go; when it never does within
// the retries, the user is told, and the next start completes the row from
// what was kept: the file stays at its name, nothing is downloaded again.
TEST_F(DataManageEngineTest, AFinishedRowTheLibraryWouldNotTakeIsRecordedLaterNeverDownloadedTwice) {
  const struct {
    const char* name;
    bool letsGo;  // the other program ends during the retries
  } cases[] = {{"held for a while", true}, {"held past the retries", false}};
  const std::uint64_t size = 64 * 1024;
  server_.serveGenerated("/v", size);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    model_->setRecordRetry(c.letsGo ? 1000 : 2, 50);
    const QString target = dir_.filePath(QString(c.name) + ".mp4");
    QSignalSpy archived(model_.data(), &DataManage::sArchivesLibraryItem);
    QSignalSpy message(model_.data(), &DataManage::sShowMessage);
    std::optional<apptest::LibraryHolder> holder;
    LibraryItemPtr item = addVideo(target, link("/v"));
    const int fileId = item->fileId;
    behindTheEndOf(item, [&] { holder.emplace(dir_.filePath("library.vdb"), true); });
    ASSERT_TRUE(QTest::qWaitFor([&] { return archived.count() == 1; }, kDeadlineMs)) << item->state();
    ASSERT_TRUE(holder && holder->holds());
    EXPECT_TRUE(holdsPattern(target, size));

    if (c.letsGo) {
      holder.reset();
      EXPECT_TRUE(QTest::qWaitFor(
          [&] {
            const LibraryItemPtr row = db_->selectLibraryItem(fileId);
            return row && !row->isDownloading();
          },
          kDeadlineMs));
      EXPECT_EQ(message.count(), 0);
    } else {
      ASSERT_TRUE(QTest::qWaitFor([&] { return message.count() == 1; }, kDeadlineMs));
      const QString text = message[0][0].toString();
      EXPECT_TRUE(text.contains(target)) << text.toStdString();
      EXPECT_TRUE(text.contains("in use by another program")) << text.toStdString();
      // The program ends and starts again once the other program is done.
      item.reset();
      model_.reset();
      db_.reset();
      holder.reset();
      openModel();
      const auto requestsBefore = server_.requests().size();
      QSignalSpy all(model_.data(), &DataManage::sInsertLibraryAllItems);
      model_->loadLibrary();
      // The load shows the rows once the kept writes are made.
      ASSERT_TRUE(QTest::qWaitFor([&] { return !model_->libraryLoading(); }, kDeadlineMs));
      ASSERT_EQ(all.count(), 1);
      LibraryItemPtr restored;
      for (const LibraryItemPtr& row : all[0][0].value<QVector<LibraryItemPtr>>())
        if (row->fileId == fileId) restored = row;
      ASSERT_TRUE(restored);
      EXPECT_FALSE(restored->isDownloading());
      EXPECT_EQ(restored->state(), FILE_DOWNLOADED);
      EXPECT_EQ(restored->filepath, target);
      EXPECT_EQ(server_.requests().size(), requestsBefore) << "downloaded again";
    }
    const LibraryItemPtr row = db_->selectLibraryItem(fileId);
    ASSERT_TRUE(row);
    EXPECT_FALSE(row->isDownloading());
    EXPECT_EQ(row->filepath, target);
    EXPECT_EQ(row->filesize, qint64(size));
    EXPECT_TRUE(holdsPattern(target, size));
    EXPECT_FALSE(QFileInfo::exists(dir_.filePath(QString(c.name) + "(1).mp4")));
    // The completion record goes once the window learns the row is recorded.
    EXPECT_TRUE(QTest::qWaitFor(
        [] {
          return QDir(StoragePath::downloadingDir())
              .isEmpty(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
        },
        kDeadlineMs))
        << QDir(StoragePath::downloadingDir()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot).join(' ').toStdString();
  }
}

// The program's own model in a process of its own (finishing_probe), ended
// at a chosen moment of a download's completion.
class FinishingProbe {
 public:
  FinishingProbe(const QString& library, const QString& link, const QString& target, const QString& mode) {
    process_.setProgram(QStringLiteral(FETCHORA_FINISHING_PROBE));
    process_.setArguments({library, link, target, mode});
    process_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process_.start();
  }
  ~FinishingProbe() {
    if (process_.state() != QProcess::NotRunning) {
      process_.kill();
      process_.waitForFinished(kDeadlineMs);
    }
  }
  // True once the probe has printed `line`.
  bool says(const QByteArray& line) {
    QElapsedTimer waited;
    waited.start();
    while (waited.elapsed() < kDeadlineMs) {
      while (process_.canReadLine())
        if (process_.readLine().trimmed() == line) return true;
      if (process_.state() == QProcess::NotRunning || !process_.waitForReadyRead(kDeadlineMs - waited.elapsed()))
        return false;
    }
    return false;
  }
  void signal(int number) { ::kill(pid_t(process_.processId()), number); }
  bool endsWithin(int ms) { return process_.waitForFinished(ms); }
  QProcess& process() { return process_; }

 private:
  QProcess process_;
};

// Killed right after the finished file took its name and before the library
// write: the next start finds the row complete with that file, and nothing is
// downloaded again or left beside it under another name.
TEST_F(DataManageEngineTest, AKillBetweenTheMoveAndTheLibraryWriteLosesNothing) {
  const std::uint64_t size = 256 * 1024;
  server_.serveGenerated("/v", size);
  const QString target = dir_.filePath("clip.mp4");
  const QString library = dir_.filePath("library.vdb");
  {
    FinishingProbe probe(library, link("/v"), target, "hold-after-move");
    ASSERT_TRUE(probe.says("moved"));
    probe.signal(SIGKILL);
    ASSERT_TRUE(probe.endsWithin(kDeadlineMs));
  }
  ASSERT_TRUE(holdsPattern(target, size));

  // The program starts again on that library.
  model_.reset();
  db_.reset();
  const LibraryItemPtr row = reopenWithOneRow();
  ASSERT_TRUE(row);
  EXPECT_FALSE(row->isDownloading()) << "the row would download the file again";
  EXPECT_EQ(row->state(), FILE_DOWNLOADED);
  EXPECT_EQ(row->filepath, target);
  EXPECT_EQ(row->filesize, qint64(size));
  const LibraryItemPtr stored = db_->selectLibraryItem(row->fileId);
  ASSERT_TRUE(stored);
  EXPECT_FALSE(stored->isDownloading());
  EXPECT_EQ(stored->filepath, target);
  EXPECT_FALSE(QFileInfo::exists(dir_.filePath("clip(1).mp4")));
  EXPECT_TRUE(holdsPattern(target, size));
}

// Killed after a row was deleted while its finished file was put in place
// and before the deletion was done: the file never stays without a row.
TEST_F(DataManageEngineTest, AKilledDeleteNeverLeavesAFileWithoutItsRow) {
  const std::uint64_t size = 256 * 1024;
  server_.serveGenerated("/v", size);
  const QString target = dir_.filePath("clip.mp4");
  {
    FinishingProbe probe(dir_.filePath("library.vdb"), link("/v"), target, "delete-while-moving");
    ASSERT_TRUE(probe.says("moved"));
    probe.signal(SIGKILL);
    ASSERT_TRUE(probe.endsWithin(kDeadlineMs));
  }
  model_.reset();
  db_.reset();
  openModel();
  QSignalSpy all(model_.data(), &DataManage::sInsertLibraryAllItems);
  model_->loadLibrary();
  ASSERT_EQ(all.count(), 1);
  const auto rows = all[0][0].value<QVector<LibraryItemPtr>>();
  if (QFileInfo::exists(target)) {
    ASSERT_EQ(rows.size(), 1) << "the file stays without its row";
    EXPECT_EQ(rows[0]->filepath, target);
    EXPECT_FALSE(rows[0]->isDownloading());
  }
}

// The session ends the program (SIGTERM) while a finished file is copied
// to a slow disk: the copy stops, the program ends, nothing is left under
// the user's name, and the next start puts the kept file in place without
// downloading it again.
TEST_F(DataManageEngineTest, EndingDuringASlowCopyStopsItAndTheNextStartMovesTheFile) {
  apptest::SmallTmpfs disk(64 * 1024 * 1024);
  if (!disk.problem().isEmpty()) GTEST_SKIP() << disk.problem().toStdString();
  // At 64 KiB/s this copy would take a minute.
  const std::uint64_t size = 4 * 1024 * 1024;
  server_.serveGenerated("/v", size);
  const QString target = disk.filePath("clip.mp4");
  {
    FinishingProbe probe(dir_.filePath("library.vdb"), link("/v"), target, "slow-copy");
    ASSERT_TRUE(probe.says("copying"));
    probe.signal(SIGTERM);
    EXPECT_TRUE(probe.endsWithin(kDeadlineMs / 3)) << "the program waited for the copy";
    EXPECT_EQ(probe.process().exitStatus(), QProcess::NormalExit);
  }
  EXPECT_TRUE(QDir(disk.path()).isEmpty(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot))
      << QDir(disk.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot).join(' ').toStdString();
  const auto requestsBefore = server_.requests().size();

  // The program starts again on that library.
  model_.reset();
  db_.reset();
  const LibraryItemPtr row = reopenWithOneRow();
  ASSERT_TRUE(row);
  ASSERT_TRUE(row->isDownloading());
  EXPECT_FALSE(row->state() & FILE_ERROR) << row->httpCode();
  EXPECT_TRUE(holdsPattern(row->firstTempFile(), size));
  QSignalSpy archived(model_.data(), &DataManage::sArchivesLibraryItem);
  model_->startDownload(row, true);
  ASSERT_TRUE(QTest::qWaitFor([&] { return archived.count() == 1; }, kDeadlineMs)) << row->state();
  EXPECT_EQ(row->filepath, target);
  EXPECT_TRUE(holdsPattern(target, size));
  EXPECT_EQ(server_.requests().size(), requestsBefore);
}

// Killed (kill -9) in the join of a DASH video, while its audio is
// converted: the join's and the conversion's working files stay in the
// row's working folder and the run's lock beside its temporary name; the
// start-up clean-up keeps them for the row, which goes on, and once it
// completes nothing of the killed run is left in the downloading folder.
TEST_F(DataManageEngineTest, AKillDuringADashConversionLeavesNothingOnceTheRowCompletes) {
  // Eight seconds of audio keep the conversion (FFmpeg's AAC encoder at its
  // default, thorough setting) going for seconds, long enough to be caught;
  // the piece itself is made with the encoder's fast setting.
  const QString audio = dir_.filePath("a0.mp4");
  ASSERT_TRUE(testkit::runFfmpeg({"-f", "lavfi", "-i", "sine=frequency=440:duration=8:sample_rate=44100", "-c:a",
                                  "aac", "-aac_coder", "fast", "-ac", "2", "-b:a", "64k", "-f", "mp4",
                                  audio.toStdString()}));
  serveFile("/dash/v0.mp4", testkit::mediaFixture(testkit::MediaFixture::H264Mp4));
  serveFile("/dash/a0.mp4", audio.toStdString());
  server_.serve("/dash/index.mpd",
                "<?xml version=\"1.0\"?>\n<MPD type=\"static\"><Period id=\"p0\">"
                "<AdaptationSet contentType=\"video\"><Representation id=\"v\" height=\"720\">"
                "<SegmentList duration=\"1\"><SegmentURL media=\"v0.mp4\"/></SegmentList></Representation>"
                "</AdaptationSet><AdaptationSet mimeType=\"audio/mp4\"><Representation id=\"a\" "
                "audioSamplingRate=\"44100\"><SegmentList duration=\"1\"><SegmentURL media=\"a0.mp4\"/>"
                "</SegmentList></Representation></AdaptationSet></Period></MPD>");
  const QString target = dir_.filePath("clip.mp4");
  const QString folder = StoragePath::downloadingDir();
  // The join's and the conversion's working files, as "<working folder>/<name>".
  const auto lastStageFiles = [&folder] {
    QStringList found;
    const auto workingFolders = QDir(folder).entryList({"*.parts"}, QDir::Dirs | QDir::Hidden | QDir::NoDotAndDotDot);
    for (const QString& parts : workingFolders)
      for (const QString& name :
           QDir(folder + parts).entryList({"*.join-*", "*.m4a.conv-*"}, QDir::Files | QDir::Hidden | QDir::System))
        found << parts + '/' + name;
    return found;
  };
  const auto everything = [&folder] {
    return QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot).join(' ').toStdString();
  };
  model_.reset();
  db_.reset();
  QStringList leftover;
  {
    FinishingProbe probe(dir_.filePath("library.vdb"), link("/dash/index.mpd"), target, "dash");
    ASSERT_TRUE(QTest::qWaitFor([&] { return lastStageFiles().size() == 2; }, kDeadlineMs)) << everything();
    probe.signal(SIGKILL);
    ASSERT_TRUE(probe.endsWithin(kDeadlineMs));
    leftover = lastStageFiles();
  }
  ASSERT_EQ(leftover.size(), 2) << "the conversion ended before the kill";
  EXPECT_FALSE(QFileInfo::exists(target));
  const QStringList locks = QDir(folder).entryList({"*.lock"}, QDir::Files | QDir::Hidden | QDir::System);
  EXPECT_EQ(locks.size(), 1) << everything();

  // The program starts again: the row goes on and completes.
  const LibraryItemPtr row = reopenWithOneRow();
  ASSERT_TRUE(row);
  ASSERT_TRUE(row->isDownloading());
  for (const QString& name : leftover + locks)
    EXPECT_TRUE(QFileInfo::exists(folder + name)) << "the clean-up took a file of a row that goes on: " << name.toStdString();
  QSignalSpy archived(model_.data(), &DataManage::sArchivesLibraryItem);
  model_->startDownload(row, true);
  ASSERT_TRUE(QTest::qWaitFor([&] { return archived.count() == 1; }, kDeadlineMs)) << row->state();
  EXPECT_EQ(row->filepath, target);
  const testkit::MediaProbe joined = testkit::probeMedia(target.toStdString());
  EXPECT_EQ(joined.count("video"), 1);
  EXPECT_EQ(joined.count("audio"), 1);
  EXPECT_TRUE(QDir(folder).isEmpty(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot))
      << QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot).join(' ').toStdString();
}

// While a finished file is put in place the row says so, and only then is
// it complete.
TEST_F(DataManageEngineTest, ARowShowsThatItsFileIsBeingMoved) {
  server_.serveGenerated("/v", 64 * 1024);
  QSignalSpy updated(model_.data(), &DataManage::sUpdateLibraryItem);
  QSignalSpy archived(model_.data(), &DataManage::sArchivesLibraryItem);
  const LibraryItemPtr item = addVideo(dir_.filePath("clip.mp4"), link("/v"));
  QVector<int> states;
  QObject::connect(model_.data(), &DataManage::sUpdateLibraryItem,
                   [&](const LibraryItemPtr& changed) { states << changed->state(); });
  ASSERT_TRUE(QTest::qWaitFor([&] { return archived.count() == 1; }, kDeadlineMs)) << item->state();
  ASSERT_FALSE(states.isEmpty());
  EXPECT_EQ(states.last(), FILE_MOVING);
  EXPECT_EQ(item->state(), FILE_DOWNLOADED);
}

// Another program holds the library while downloads finish: the window
// never waits on it, and once it lets go every finished row is recorded.
TEST_F(DataManageEngineTest, FinishingRowsNeverWaitForAHeldLibrary) {
  const std::uint64_t size = 64 * 1024;
  server_.serveGenerated("/v", size);
  model_->setRecordRetry(1000, 100);
  QSignalSpy archived(model_.data(), &DataManage::sArchivesLibraryItem);
  QVector<LibraryItemPtr> items;
  for (int i = 0; i < 4; ++i) items << addVideo(dir_.filePath(QString("clip %1.mp4").arg(i)), link("/v"));
  std::optional<apptest::LibraryHolder> holder;
  holder.emplace(dir_.filePath("library.vdb"), true);
  ASSERT_TRUE(holder->holds());
  {
    apptest::EventLoopStall stall;
    ASSERT_TRUE(QTest::qWaitFor([&] { return archived.count() == 4; }, kDeadlineMs));
    // A few of the retries while the library is still held.
    QElapsedTimer retries;
    retries.start();
    EXPECT_TRUE(QTest::qWaitFor([&] { return retries.elapsed() > 500; }, kDeadlineMs));
    // The library's own wait for a lock was 1.5 s a write.
    EXPECT_LT(stall.longestMs(), apptest::kMostStallMs) << "the window waited for the library";
  }
  for (const LibraryItemPtr& item : items) EXPECT_TRUE(holdsPattern(item->filepath, size));
  holder.reset();
  for (const LibraryItemPtr& item : items) {
    EXPECT_TRUE(QTest::qWaitFor(
        [&] {
          const LibraryItemPtr row = db_->selectLibraryItem(item->fileId);
          return row && !row->isDownloading() && row->filepath == item->filepath;
        },
        kDeadlineMs))
        << item->filepath.toStdString();
    // The record goes once the window learns that the row is recorded.
    EXPECT_TRUE(QTest::qWaitFor([&] { return !QFileInfo::exists(CompletionRecord::pathFor(item->temp_filename)); },
                                kDeadlineMs));
  }
}

// A finished row's write waits for another program, which then lets go
// leaving the library refusing it for good (here a trigger it left behind,
// as a constraint or a damaged page would): the row is not taken as
// recorded. Its completion record stays, the user is told once, and once
// the library is mended the next start completes the row from the record
// without downloading the file again.
TEST_F(DataManageEngineTest, AQueuedWriteTheLibraryRefusesForGoodIsNotTakenAsMade) {
  const std::uint64_t size = 64 * 1024;
  server_.serveGenerated("/v", size);
  model_->setRecordRetry(1000, 50);
  const QString target = dir_.filePath("clip.mp4");
  QSignalSpy archived(model_.data(), &DataManage::sArchivesLibraryItem);
  QSignalSpy message(model_.data(), &DataManage::sShowMessage);
  apptest::SecondConnection other(dir_.filePath("library.vdb"));
  bool held = false;
  LibraryItemPtr item = addVideo(target, link("/v"));
  const int fileId = item->fileId;
  const QString record = CompletionRecord::pathFor(item->temp_filename);
  behindTheEndOf(item, [&] { held = other.hold(); });
  ASSERT_TRUE(QTest::qWaitFor([&] { return archived.count() == 1; }, kDeadlineMs)) << item->state();
  ASSERT_TRUE(held);
  ASSERT_TRUE(other.exec(QStringLiteral("CREATE TRIGGER refuse BEFORE UPDATE OF filepath ON library WHEN NEW.fileId = "
                                        "%1 BEGIN SELECT RAISE(ABORT, 'refused'); END")
                             .arg(fileId)));
  ASSERT_TRUE(other.commit());

  ASSERT_TRUE(QTest::qWaitFor([&] { return message.count() == 1; }, kDeadlineMs)) << "the user was not told";
  const QString text = message[0][0].toString();
  EXPECT_TRUE(text.contains(target)) << text.toStdString();
  EXPECT_TRUE(QFileInfo::exists(record)) << "the completion record went";
  EXPECT_TRUE(db_->selectLibraryItem(fileId)->isDownloading());
  EXPECT_TRUE(holdsPattern(target, size));

  // The library is mended; the program starts again.
  ASSERT_TRUE(other.exec(QStringLiteral("DROP TRIGGER refuse")));
  item.reset();
  model_.reset();
  db_.reset();
  const auto requestsBefore = server_.requests().size();
  const LibraryItemPtr row = reopenWithOneRow();
  ASSERT_TRUE(row);
  EXPECT_FALSE(row->isDownloading()) << "the row would download the file again";
  EXPECT_EQ(row->filepath, target);
  EXPECT_FALSE(db_->selectLibraryItem(fileId)->isDownloading());
  EXPECT_EQ(server_.requests().size(), requestsBefore);
  EXPECT_FALSE(QFileInfo::exists(record));
  EXPECT_EQ(message.count(), 1);
}

// Rows finish while the library will not take writes (another program
// holds it, or its disk is full) and it stays so: the writes are not tried
// for ever, nor does the queue keep them in memory. Every row keeps its
// completion record, the user is told once for all rows, and what the
// message says happens: nothing records them until the next start, which
// does.
TEST_F(DataManageEngineTest, RowsTheLibraryWillNotTakeAreToldOnceAndRecordedAtTheNextStart) {
  enum Cause { Held, Full };
  const struct {
    const char* name;
    Cause cause;
    const char* words;
  } cases[] = {{"held", Held, "in use by another program"}, {"full", Full, "is full"}};
  const std::uint64_t size = 64 * 1024;
  server_.serveGenerated("/v", size);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    model_.reset();
    db_.reset();
    std::optional<apptest::SmallTmpfs> disk;
    QString library = dir_.filePath(QString("%1.vdb").arg(c.name));
    if (c.cause == Full) {
      disk.emplace(4 * 1024 * 1024);
      if (!disk->problem().isEmpty()) GTEST_SKIP() << disk->problem().toStdString();
      library = disk->filePath("library.vdb");
    }
    db_ = QSharedPointer<Database>::create(library);
    model_.reset(new DataManage(db_));
    // The library is tried all the while the rows finish.
    model_->setRecordRetry(1000000, 20);
    QSignalSpy archived(model_.data(), &DataManage::sArchivesLibraryItem);
    QSignalSpy message(model_.data(), &DataManage::sShowMessage);
    QVector<LibraryItemPtr> items;
    for (int i = 0; i < 3; ++i) {
      items << addVideo(dir_.filePath(QString("%1 clip %2.mp4").arg(c.name).arg(i)), link("/v"));
      ASSERT_GT(items.last()->fileId, 0);
    }
    std::optional<apptest::LibraryHolder> holder;
    if (c.cause == Held) {
      holder.emplace(library, true);
      ASSERT_TRUE(holder->holds());
    } else {
      disk->fill("filler");
    }
    ASSERT_TRUE(QTest::qWaitFor([&] { return archived.count() == 3; }, kDeadlineMs));
    ASSERT_EQ(message.count(), 0);
    // From now on the library is given up after one more try.
    model_->setRecordRetry(1, 20);
    ASSERT_TRUE(QTest::qWaitFor([&] { return message.count() > 0; }, kDeadlineMs)) << "the user was not told";
    QCoreApplication::processEvents();
    EXPECT_EQ(message.count(), 1) << "one message per row";
    EXPECT_EQ(db_->pendingWrites(), 0) << "the library is still tried";
    const QString text = message[0][0].toString();
    EXPECT_TRUE(text.contains(c.words)) << text.toStdString();
    EXPECT_TRUE(text.contains("when it starts next time")) << text.toStdString();
    QVector<int> fileIds;
    for (const LibraryItemPtr& item : items) {
      EXPECT_TRUE(text.contains(item->filepath)) << text.toStdString();
      EXPECT_TRUE(QFileInfo::exists(CompletionRecord::pathFor(item->temp_filename))) << item->filepath.toStdString();
      EXPECT_TRUE(holdsPattern(item->filepath, size));
      fileIds << item->fileId;
    }

    // The other program lets go (the disk gets room) and the program starts
    // again: every row is recorded, none downloaded again.
    holder.reset();
    if (disk) QFile::remove(disk->filePath("filler"));
    items.clear();
    model_.reset();
    db_.reset();
    const auto requestsBefore = server_.requests().size();
    db_ = QSharedPointer<Database>::create(library);
    model_.reset(new DataManage(db_));
    model_->loadLibrary();
    // What the quit kept in the file is made in the background.
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return !db_->keptWritesUnderWay() && db_->journaledWrites() == 0 && db_->pendingWrites() == 0; },
        kDeadlineMs));
    for (int fileId : fileIds) {
      const LibraryItemPtr row = db_->selectLibraryItem(fileId);
      ASSERT_TRUE(row);
      EXPECT_FALSE(row->isDownloading()) << fileId;
    }
    EXPECT_EQ(server_.requests().size(), requestsBefore);
    model_.reset();
    db_.reset();
  }
  openModel();
}

TEST_F(DataManageEngineTest, RemovingAFinishedRowDeletesItsFile) {
  server_.serveGenerated("/small", 4096);
  QSignalSpy archived(model_.data(), &DataManage::sArchivesLibraryItem);
  const LibraryItemPtr item = addVideo(dir_.filePath("done.mp4"), link("/small"));
  ASSERT_TRUE(QTest::qWaitFor([&] { return archived.count() == 1; }, kDeadlineMs));
  ASSERT_TRUE(QFileInfo::exists(item->filepath));
  model_->removeItem(item);
  EXPECT_FALSE(QFileInfo::exists(item->filepath));
}

// A subtitle or lyrics link whose answer never ends is cut near the cap a
// small text file gets: nothing of it stays, and the row fails with why.
struct EndlessCase {
  const char* name;
  int mediaType;
  const char* format;
};

void PrintTo(const EndlessCase& c, std::ostream* os) { *os << c.name; }

class EndlessTextRows : public DataManageEngineTest, public ::testing::WithParamInterface<EndlessCase> {};

TEST_P(EndlessTextRows, AreCutAndFailWithTheirReason) {
  const EndlessCase& c = GetParam();
  // Past any cap; a missing cap shows as a finished row long before the
  // bytes could fill the disk.
  server_.serveGenerated("/endless", std::uint64_t(64) << 20, "text/vtt", "WEBVTT\n\n");
  FaultPlan chunked;
  chunked.noContentLength = true;
  server_.setFaults("/endless", chunked);
  QSignalSpy archived(model_.data(), &DataManage::sArchivesLibraryItem);
  const LibraryItemPtr item = model_->addDownload(c.mediaType, dir_.filePath(QStringLiteral("text.") + c.format),
                                                  "text", "", c.format, "", "", "http://site.test/watch?v=1",
                                                  link("/endless"), "", "");
  const QString temp = item->firstTempFile();
  ASSERT_TRUE(QTest::qWaitFor([&] { return item->state() == FILE_ERROR || archived.count() > 0; }, kDeadlineMs))
      << item->state();
  ASSERT_EQ(item->state(), FILE_ERROR) << "finished with " << QFileInfo(item->filepath).size() << " bytes";
  EXPECT_TRUE(item->errorText.contains("too large")) << item->errorText.toStdString();
  EXPECT_EQ(item->speed, 0);
  EXPECT_FALSE(QFileInfo::exists(temp));
  std::uint64_t sent = 0;
  for (const testkit::RequestRecord& r : server_.requests()) sent += r.bytesSent;
  EXPECT_LT(sent, std::uint64_t(16) << 20) << "the transfer was cut near the cap";
}

const EndlessCase kEndlessCases[] = {
    {"subtitle", MEDIA_SUBTITLE, "vtt"},
    {"lyrics", MEDIA_LYRIC, "lrc"},
};

INSTANTIATE_TEST_SUITE_P(Kinds, EndlessTextRows, ::testing::ValuesIn(kEndlessCases),
                         [](const ::testing::TestParamInfo<EndlessCase>& info) { return std::string(info.param.name); });

// A failed row of every kind, started again from its row, ends again: with
// the server still down it fails once more for the same reason, and once
// the server is back it completes with the whole file. Each run of the
// row's engine tasks ends exactly once.
enum class SourceKind { Plain, Hls, Dash, Subtitle };

struct RetryCase {
  const char* name;
  SourceKind source;
  int mediaType;
  const char* format;
  const char* quality;
};

void PrintTo(const RetryCase& c, std::ostream* os) { *os << c.name; }

class FailedRowsStartedAgain : public DataManageEngineTest, public ::testing::WithParamInterface<RetryCase> {
 protected:
  static constexpr std::uint64_t kPlainSize = 256 * 1024;
  static constexpr const char* kSubtitle = "WEBVTT\n\n00:00.000 --> 00:01.000\nOnce more\n";
  static constexpr int kHlsPieces = 3;

  // Serves the row's source; its link.
  QString serveSource() {
    switch (GetParam().source) {
      case SourceKind::Plain:
        server_.serveGenerated("/plain", kPlainSize);
        return link("/plain");
      case SourceKind::Hls: {
        const testkit::HlsStream stream = testkit::hlsFixture(testkit::HlsFixture::Ts12);
        testkit::serveHls(server_, "/hls/", stream);
        server_.serve("/hls/short.m3u8", testkit::vodPlaylist(stream, "", kHlsPieces),
                      "application/vnd.apple.mpegurl");
        return link("/hls/short.m3u8");
      }
      case SourceKind::Dash:
        testkit::serveDashPieces(server_, "/dash/");
        server_.serve("/dash/index.mpd", testkit::dashManifest());
        return link("/dash/index.mpd");
      case SourceKind::Subtitle:
        server_.serve("/sub.vtt", kSubtitle, "text/vtt");
        return link("/sub.vtt");
    }
    return QString();
  }

  void expectWhole(const QString& path) {
    if (GetParam().source == SourceKind::Plain) {
      EXPECT_TRUE(holdsPattern(path, kPlainSize));
      return;
    }
    if (GetParam().source == SourceKind::Subtitle) {
      // A lyrics row is the subtitle made into lyrics.
      if (GetParam().mediaType & MEDIA_LYRIC)
        EXPECT_TRUE(readAll(path).endsWith("\n[00:00.00]Once more\n")) << readAll(path).toStdString();
      else
        EXPECT_EQ(readAll(path), kSubtitle);
      return;
    }
    const testkit::MediaProbe probe = testkit::probeMedia(path.toStdString());
    ASSERT_EQ(probe.count("video"), 1);
    ASSERT_EQ(probe.count("audio"), 1);
    if (GetParam().source == SourceKind::Hls) {
      EXPECT_NEAR(probe.duration, kHlsPieces, 0.3);
    } else {
      EXPECT_NEAR(probe.first("video")->duration, testkit::kDashVideoPieces, 0.2);
      EXPECT_NEAR(probe.first("audio")->duration, testkit::kDashAudioPieces, 0.2);
    }
  }
};

TEST_P(FailedRowsStartedAgain, EndOnceEachTimeAndCompleteOnceTheServerIsBack) {
  const RetryCase& c = GetParam();
  const QString source = serveSource();
  server_.goDown();

  // The engine's end reports (a done, or a begin with a failure code) of
  // the row's tasks, as the model hears them.
  QSet<int> tasks;
  QVector<QPair<int, int>> reports;  // task id, code (0 for a done)
  QObject listener;
  VrelayUtil* engine = VrelayUtil::instance().data();
  QObject::connect(engine, &VrelayUtil::sDownloadBegin, &listener, [&](int id, int code, qlonglong, bool) {
    if (code != 200 && code != 206) reports.append({id, code});
  });
  QObject::connect(engine, &VrelayUtil::sDownloadDone, &listener, [&](int id, int threadIdx) {
    if (threadIdx == -1) reports.append({id, 0});
  });
  const auto ends = [&] {
    return std::count_if(reports.begin(), reports.end(), [&](const QPair<int, int>& r) { return tasks.contains(r.first); });
  };
  const auto endsText = [&] {
    QStringList text;
    for (const auto& r : qAsConst(reports))
      text << QStringLiteral("%1:%2").arg(r.first).arg(r.second);
    return text.join(' ').toStdString();
  };
  QSignalSpy archived(model_.data(), &DataManage::sArchivesLibraryItem);
  const LibraryItemPtr item = model_->addDownload(c.mediaType, dir_.filePath(QStringLiteral("row.") + c.format), "row",
                                                  "", c.format, "", c.quality, "http://site.test/watch?v=1", source,
                                                  "", "");
  ASSERT_TRUE(QTest::qWaitFor([&] { return item->state() == FILE_ERROR || archived.count() > 0; }, kDeadlineMs))
      << item->state();
  ASSERT_EQ(item->state(), FILE_ERROR);
  tasks << item->callbackId();
  const int reason = item->httpCode();
  EXPECT_EQ(ends(), 1) << endsText();

  // Pressed again with the server still down.
  model_->startDownload(item, true);
  tasks << item->callbackId();
  ASSERT_TRUE(QTest::qWaitFor([&] { return ends() >= 2 && item->state() == FILE_ERROR; }, kDeadlineMs))
      << "the second run did not end; the row shows " << item->state() << ", reports " << endsText();
  EXPECT_EQ(item->httpCode(), reason) << "the same cause, the same failure";

  // Pressed again with the server back.
  server_.comeBack();
  model_->startDownload(item, true);
  tasks << item->callbackId();
  ASSERT_TRUE(QTest::qWaitFor([&] { return archived.count() > 0 || (ends() >= 3 && item->state() == FILE_ERROR); },
                              kDeadlineMs))
      << "the third run did not end; the row shows " << item->state() << ", reports " << endsText();
  ASSERT_EQ(archived.count(), 1) << "the third run failed with " << item->httpCode() << ", reports " << endsText();
  expectWhole(item->filepath);
  EXPECT_FALSE(QTest::qWaitFor([&] { return ends() > 3 || archived.count() > 1; }, 300)) << endsText();
}

const RetryCase kRetryCases[] = {
    {"plainVideo", SourceKind::Plain, MEDIA_VIDEO, "mp4", "720p"},
    {"hls", SourceKind::Hls, MEDIA_VIDEO | MEDIA_M3U8, "mp4", "720p"},
    {"dash", SourceKind::Dash, MEDIA_VIDEO | MEDIA_MPD, "mp4", "120p"},
    {"subtitle", SourceKind::Subtitle, MEDIA_SUBTITLE, "vtt", ""},
    {"lyrics", SourceKind::Subtitle, MEDIA_LYRIC, "lrc", ""},
};

INSTANTIATE_TEST_SUITE_P(Kinds, FailedRowsStartedAgain, ::testing::ValuesIn(kRetryCases),
                         [](const ::testing::TestParamInfo<RetryCase>& info) { return std::string(info.param.name); });

// A short playlist (three pieces) whose last piece is held back: the row
// shows the bytes, the speed and an estimate of the size while it waits.
TEST_F(DataManageEngineTest, AnHlsRowShowsItsBytesAndSpeedWhileThePiecesArrive) {
  const testkit::HlsStream stream = testkit::hlsFixture(testkit::HlsFixture::Ts12);
  testkit::serveHls(server_, "/hls/", stream);
  server_.serve("/hls/short.m3u8", testkit::vodPlaylist(stream, "", 3), "application/vnd.apple.mpegurl");
  FaultPlan held;
  held.holdAfter = 1024;
  server_.setFaults("/hls/" + stream.pieces[2].name, held);
  QSignalSpy archived(model_.data(), &DataManage::sArchivesLibraryItem);
  const LibraryItemPtr item = addVideo(dir_.filePath("short.mp4"), link("/hls/short.m3u8"), MEDIA_VIDEO | MEDIA_M3U8);
  ASSERT_TRUE(QTest::qWaitFor([&] { return item->downloadedSize > 0 && item->speed > 0; }, kDeadlineMs))
      << item->sizeText().toStdString() << " at " << item->speedText().toStdString();
  EXPECT_EQ(archived.count(), 0);
  EXPECT_EQ(item->state(), FILE_DOWNLOADING);
  // Two pieces of three are in: the estimate is about the whole stream.
  EXPECT_GT(item->filesize, item->downloadedSize);
  EXPECT_NE(item->sizeText(), "0B/0B");
  EXPECT_NE(item->speedText(), "0B/s");
  server_.releaseHeld();
  ASSERT_TRUE(QTest::qWaitFor([&] { return archived.count() == 1; }, kDeadlineMs)) << item->state();
}

// The first run of an HLS download that is paused and resumed after the
// program started again: this test program, run as a child process, adds
// the download on the library and data folder the parent names, waits for
// the parent's word, pauses it and ends as the program ends.
TEST(HlsFirstRun, DISABLED_AddPauseAndQuit) {
  const QString folder = qEnvironmentVariable("FETCHORA_FIRST_RUN_FOLDER");
  ASSERT_FALSE(folder.isEmpty());
  qputenv("XDG_DATA_HOME", qgetenv("FETCHORA_FIRST_RUN_DATA_HOME"));
  ASSERT_TRUE(VrelayUtil::instance()->isLoaded()) << VrelayUtil::instance()->loadProblem().toStdString();
  DataManage model(QSharedPointer<Database>::create(folder + "/library.vdb"));
  const LibraryItemPtr item =
      model.addDownload(MEDIA_VIDEO | MEDIA_MUSIC | MEDIA_M3U8, folder + "/hls.mp4", "hls", "", "mp4", "", "720p",
                        "http://site.test/watch?v=1", qEnvironmentVariable("FETCHORA_FIRST_RUN_LINK"), "", "");
  ASSERT_TRUE(QTest::qWaitFor([&] { return QFileInfo::exists(folder + "/pause"); }, kDeadlineMs));
  model.pauseDownload(item);
  ASSERT_TRUE(item->state() & FILE_PAUSED) << item->state();
}

TEST_F(DataManageEngineTest, AnHlsDownloadPausedBeforeARestartResumesFromItsPieces) {
  // A video playlist of nine pieces with its audio beside it; the eighth
  // piece is held back, so the first run pauses with seven pieces in.
  const testkit::HlsStream video = testkit::hlsFixture(testkit::HlsFixture::Ts12);
  const testkit::HlsStream audio = testkit::hlsFixture(testkit::HlsFixture::AudioTs4);
  testkit::serveHls(server_, "/hls/", video);
  testkit::serveHls(server_, "/hlsa/", audio);
  server_.serve("/hls/nine.m3u8", testkit::vodPlaylist(video, "", 9), "application/vnd.apple.mpegurl");
  const auto piece = [&](int i) { return "/hls/" + video.pieces[std::size_t(i)].name; };
  FaultPlan held;
  held.holdAfter = 1024;
  server_.setFaults(piece(7), held);
  const auto fetched = [&](const std::string& path, std::size_t from) {
    const auto requests = server_.requests();
    for (std::size_t i = from; i < requests.size(); ++i)
      if (requests[i].path == path && requests[i].method == "GET") return true;
    return false;
  };

  model_.reset();  // the library is the first run's
  QProcess first;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert("FETCHORA_FIRST_RUN_FOLDER", dir_.path());
  env.insert("FETCHORA_FIRST_RUN_DATA_HOME", qEnvironmentVariable("XDG_DATA_HOME"));
  env.insert("FETCHORA_FIRST_RUN_LINK", link("/hls/nine.m3u8") + ';' + link("/hlsa/index.m3u8"));
  first.setProcessEnvironment(env);
  first.setProcessChannelMode(QProcess::ForwardedChannels);
  first.start(QCoreApplication::applicationFilePath(),
              {"--gtest_filter=HlsFirstRun.DISABLED_AddPauseAndQuit", "--gtest_also_run_disabled_tests"});
  ASSERT_TRUE(first.waitForStarted());
  ASSERT_TRUE(QTest::qWaitFor([&] { return fetched(piece(7), 0); }, kDeadlineMs));
  writeText(dir_.filePath("pause"), "");
  ASSERT_TRUE(first.waitForFinished(kDeadlineMs));
  ASSERT_EQ(first.exitStatus(), QProcess::NormalExit);
  ASSERT_EQ(first.exitCode(), 0);
  server_.setFaults(piece(7), FaultPlan());
  const auto requestsBefore = server_.requests().size();

  const LibraryItemPtr restored = reopenWithOneRow();
  ASSERT_TRUE(restored);
  QSignalSpy archived(model_.data(), &DataManage::sArchivesLibraryItem);
  model_->startDownload(restored, true);
  ASSERT_TRUE(QTest::qWaitFor([&] { return archived.count() == 1; }, kDeadlineMs)) << restored->state();
  for (int i = 0; i < 7; ++i) EXPECT_FALSE(fetched(piece(i), requestsBefore)) << "piece " << i << " fetched again";
  EXPECT_TRUE(fetched(piece(8), requestsBefore));
  const testkit::MediaProbe probe = testkit::probeMedia(restored->filepath.toStdString());
  EXPECT_EQ(probe.count("video"), 1);
  EXPECT_EQ(probe.count("audio"), 1);
}

// A site-script package installed in a work folder, as the engine's updater
// leaves it.
class DataManageScriptsInstalled : public DataManageEngineTest {
 protected:
  void installScripts(const char* package) {
    const std::filesystem::path root = std::filesystem::path(dir_.path().toStdString()) / "scripts";
    std::filesystem::create_directories(root / ".kavel/youtubedl3");
    std::filesystem::copy(package, root / ".kavel/youtubedl3", std::filesystem::copy_options::recursive);
    std::filesystem::create_directories(root / "app");
    VrelayUtil::instance()->checkUpdateYoutbueDl(QString::fromStdString(root.string() + "/\"" + (root / "app").string()));
  }
};

// The test site scripts of fixture_scripts.
class DataManageScriptTest : public DataManageScriptsInstalled {
 protected:
  void SetUp() override {
    DataManageEngineTest::SetUp();
    installScripts(FETCHORA_APP_SCRIPT_FIXTURE_DIR);
    serveFile("/media/v.mp4", testkit::mediaFixture(testkit::MediaFixture::H264Mp4));
    serveFile("/media/a.m4a", testkit::mediaFixture(testkit::MediaFixture::AacM4a5));
  }
};

TEST_F(DataManageScriptTest, APageLinkBecomesAFinishedFileAndALibraryRow) {
  VrelayUtil* engine = VrelayUtil::instance().data();
  QSignalSpy parsed(engine, &VrelayUtil::sParseUtubedlUrl);
  const QString page = link("/watch/clip");
  const int parseId = engine->parseUtubedlUrl(page);
  ASSERT_TRUE(QTest::qWaitFor([&] { return parsed.count() == 1; }, kDeadlineMs));
  EXPECT_EQ(parsed[0][0].toInt(), parseId);
  ASSERT_EQ(parsed[0][1].toInt(), 200);
  const QJsonObject data = QJsonDocument::fromJson(parsed[0][2].toString().toUtf8()).object().value("data").toObject();
  const QJsonObject video = data.value("videos").toArray().at(0).toObject();
  ASSERT_EQ(video.value("formatNote").toString(), "720p");

  // The user picks 720p and a name.
  QSignalSpy archived(model_.data(), &DataManage::sArchivesLibraryItem);
  const QString target = dir_.filePath("Clip.mp4");
  const LibraryItemPtr item =
      model_->addQualityDownload(MEDIA_VIDEO, 720, target, data.value("info").toObject().value("title").toString(),
                                 page, "");
  EXPECT_EQ(item->state(), FILE_ANALYZING | FILE_WAITING);
  ASSERT_TRUE(QTest::qWaitFor([&] { return archived.count() == 1; }, kDeadlineMs)) << item->state();

  EXPECT_EQ(item->filepath, target);
  EXPECT_EQ(item->quality, "720p");
  EXPECT_EQ(item->duration, "00:04");
  const testkit::MediaProbe probe = testkit::probeMedia(target.toStdString());
  EXPECT_EQ(probe.count("video"), 1);
  EXPECT_EQ(probe.count("audio"), 1);
  const LibraryItemPtr row = db_->selectLibraryItem(item->fileId);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->title, "Clip");
  EXPECT_EQ(row->filepath, target);
  EXPECT_EQ(row->media_type, MEDIA_VIDEO | MEDIA_MUSIC);
  EXPECT_EQ(row->sourceUrl, page);
}

// A batch of music at 192k from a site that offers its sound as "m4a".
TEST_F(DataManageScriptTest, AMusicChoiceGivesAnMp3AtTheChosenBitRate) {
  QSignalSpy archived(model_.data(), &DataManage::sArchivesLibraryItem);
  const QString target = dir_.filePath("Clip.mp3");
  const LibraryItemPtr item = model_->addQualityDownload(MEDIA_MUSIC, 192, target, "Clip", link("/watch/clip"), "");
  ASSERT_TRUE(QTest::qWaitFor([&] { return archived.count() == 1; }, kDeadlineMs)) << item->state();
  EXPECT_EQ(item->quality, "192k");
  const testkit::MediaProbe probe = testkit::probeMedia(target.toStdString());
  ASSERT_NE(probe.first("audio"), nullptr);
  EXPECT_EQ(probe.first("audio")->codec, "mp3");
  EXPECT_EQ(probe.first("audio")->bitRate, 192000);
}

// Our own site scripts, as the program ships them.
class DataManageSiteScriptTest : public DataManageScriptsInstalled {
 protected:
  void SetUp() override {
    DataManageEngineTest::SetUp();
    installScripts(FETCHORA_SITESCRIPTS_DIR);
  }
};

// Sound alone, read by our own site scripts: a page whose only medium is its
// <audio>, and a direct MP3 link. The music row's download (the first audio
// stream, made into the MP3 the user chose) ends as an MP3 at the chosen bit
// rate.
TEST_F(DataManageSiteScriptTest, AnAudioOnlyMediumGivesTheMusicAtTheChosenBitRate) {
  using testkit::AudioPages;
  const AudioPages pages(server_);
  const struct {
    const char* page;
    const char* file;
    int bitRate;
  } cases[] = {{AudioPages::page, AudioPages::m4a, 320}, {AudioPages::mp3, AudioPages::mp3, 192}};
  VrelayUtil* engine = VrelayUtil::instance().data();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.page);
    QSignalSpy parsed(engine, &VrelayUtil::sParseUtubedlUrl);
    const QString page = link(c.page);
    const int parseId = engine->parseUtubedlUrl(page);
    ASSERT_TRUE(QTest::qWaitFor([&] { return parsed.count() == 1; }, kDeadlineMs));
    EXPECT_EQ(parsed[0][0].toInt(), parseId);
    ASSERT_EQ(parsed[0][1].toInt(), 200);
    const QJsonObject data =
        QJsonDocument::fromJson(parsed[0][2].toString().toUtf8()).object().value("data").toObject();
    EXPECT_TRUE(data.value("videos").toArray().isEmpty());
    const QJsonArray audios = data.value("audios").toArray();
    ASSERT_EQ(audios.size(), 1) << parsed[0][2].toString().toStdString();
    const QString audio = audios.at(0).toObject().value("url").toString();
    EXPECT_EQ(audio, link(c.file));

    QSignalSpy archived(model_.data(), &DataManage::sArchivesLibraryItem);
    const QString target = dir_.filePath(QStringLiteral("song%1.mp3").arg(c.bitRate));
    const QString meta = QString::fromUtf8(QJsonDocument(data.value("meta").toObject()).toJson());
    const LibraryItemPtr item =
        model_->addDownload(MEDIA_MUSIC, target, data.value("info").toObject().value("title").toString(), meta, "mp3",
                            "", QStringLiteral("%1k").arg(c.bitRate), page, audio, "", "");
    ASSERT_TRUE(QTest::qWaitFor([&] { return archived.count() == 1; }, kDeadlineMs)) << item->state();
    const testkit::MediaProbe probe = testkit::probeMedia(target.toStdString());
    EXPECT_EQ(probe.format, "mp3");
    ASSERT_NE(probe.first("audio"), nullptr);
    EXPECT_EQ(probe.first("audio")->codec, "mp3");
    EXPECT_EQ(probe.first("audio")->bitRate, c.bitRate * 1000);
    EXPECT_EQ(probe.count("video"), 0);
  }
}

TEST_F(DataManageScriptTest, A403AtTheStartIsReanalysedOnce) {
  serveFile("/media/forbidden.mp4", testkit::mediaFixture(testkit::MediaFixture::H264Mp4));
  FaultPlan refused;
  refused.statuses.assign(50, 403);
  server_.setFaults("/media/forbidden.mp4", refused);
  QSignalSpy archived(model_.data(), &DataManage::sArchivesLibraryItem);
  QList<int> states;
  QObject::connect(model_.data(), &DataManage::sUpdateLibraryItem,
                   [&](const LibraryItemPtr& i) { states << i->state(); });

  const LibraryItemPtr item =
      model_->addQualityDownload(MEDIA_VIDEO, 720, dir_.filePath("f.mp4"), "f", link("/watch/forbidden"), "");
  ASSERT_TRUE(QTest::qWaitFor([&] { return archived.count() == 1; }, kDeadlineMs)) << item->state();
  EXPECT_TRUE(item->retried);
  // Analysed, started, refused, analysed again, started again.
  EXPECT_EQ(states.count(FILE_ANALYZING | FILE_WAITING), 2);
  EXPECT_TRUE(QFileInfo::exists(dir_.filePath("f.mp4")));
  EXPECT_EQ(item->downloadUrl, link("/media/v.mp4"));
}

}  // namespace
