// The download model against the in-process engine stand-in: the tables of
// download arguments, download-format answers and engine reports, which the
// real engine cannot be made to produce in every order. The end-to-end runs
// with the real engine are in data_manage_engine_test.cpp.
#include <gtest/gtest.h>

#include <algorithm>

#include <QDir>
#include <QFile>
#include <QByteArrayList>
#include <QFileInfo>
#include <QMap>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QSqlError>
#include <QTest>
#include <QTemporaryDir>
#include <optional>
#include <cstring>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include "app_test_kit.h"
#include "event_loop_stall.h"
#include "second_connection.h"
#include "core/completion_record.h"
#include "core/data_manage.h"
#include "core/storage_path.h"
#include "core/vrelay_util.h"
#include "fake_engine.h"

namespace {

class DataManageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    VrelayUtil::useEngineApi(fakeengine::api());
    fakeengine::setSynchronousStateReports(true);
    ASSERT_TRUE(dir_.isValid());
    db_ = QSharedPointer<Database>::create(dir_.filePath("library.vdb"));
    model_.reset(new DataManage(db_));
  }
  void TearDown() override {
    model_.reset();
    db_.reset();
  }

  // A row waiting for its download information.
  LibraryItemPtr analysing(int mediaType = MEDIA_VIDEO, int quality = 720) {
    return model_->addQualityDownload(mediaType, quality, dir_.filePath("out.mp4"), "title", "http://site.test/w?v=1",
                                      "");
  }
  // The engine's request id of the item's outstanding download-format request.
  static int requestOf(const LibraryItemPtr& item) { return item->requestId; }
  void answer(const LibraryItemPtr& item, int code, const QByteArray& body) {
    fakeengine::callbacks().format(requestOf(item), code, body.constData());
  }
  static int lastTaskId() { return fakeengine::callsOf("downloadFile").last().section('|', -1).toInt(); }
  // The program (started) again on the library at `path`.
  void openOn(const QString& path) {
    model_.reset();
    db_.reset();
    db_ = QSharedPointer<Database>::create(path);
    model_.reset(new DataManage(db_));
  }
  // Another program takes the write lock of the library at `path` and keeps
  // it while `holder` holds it.
  static void holdLibrary(std::optional<apptest::LibraryHolder>& holder, const QString& path) {
    holder.emplace(path, true);
    ASSERT_TRUE(holder->holds());
  }
  // Every row the library loads handed the pages.
  static QVector<LibraryItemPtr> loadedRows(const QSignalSpy& loads) {
    QVector<LibraryItemPtr> rows;
    for (const QVariantList& load : loads) rows += load[0].value<QVector<LibraryItemPtr>>();
    return rows;
  }
  static int finishedIn(const QVector<LibraryItemPtr>& rows) {
    return int(std::count_if(rows.cbegin(), rows.cend(), [](const LibraryItemPtr& row) { return !row->isDownloading(); }));
  }

  QTemporaryDir dir_;
  QSharedPointer<Database> db_;
  QScopedPointer<DataManage> model_;
};

TEST_F(DataManageTest, DownloadArgumentsFollowTheKind) {
  const struct {
    int mediaType;
    const char* quality;
    int segmented, flags, qualityNumber;
    bool extra;
  } cases[] = {
      {MEDIA_IMAGE, "720p", 0, 0, 0, false},
      // A plain download's quality number is its size cap.
      {MEDIA_SUBTITLE, "", 0, 0, DataManage::kTextFileCapKiB, false},
      {MEDIA_LYRIC | MEDIA_MUSIC, "", 0, 0, DataManage::kTextFileCapKiB, false},
      {MEDIA_VIDEO, "720p", 1, 2, 720, true},
      {MEDIA_MUSIC, "128k", 1, 1, 128, true},      {MEDIA_VIDEO | MEDIA_M3U8, "1080P", 1, 6, 1080, true},
      {MEDIA_MUSIC | MEDIA_MPD, "64K", 1, 9, 64, true}, {MEDIA_VIDEO | MEDIA_MUSIC, "x", 1, 2, 0, true},
  };
  for (const auto& c : cases) {
    LibraryItem item;
    item.media_type = c.mediaType | MEDIA_DOWNLOADING;
    item.quality = c.quality;
    item.extra = "backup";
    const DataManage::DownloadArgs args = DataManage::downloadArgs(item);
    EXPECT_EQ(args.segmented, c.segmented) << c.mediaType;
    EXPECT_EQ(args.flags, c.flags) << c.mediaType;
    EXPECT_EQ(args.quality, c.qualityNumber) << c.mediaType;
    EXPECT_EQ(args.extra, c.extra ? QString("backup") : QString()) << c.mediaType;
  }
}

TEST_F(DataManageTest, TemporaryNamesAndExtensions) {
  const QString pair = DataManage::tempFileNames(MEDIA_VIDEO | MEDIA_MUSIC, "mp4");
  const QStringList names = pair.split(';');
  ASSERT_EQ(names.size(), 2);
  EXPECT_TRUE(names[0].startsWith(StoragePath::downloadingDir() + '{'));
  EXPECT_TRUE(names[0].endsWith("}.mp4"));
  EXPECT_EQ(names[1], names[0].chopped(3) + "aac");
  EXPECT_FALSE(DataManage::tempFileNames(MEDIA_VIDEO, "mp4").contains(';'));

  const struct {
    int mediaType;
    const char* ext;
    const char* kept;
  } exts[] = {{MEDIA_VIDEO, "webm", "webm"},      {MEDIA_VIDEO, "../../x", "mp4"}, {MEDIA_MUSIC, "", "mp3"},
              {MEDIA_MUSIC, "m4a/..", "mp3"},     {MEDIA_VIDEO, "abcdefghi", "mp4"}, {MEDIA_MUSIC, "OPUS1", "OPUS1"}};
  for (const auto& e : exts) EXPECT_EQ(DataManage::safeExtension(e.mediaType, e.ext), QString(e.kept)) << e.ext;
}

TEST_F(DataManageTest, AQualityChoiceAsksForTheDownloadFormat) {
  const LibraryItemPtr item = analysing(MEDIA_MUSIC, 128);
  EXPECT_EQ(item->quality, "128k");
  EXPECT_EQ(item->format, "mp3");
  EXPECT_EQ(item->state(), FILE_ANALYZING | FILE_WAITING);
  const QStringList parse = fakeengine::callsOf("parseUrl");
  ASSERT_EQ(parse.size(), 1);
  EXPECT_TRUE(parse[0].startsWith(QStringLiteral("parseUrl 1|http://site.test/w?v=1|128|vtt|en|||1|%1|")
                                      .arg(item->fileId)))
      << parse[0].toStdString();
}

TEST_F(DataManageTest, DownloadFormatAnswers) {
  const struct {
    const char* name;
    int mediaType;
    int code;
    const char* body;
    int state;
    int httpCode;
    const char* link;
    int newType;
    const char* quality;
    int tempNames;
  } cases[] = {
      {"video and audio over DASH", MEDIA_VIDEO, 200,
       R"({"ext":"mp4","param":"1","duration":"03:00","downloadInfo":{"ext":"mpd","bit":3,)"
       R"("video":{"link":"http://v","quality":720},"audio":{"link":"http://a","quality":128},"meta":"{}"}})",
       FILE_WAITING, 200, "http://v;http://a", MEDIA_VIDEO | MEDIA_MUSIC | MEDIA_MPD | MEDIA_DOWNLOADING, "720p", 2},
      {"HLS in capitals", MEDIA_VIDEO, 200,
       R"({"ext":"mp4","downloadInfo":{"ext":"M3U8","bit":2,"video":{"link":"http://v.m3u8","quality":1080}}})",
       FILE_WAITING, 200, "http://v.m3u8", MEDIA_VIDEO | MEDIA_M3U8 | MEDIA_DOWNLOADING, "1080p", 1},
      // The user's MP3 at the user's bit rate (192k), from the site's m4a.
      {"audio only", MEDIA_MUSIC, 200,
       R"({"ext":"m4a","downloadInfo":{"ext":"m4a","bit":1,"audio":{"link":"http://a","quality":128}}})",
       FILE_WAITING, 200, "http://a", MEDIA_MUSIC | MEDIA_DOWNLOADING, "192k", 1},
      {"not JSON", MEDIA_VIDEO, 200, "<html>", FILE_ERROR, DataManage::kAnswerUnreadable, "", 0, "720p", 0},
      {"second login case", MEDIA_VIDEO, 200,
       R"({"ext":"","downloadInfo":{"code":{"error":"100031","redirect_url":"http://l"}}})", FILE_ERROR, 100031, "",
       0, "720p", 0},
      {"script error", MEDIA_VIDEO, 200, R"({"ext":"","downloadInfo":{"code":{"error":"4004"}}})", FILE_ERROR, 4004,
       "", 0, "720p", 0},
      {"no download information", MEDIA_VIDEO, 200, R"({"ext":"mp4"})", FILE_ERROR, 0, "", 0, "720p", 0},
      {"a bit without its link", MEDIA_VIDEO, 200, R"({"ext":"mp4","downloadInfo":{"ext":"mp4","bit":2}})",
       FILE_ERROR, DataManage::kAnswerUnreadable, "", 0, "720p", 0},
      {"engine failure", MEDIA_VIDEO, 500, "", FILE_ERROR, 500, "", 0, "720p", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const LibraryItemPtr item = analysing(c.mediaType, c.mediaType == MEDIA_MUSIC ? 192 : 720);
    answer(item, c.code, c.body);
    if (c.mediaType == MEDIA_MUSIC) {
      EXPECT_TRUE(item->temp_filename.endsWith(".mp3")) << item->temp_filename.toStdString();
    }
    EXPECT_EQ(item->state(), c.state);
    EXPECT_EQ(item->httpCode(), c.httpCode);
    EXPECT_EQ(item->downloadUrl, QString(c.link));
    EXPECT_EQ(item->quality, QString(c.quality));
    EXPECT_FALSE(item->hasPendingRequest());
    if (c.newType == 0) {
      EXPECT_EQ(item->callbackId(), -1);
      continue;
    }
    EXPECT_EQ(item->media_type, c.newType);
    EXPECT_EQ(item->temp_filename.split(';').size(), c.tempNames);
    EXPECT_EQ(item->callbackId(), lastTaskId());
    EXPECT_TRUE(fakeengine::callsOf("downloadFile").last().startsWith("downloadFile " + QString(c.link) + '|' +
                                                                        item->temp_filename + '|'));
    // Stored for a restart.
    const LibraryItemPtr stored = db_->selectLibraryItem(item->fileId);
    EXPECT_EQ(stored->downloadUrl, QString(c.link));
    EXPECT_EQ(stored->temp_filename, item->temp_filename);
  }
}

TEST_F(DataManageTest, ALoginAnswerFilesTheItemForReparse) {
  QSignalSpy login(CookiesManage::instance(), &CookiesManage::toWebLogin);
  const LibraryItemPtr item = analysing();
  answer(item, 200, R"({"ext":"","downloadInfo":{"code":{"error":"10003","redirect_url":"http://site.test/login"}}})");
  EXPECT_EQ(item->state(), FILE_ERROR);
  EXPECT_EQ(item->httpCode(), 10003);
  ASSERT_EQ(login.count(), 1);
  const QSharedPointer<CookieInfo> info = CookiesManage::instance()->getCookieInfo("site.test");
  EXPECT_EQ(info->op, CookiesManage::RelayReparseItem);
  EXPECT_EQ(info->param, QString::number(item->fileId));

  // The replay asks anew for the same row.
  emit VrelayUtil::instance()->sReparseDownloadItem(item->fileId);
  EXPECT_EQ(item->state(), FILE_ANALYZING | FILE_WAITING);
  EXPECT_EQ(fakeengine::callsOf("parseUrl").size(), 2);
}

TEST_F(DataManageTest, ARowPausedWhileAnalysedStaysPaused) {
  const LibraryItemPtr item = analysing();
  const int request = requestOf(item);
  model_->pauseDownload(item);
  EXPECT_EQ(item->state(), FILE_PAUSED);
  fakeengine::callbacks().format(
      request, 200, R"({"ext":"mp4","downloadInfo":{"ext":"mp4","bit":2,"video":{"link":"http://v","quality":720}}})");
  EXPECT_EQ(item->state(), FILE_PAUSED);
  EXPECT_EQ(item->downloadUrl, "http://v");
  EXPECT_TRUE(fakeengine::callsOf("downloadFile").isEmpty());
  model_->startDownload(item, true);
  EXPECT_EQ(fakeengine::callsOf("downloadFile").size(), 1);
  EXPECT_EQ(item->callbackId(), lastTaskId());
}

TEST_F(DataManageTest, EngineReportsChangeTheRowState) {
  const struct {
    const char* name;
    int mediaType;
    bool live;
    std::function<void(int)> report;
    int state;
  } cases[] = {
      {"pause of an audio download", MEDIA_MUSIC, false, [](int id) { fakeengine::callbacks().state(id, 2); },
       FILE_PAUSED | FILE_CONVERT_PAUSED},
      {"pause of a video download", MEDIA_VIDEO, false, [](int id) { fakeengine::callbacks().state(id, 2); },
       FILE_PAUSED | FILE_MERGE_PAUSED},
      {"pause of a live recording", MEDIA_VIDEO, true, [](int id) { fakeengine::callbacks().state(id, 2); },
       FILE_DOWNLOADING},
      {"cancel", MEDIA_VIDEO, false, [](int id) { fakeengine::callbacks().state(id, 4); }, FILE_CANCELLED},
      {"back to the queue", MEDIA_VIDEO, false, [](int id) { fakeengine::callbacks().state(id, 8); }, FILE_WAITING},
      {"audio conversion", MEDIA_MUSIC, false, [](int id) { fakeengine::callbacks().convert(id, 1, 40); },
       FILE_CONVERTING},
      {"merge", MEDIA_VIDEO, false, [](int id) { fakeengine::callbacks().convert(id, 2, 40); }, FILE_MERGING},
      {"a segment group's end", MEDIA_VIDEO, false, [](int id) { fakeengine::callbacks().done(id, 0); },
       FILE_DOWNLOADING},
      {"failed start", MEDIA_VIDEO, false, [](int id) { fakeengine::callbacks().begin(id, 404, 0); }, FILE_ERROR},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const LibraryItemPtr item = model_->addDownload(c.mediaType, dir_.filePath("f"), "t", "", "mp4", "", "720p",
                                                    "http://site.test", "http://cdn.test/f", "", "");
    const int id = item->callbackId();
    ASSERT_GT(id, 0);
    fakeengine::callbacks().begin(id, c.live ? 10200 : 200, 1000);
    ASSERT_EQ(item->state(), FILE_DOWNLOADING);
    c.report(id);
    EXPECT_EQ(item->state(), c.state);
  }
}

TEST_F(DataManageTest, TheFirstProgressReportSwitchesToHighSpeedOnce) {
  const LibraryItemPtr item = model_->addDownload(MEDIA_VIDEO, dir_.filePath("f.mp4"), "t", "", "mp4", "", "720p",
                                                  "http://s", "http://c/f", "", "");
  const int id = item->callbackId();
  fakeengine::callbacks().downloading(id, -1, 1000, 0, 100, 50);
  fakeengine::callbacks().downloading(id, -1, 1000, 0, 200, 50);
  EXPECT_EQ(fakeengine::callsOf("setHightSpeedDownload"), QStringList{QStringLiteral("setHightSpeedDownload %1|1").arg(id)});
  EXPECT_EQ(item->downloadedSize, 200);
}

TEST_F(DataManageTest, A403IsReanalysedOnceAndTheOldTaskCancelledAfterUnmapping) {
  const LibraryItemPtr item = analysing();
  answer(item, 200, R"({"ext":"mp4","downloadInfo":{"ext":"mp4","bit":2,"video":{"link":"http://v1","quality":720}}})");
  const int first = item->callbackId();
  fakeengine::clearCalls();
  fakeengine::callbacks().begin(first, 403, 0);
  // The cancel's own state report found nothing: the row shows analysis.
  EXPECT_EQ(fakeengine::callsOf("cancelDownoad"), QStringList{QStringLiteral("cancelDownoad %1").arg(first)});
  EXPECT_EQ(item->state(), FILE_ANALYZING | FILE_WAITING);
  EXPECT_EQ(fakeengine::callsOf("parseUrl").size(), 1);
  answer(item, 200, R"({"ext":"mp4","downloadInfo":{"ext":"mp4","bit":2,"video":{"link":"http://v2","quality":720}}})");
  const int second = item->callbackId();
  EXPECT_NE(second, first);
  EXPECT_TRUE(fakeengine::callsOf("downloadFile").last().startsWith("downloadFile http://v2|"));
  fakeengine::callbacks().begin(second, 403, 0);
  EXPECT_EQ(item->state(), FILE_ERROR);
  EXPECT_EQ(item->httpCode(), 403);
  EXPECT_EQ(fakeengine::callsOf("parseUrl").size(), 1);
}

TEST_F(DataManageTest, ARowTheLibraryCouldNotStoreFailsVisiblyOnce) {
  model_.reset();
  db_.reset();
  db_ = QSharedPointer<Database>::create(dir_.filePath("missing/folder/library.vdb"));  // cannot be opened
  model_.reset(new DataManage(db_));
  QSignalSpy message(model_.data(), &DataManage::sShowMessage);
  QSignalSpy inserted(model_.data(), &DataManage::sInsertLibraryItem);
  const LibraryItemPtr item = model_->addDownload(MEDIA_VIDEO, dir_.filePath("f.mp4"), "t", "", "mp4", "", "720p",
                                                  "http://s", "http://c/f", "", "");
  EXPECT_EQ(item->state(), FILE_ERROR);
  EXPECT_EQ(message.count(), 1);
  EXPECT_EQ(inserted.count(), 1);
  EXPECT_TRUE(fakeengine::callsOf("downloadFile").isEmpty());
  EXPECT_FALSE(model_->itemByFileId(0, true));
  model_->startDownload(item, true);
  EXPECT_TRUE(fakeengine::callsOf("downloadFile").isEmpty());
}

TEST_F(DataManageTest, LoadingTheLibraryReusesHeldItems) {
  const LibraryItemPtr running = model_->addDownload(MEDIA_VIDEO, dir_.filePath("f.mp4"), "t", "", "mp4", "",
                                                     "720p", "http://s", "http://c/f", "", "");
  QSignalSpy all(model_.data(), &DataManage::sInsertLibraryAllItems);
  model_->loadLibrary();
  ASSERT_EQ(all.count(), 1);
  const auto items = all[0][0].value<QVector<LibraryItemPtr>>();
  ASSERT_EQ(items.size(), 1);
  EXPECT_EQ(items[0].data(), running.data());
}

}  // namespace

namespace {

void touchFile(const QString& path) {
  QFile file(path);
  ASSERT_TRUE(file.open(QIODevice::WriteOnly)) << path.toStdString();
  file.write("x");
}

QStringList downloadingEntries() {
  QStringList names =
      QDir(StoragePath::downloadingDir()).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
  names.sort();
  return names;
}

// What a kill leaves of a download in the downloading folder beside its
// temporary file: the engine's record, its piece folder, a half-joined
// video and a half-converted song.
void leaveWorkFiles(const QString& temp) {
  touchFile(temp);
  touchFile(temp + ".new1");
  touchFile(temp + ".join-Ab12Cd.mp4");
  touchFile(temp + ".conv-Ef34Gh.mp3");
  touchFile(temp + ".mp3");
  const QString pieces = temp + ".parts";
  ASSERT_TRUE(QDir().mkpath(pieces));
  touchFile(pieces + "/0");
}

}  // namespace

// A killed run leaves working files behind; the next start removes those
// of downloads no row continues, and deleting a row removes all of its own.
TEST_F(DataManageTest, WorkingFilesOfAKilledRunGoWithTheirRow) {
  const auto add = [&](const QString& name) {
    return model_->addDownload(MEDIA_MUSIC, dir_.filePath(name + ".mp3"), name, "", "mp3", "", "128k", "http://s",
                               "http://c/" + name, "", "");
  };
  const LibraryItemPtr kept = add("kept");
  const LibraryItemPtr deleted = add("deleted");
  const LibraryItemPtr finished = add("finished");
  leaveWorkFiles(kept->firstTempFile());
  leaveWorkFiles(deleted->firstTempFile());
  leaveWorkFiles(finished->firstTempFile());
  const QString unknown = StoragePath::downloadingDir() + "{00000000-0000-0000-0000-000000000000}.mp4";
  leaveWorkFiles(unknown);
  const QStringList keptFiles = [&] {
    QStringList names;
    for (const QString& name : downloadingEntries())
      if (name.startsWith(QFileInfo(kept->firstTempFile()).completeBaseName())) names << name;
    return names;
  }();
  ASSERT_EQ(keptFiles.size(), 6);
  // Rows that end while the program is gone: one finished, one deleted.
  db_->updateFileInfoAndPath(finished->fileId, 1, MEDIA_MUSIC, "", finished->filepath);
  db_->removeLibraryItem(deleted->fileId);

  // The program starts again.
  model_.reset();
  model_.reset(new DataManage(db_));
  QSignalSpy all(model_.data(), &DataManage::sInsertLibraryAllItems);
  model_->loadLibrary();
  EXPECT_EQ(downloadingEntries(), keptFiles);

  ASSERT_EQ(all.count(), 1);
  LibraryItemPtr restored;
  for (const LibraryItemPtr& item : all[0][0].value<QVector<LibraryItemPtr>>())
    if (item->fileId == kept->fileId) restored = item;
  ASSERT_TRUE(restored);
  model_->removeItem(restored);
  EXPECT_EQ(downloadingEntries(), QStringList());
}

namespace {

QByteArray bytesOf(const QString& path) {
  QFile file(path);
  return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Runs with the effective user "nobody" while it lives, when the test runs
// as root: root writes whatever a file's mode says, a user does not.
class AsAUser {
 public:
  AsAUser() : switched_(::geteuid() == 0 && ::seteuid(65534) == 0) {}
  ~AsAUser() {
    if (switched_) (void)::seteuid(0);
  }
  AsAUser(const AsAUser&) = delete;
  AsAUser& operator=(const AsAUser&) = delete;

 private:
  bool switched_;
};

}  // namespace

// The start-up clean-up removes what no unfinished row continues, so it may
// run only on a library it has read: one that another program holds or
// whose header is damaged is not an empty library, and its rows' partial
// downloads and finished files must still be there once it can be read.
TEST_F(DataManageTest, NoWorkingFileGoesWhenTheLibraryCannotBeRead) {
  const struct {
    const char* name;
    bool damaged;
  } cases[] = {{"held by another program", false}, {"damaged header", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const LibraryItemPtr row = model_->addDownload(MEDIA_MUSIC, dir_.filePath(QString(c.name) + ".mp3"), c.name, "",
                                                   "mp3", "", "128k", "http://s", "http://c/f", "", "");
    ASSERT_GT(row->fileId, 0);
    leaveWorkFiles(row->firstTempFile());
    LibraryItem::markFileFinished(row->firstTempFile());
    const QStringList before = downloadingEntries();
    model_.reset();
    db_.reset();

    const QString path = dir_.filePath("library.vdb");
    std::optional<apptest::LibraryHolder> holder;
    if (c.damaged) {
      QFile file(path);
      ASSERT_TRUE(file.open(QIODevice::ReadWrite));
      file.write("not a library!!!");
    } else {
      holder.emplace(path);
      ASSERT_TRUE(holder->holds());
    }
    const QByteArray library = bytesOf(path);
    db_ = QSharedPointer<Database>::create(path);
    model_.reset(new DataManage(db_));
    QSignalSpy all(model_.data(), &DataManage::sInsertLibraryAllItems);
    model_->loadLibrary();
    EXPECT_EQ(downloadingEntries(), before);
    if (c.damaged) {
      EXPECT_EQ(bytesOf(path), library);
    }

    // The next case starts from a library of its own and an empty folder.
    model_.reset();
    db_.reset();
    holder.reset();
    for (const QString& name : downloadingEntries()) {
      const QString entry = StoragePath::downloadingDir() + name;
      if (QFileInfo(entry).isDir()) QDir(entry).removeRecursively();
      else QFile::remove(entry);
    }
    QFile::remove(path);
    db_ = QSharedPointer<Database>::create(path);
    model_.reset(new DataManage(db_));
  }
}

// The user may keep files in the downloading folder (or have chosen it to
// save into before that was refused): the clean-up removes only plain files
// with the working names of rows that no longer run, and the engine's piece
// folders of those, never another folder, a link or a look-alike name.
TEST_F(DataManageTest, TheCleanUpRemovesOnlyWorkingNamesOfEndedRows) {
  const QString folder = StoragePath::downloadingDir();
  ASSERT_FALSE(folder.isEmpty());
  const QString ended = "{11111111-2222-3333-4444-555555555555}";
  const QString userFile = dir_.filePath("user.txt");
  touchFile(userFile);
  // WorkingFolder: an engine's working folder with what a HLS or DASH run
  // makes there (pieces and their records, merged streams, the join, the
  // conversions, the result before it is put in place).
  enum Kind { File, Folder, WorkingFolder, Link };
  const struct {
    QString name;
    Kind kind;
    bool removed;
  } entries[] = {
      {ended + ".mp4", File, true},
      {ended + ".mp4.new1", File, true},
      {ended + ".mp4.new1.validator", File, true},
      {ended + ".mp4.join-Ab12Cd.mp4", File, true},
      {ended + ".mp4.done", File, true},
      {ended + ".mp4.done.write-Ab3dE9", File, true},
      {ended + ".mp4.video.mp4", File, true},
      {ended + ".mp4.m4a.aac", File, true},
      {ended + ".mp4.m4a.conv-Xy9Z0q.aac", File, true},
      {ended + ".mp4.parts", WorkingFolder, true},
      {ended + ".mp4.lock", File, true},
      {"My video.mp4", File, false},
      {"Photos", Folder, false},
      {"Photos.mp4", File, false},
      {"{11111111-2222-3333-4444-55555555555}.mp4", File, false},
      {ended, File, false},
      {ended + ".mp4 copy", File, false},
      {ended + ".mp4.a.b.c", File, false},
      {ended + ".mp4.txt", File, false},
      {ended + ".mp4.m4a.conv-Xy9Z0q.ogg", File, false},
      {"{aaaaaaaa-2222-3333-4444-555555555555}.mp4", Folder, false},
      {"{bbbbbbbb-2222-3333-4444-555555555555}.mp4", Link, false},
      {"{cccccccc-2222-3333-4444-555555555555}.mp4.parts", Link, false},
  };
  for (const auto& e : entries) {
    const QString path = folder + e.name;
    if (e.kind == File) touchFile(path);
    if (e.kind == Folder) {
      ASSERT_TRUE(QDir().mkpath(path));
      touchFile(path + "/0");
    }
    if (e.kind == WorkingFolder) {
      ASSERT_TRUE(QDir().mkpath(path));
      const QString s = path + '/' + ended + ".mp4";
      for (const QString& made : {s, s + ".video.mp4", s + ".m4a", s + ".m4a.aac", s + ".join-Ab12Cd.mp4",
                                  s + ".m4a.conv-Xy9Z0q.aac", s + ".conv-Xy9Z0q.mp3",
                                  path + "/0123456789abcdef0123456789abcdef.mp4",
                                  path + "/0123456789abcdef0123456789abcdef.mp4.new1"})
        touchFile(made);
    }
    if (e.kind == Link) {
      ASSERT_TRUE(QFile::link(e.name.endsWith(".parts") ? dir_.path() : userFile, path));
    }
  }

  model_->loadLibrary();

  for (const auto& e : entries) {
    struct stat st {};
    const bool there = ::lstat(QFile::encodeName(folder + e.name).constData(), &st) == 0;
    EXPECT_EQ(there, !e.removed) << e.name.toStdString();
    if (e.kind == Folder && !e.removed) {
      EXPECT_TRUE(QFileInfo::exists(folder + e.name + "/0")) << e.name.toStdString();
    }
  }
  EXPECT_TRUE(QFileInfo::exists(userFile));
  EXPECT_TRUE(QFileInfo::exists(dir_.filePath("library.vdb")));
}

// A download the library cannot take says why: the file is read-only, or
// its disk is full; at start too. One asked while another program holds the
// library waits for it, and the message says why it waits.
TEST_F(DataManageTest, ARefusedDownloadNamesWhyTheLibraryWouldNotTakeIt) {
  enum Cause { ReadOnly, Held, Full };
  const struct {
    const char* name;
    Cause cause;
    const char* words;
  } cases[] = {
      {"read-only", ReadOnly, "is read-only"},
      {"held", Held, "in use by another program"},
      {"disk full", Full, "is full"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    model_.reset();
    db_.reset();
    std::optional<apptest::SmallTmpfs> disk;
    QString path = dir_.filePath(QString("%1.vdb").arg(c.name));
    if (c.cause == Full) {
      disk.emplace(256 * 1024);
      if (!disk->problem().isEmpty()) GTEST_SKIP() << disk->problem().toStdString();
      path = disk->filePath("library.vdb");
    }
    {
      Database first(path);
      ASSERT_GT(first.libraryInsert("kept", 0, "mp4", "", "", "", "", "/x.mp4", "", "", "", MEDIA_VIDEO), 0);
    }
    std::optional<apptest::LibraryHolder> holder;
    std::optional<AsAUser> user;
    if (c.cause == Held) {
      holder.emplace(path);
      ASSERT_TRUE(holder->holds());
    } else if (c.cause == Full) {
      QFile filler(disk->filePath("filler"));
      ASSERT_TRUE(filler.open(QIODevice::WriteOnly));
      const QByteArray block(4096, 'f');
      while (filler.write(block) == block.size() && filler.flush()) {
      }
    } else {
      ASSERT_TRUE(QFile::setPermissions(dir_.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner |
                                                          QFile::ReadOther | QFile::ExeOther));
      ASSERT_TRUE(QFile::setPermissions(path, QFile::ReadOwner | QFile::ReadOther));
      user.emplace();
    }
    db_ = QSharedPointer<Database>::create(path);
    model_.reset(new DataManage(db_));
    EXPECT_TRUE(db_->openProblem().contains(c.words)) << db_->openProblem().toStdString();
    QSignalSpy message(model_.data(), &DataManage::sShowMessage);
    const LibraryItemPtr item = model_->addDownload(MEDIA_VIDEO, dir_.filePath("f.mp4"), "t", "", "mp4", "", "720p",
                                                    "http://s", "http://c/f", "", "");
    EXPECT_EQ(item->state(), c.cause == Held ? FILE_WAITING : FILE_ERROR);
    ASSERT_EQ(message.count(), 1);
    const QString text = message[0][0].toString();
    EXPECT_EQ(text.startsWith("The download could not be added to the library."), c.cause != Held)
        << text.toStdString();
    EXPECT_TRUE(text.contains(c.words)) << text.toStdString();
    model_.reset();
    db_.reset();
    user.reset();
    holder.reset();
  }
}

// A user keeps the library elsewhere (a larger disk, a synced folder) and
// leaves a link at its name: the library is the file the link leads to. Its
// rows are read, a new download is recorded and Delete All clears the list,
// all in that file, with SQLite's own working files beside it; the link
// stays. A file there that is no library is refused and left as it was.
TEST_F(DataManageTest, TheLibraryOpensThroughALinkAtItsName) {
  enum Target { UsersLibrary, NothingThere, NotALibrary };
  const struct {
    const char* name;
    Target target;
  } cases[] = {
      {"a link to the user's library kept elsewhere", UsersLibrary},
      {"a link to a name where nothing is yet", NothingThere},
      {"a link to a file that is no library", NotALibrary},
  };
  QTemporaryDir user;
  ASSERT_TRUE(user.isValid());
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    model_.reset();
    db_.reset();
    const QString library = dir_.filePath(QString("linked-%1.vdb").arg(round));
    const QString target = user.filePath(QString("kept-%1.vdb").arg(round++));
    if (c.target == UsersLibrary) {
      Database own(target);
      ASSERT_GT(own.libraryInsert("the user's row", 1, "mp4", "", "", "", "", "/x.mp4", "", "", "", MEDIA_VIDEO), 0);
    } else if (c.target == NotALibrary) {
      QFile letter(target);
      ASSERT_TRUE(letter.open(QIODevice::WriteOnly));
      ASSERT_EQ(letter.write(QByteArray(4096, 'g')), 4096);
    }
    const QByteArray before = bytesOf(target);
    const QStringList userFiles = QDir(user.path()).entryList(QDir::Files);
    ASSERT_TRUE(QFile::link(target, library));

    db_ = QSharedPointer<Database>::create(library);
    model_.reset(new DataManage(db_));
    QSignalSpy message(model_.data(), &DataManage::sShowMessage);
    QSignalSpy loaded(model_.data(), &DataManage::sInsertLibraryAllItems);
    model_->loadLibrary();
    const LibraryItemPtr item = model_->addDownload(MEDIA_VIDEO, dir_.filePath("f.mp4"), "t", "", "mp4", "", "720p",
                                                    "http://s", "http://c/f", "", "");
    if (c.target == NotALibrary) {
      EXPECT_FALSE(db_->isOpen());
      EXPECT_TRUE(db_->openProblem().contains("is not a Fetchora library")) << db_->openProblem().toStdString();
      EXPECT_EQ(item->state(), FILE_ERROR);
      EXPECT_EQ(message.count(), 1);
      model_.reset();
      db_.reset();
      EXPECT_EQ(bytesOf(target), before) << "written over a file that is no library";
      EXPECT_EQ(QDir(user.path()).entryList(QDir::Files), userFiles) << "a file was made beside it";
    } else {
      ASSERT_TRUE(db_->isOpen()) << db_->openProblem().toStdString();
      EXPECT_TRUE(db_->openProblem().isEmpty()) << db_->openProblem().toStdString();
      EXPECT_GT(item->fileId, 0);
      EXPECT_NE(item->state(), FILE_ERROR);
      EXPECT_EQ(message.count(), 0) << (message.isEmpty() ? "" : message[0][0].toString().toStdString());
      ASSERT_GE(loaded.count(), 1);
      QStringList titles;
      for (const LibraryItemPtr& shown : loaded[0][0].value<QVector<LibraryItemPtr>>()) titles << shown->title;
      EXPECT_EQ(titles.contains("the user's row"), c.target == UsersLibrary) << titles.join('|').toStdString();
      // The write-ahead log lies beside the library itself, where a crash
      // leaves it for the file it belongs to.
      EXPECT_TRUE(QFileInfo::exists(target + "-wal"));
      EXPECT_FALSE(QFileInfo::exists(library + "-wal"));
      {
        apptest::SecondConnection kept(target, "kept-library");
        EXPECT_EQ(kept.count(QString("fileId = %1 AND title = 't'").arg(item->fileId)), 1);
        model_->removeArchivedItems();
        EXPECT_TRUE(QTest::qWaitFor(
            [&] { return kept.count("filestate != 2 AND (media_type & 16) = 0") == 0; }, 60000));
        EXPECT_EQ(kept.count("filestate = 2"), c.target == UsersLibrary ? 1 : 0);
      }
      model_.reset();
      db_.reset();
      EXPECT_TRUE(QFileInfo(target).isFile() && !QFileInfo(target).isSymLink());
    }
    EXPECT_TRUE(QFileInfo(library).isSymLink()) << "the link was replaced";
  }
  db_ = QSharedPointer<Database>::create(dir_.filePath("library.vdb"));
  model_.reset(new DataManage(db_));
}

namespace {

using apptest::SecondConnection;

const QString kFinishedShown = QStringLiteral("filestate != 2 AND (media_type & 16) = 0");
const QString kUnfinishedShown = QStringLiteral("filestate != 2 AND (media_type & 16) != 0");
// What the clearing logs when it meets another program's lock.
const QString kClearingWaits = QStringLiteral("library writes wait for another program");

}  // namespace

// "Delete All" clears the finished rows without holding the window, also
// when the library is large or held by another program for a while, and
// keeps every unfinished row.
TEST_F(DataManageTest, DeleteAllClearsTheListWithoutHoldingTheWindow) {
  const struct {
    const char* name;
    int rows;
    bool held;
  } cases[] = {{"a large library", 100000, false}, {"a library another program holds", 1000, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SecondConnection other(dir_.filePath("library.vdb"));
    other.addRows(c.rows, 3);
    const int unfinished = other.count(kUnfinishedShown);
    std::optional<apptest::LibraryHolder> holder;
    std::optional<apptest::MessageCapture> log;
    if (c.held) {
      log.emplace();
      holder.emplace(dir_.filePath("library.vdb"), true);
      ASSERT_TRUE(holder->holds());
    }
    {
      apptest::EventLoopStall stall;
      model_->removeArchivedItems();
      if (holder) {
        // The lock is kept until the clearing has met it and waits.
        EXPECT_TRUE(QTest::qWaitFor([&] { return log->joined().contains(kClearingWaits); }, 60000))
            << log->joined().toStdString();
        EXPECT_EQ(other.count(kFinishedShown), c.rows) << "cleared past the lock";
        holder.reset();
      }
      EXPECT_TRUE(QTest::qWaitFor([&] { return other.count(kFinishedShown) == 0; }, 60000));
      // Reading the rows or waiting for the lock took seconds here.
      EXPECT_LT(stall.longestMs(), apptest::kMostStallMs) << "the window waited";
    }
    EXPECT_EQ(other.count(kUnfinishedShown), unfinished);
  }
}

// The library refuses part of the clearing (a disk error part-way stands
// behind the trigger): the list is cleared whole or not at all, the user is
// told in plain words, and the rows the library kept come back to the list.
TEST_F(DataManageTest, DeleteAllClearsAllRowsOrNone) {
  SecondConnection other(dir_.filePath("library.vdb"));
  other.addRows(1000, 0);
  other.exec("CREATE TRIGGER refuse AFTER UPDATE OF filestate ON library WHEN NEW.fileId = 700 "
             "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  QSignalSpy message(model_.data(), &DataManage::sShowMessage);
  QSignalSpy all(model_.data(), &DataManage::sInsertLibraryAllItems);
  model_->removeArchivedItems();
  ASSERT_TRUE(QTest::qWaitFor([&] { return message.count() == 1; }, 60000));
  const QString text = message[0][0].toString();
  EXPECT_TRUE(text.startsWith("The list of downloaded files could not be cleared")) << text.toStdString();
  EXPECT_FALSE(text.contains("refused")) << "the database's own words: " << text.toStdString();
  // Told that the list was not cleared: none of it was, and it shows again.
  EXPECT_EQ(other.count(kFinishedShown), 1000) << "rows cleared";
  ASSERT_TRUE(QTest::qWaitFor([&] { return !model_->libraryLoading(); }, 60000));
  EXPECT_EQ(finishedIn(loadedRows(all)), 1000) << "the list and the library disagree";
}

// The program's own "Delete All" holds the library's write lock while its
// transaction runs (here made long by a trigger): a download asked
// meanwhile is not refused for it. It waits, off the window's thread, and
// is taken once the clearing is done.
TEST_F(DataManageTest, ANewDownloadWaitsForTheProgramsOwnDeleteAll) {
  const QString library = dir_.filePath("library.vdb");
  SecondConnection other(library);
  SecondConnection probe(library, "write-lock-probe", 0);
  other.addRows(2000, 0);
  other.exec("CREATE TRIGGER slow AFTER UPDATE OF filestate ON library WHEN NEW.fileId = 1 "
             "BEGIN SELECT count(*) FROM library a, library b, library c WHERE c.fileId <= 5; END");
  QSignalSpy message(model_.data(), &DataManage::sShowMessage);
  QSignalSpy inserted(model_.data(), &DataManage::sInsertLibraryItem);
  LibraryItemPtr item;
  {
    apptest::EventLoopStall stall;
    model_->removeArchivedItems();
    ASSERT_TRUE(QTest::qWaitFor([&] { return probe.writeLockHeldElsewhere(); }, 60000))
        << "the clearing never held the library";
    item = model_->addDownload(MEDIA_VIDEO, dir_.filePath("new.mp4"), "new", "", "mp4", "", "720p", "http://s",
                               "http://c/new", "", "");
    ASSERT_TRUE(QTest::qWaitFor([&] { return !fakeengine::callsOf("downloadFile").isEmpty(); }, 60000));
    EXPECT_LT(stall.longestMs(), apptest::kMostStallMs) << "the window waited";
  }
  EXPECT_EQ(inserted.count(), 1) << "one row for one download";
  EXPECT_EQ(message.count(), 0) << message[0][0].toString().toStdString();
  EXPECT_GT(item->fileId, 0);
  EXPECT_NE(item->state(), FILE_ERROR);
  ASSERT_EQ(fakeengine::callsOf("downloadFile").size(), 1);
  EXPECT_TRUE(fakeengine::callsOf("downloadFile")[0].startsWith("downloadFile http://c/new|" + item->temp_filename));
  EXPECT_EQ(other.count(kFinishedShown), 0);
  EXPECT_EQ(other.count(QStringLiteral("filestate = 1 AND fileId = %1").arg(item->fileId)), 1);
}

// Delete All while another program holds the library for longer than the
// clearing waits, and the program ends before it lets go: the user is told
// in plain words, and the next start clears the list; its load shows none
// of the cleared rows meanwhile.
TEST_F(DataManageTest, ADeleteAllHeldPastItsWaitIsMadeByTheNextStart) {
  const QString library = dir_.filePath("library.vdb");
  SecondConnection(library).addRows(1000, 3);
  model_->setRecordRetry(2, 20);
  QSignalSpy message(model_.data(), &DataManage::sShowMessage);
  std::optional<apptest::LibraryHolder> holder;
  ASSERT_NO_FATAL_FAILURE(holdLibrary(holder, library));
  model_->removeArchivedItems();
  ASSERT_TRUE(QTest::qWaitFor([&] { return message.count() > 0; }, 60000)) << "the user was not told";
  const QString text = message[0][0].toString();
  EXPECT_TRUE(text.contains("in use by another program")) << text.toStdString();
  for (const char* driver : {"database is locked", "Unable to fetch row"})
    EXPECT_FALSE(text.contains(QLatin1String(driver))) << text.toStdString();

  // The program ends while the other one still holds the library, and starts
  // again once it is free.
  model_.reset();
  db_.reset();
  holder.reset();
  openOn(library);
  QSignalSpy all(model_.data(), &DataManage::sInsertLibraryAllItems);
  model_->loadLibrary();
  ASSERT_TRUE(QTest::qWaitFor([&] { return !model_->libraryLoading(); }, 60000));
  EXPECT_EQ(finishedIn(loadedRows(all)), 0) << "cleared rows came back";
  SecondConnection other(library);
  EXPECT_TRUE(QTest::qWaitFor([&] { return other.count(kFinishedShown) == 0; }, 60000))
      << other.count(kFinishedShown) << " rows left";
  EXPECT_EQ(other.count(kUnfinishedShown), 3);
}

// A finished row's write and a Delete All wait for another program, and
// are given up while the file of kept writes cannot be written either (a
// folder stands at its name): the user hears of it in one message, which
// names the finished row beside the cleared list, and no second message
// promises the next start what this run still tries to record.
TEST_F(DataManageTest, WritesNeitherMadeNorKeptAreToldInOneMessage) {
  const QString library = dir_.filePath("unkept.vdb");
  ASSERT_TRUE(QDir().mkpath(library + ".unwritten"));
  openOn(library);
  SecondConnection(library).addRows(5, 0);
  model_->setRecordRetry(1000000, 20);
  const LibraryItemPtr item = model_->addDownload(MEDIA_VIDEO, dir_.filePath("finished.mp4"), "finished", "", "mp4", "",
                                                  "720p", "http://s", "http://c/finished", "", "");
  // Taken once what lies at the file's name has been looked at.
  ASSERT_TRUE(QTest::qWaitFor([&] { return item->callbackId() > 0; }, 60000)) << item->state();
  touchFile(item->firstTempFile());
  QSignalSpy archived(model_.data(), &DataManage::sArchivesLibraryItem);
  QSignalSpy message(model_.data(), &DataManage::sShowMessage);
  std::optional<apptest::LibraryHolder> holder;
  ASSERT_NO_FATAL_FAILURE(holdLibrary(holder, library));
  fakeengine::callbacks().begin(item->callbackId(), 200, 1);
  fakeengine::callbacks().done(item->callbackId(), -1);
  ASSERT_TRUE(QTest::qWaitFor([&] { return archived.count() == 1; }, 60000)) << item->state();
  model_->removeArchivedItems();
  ASSERT_TRUE(QTest::qWaitFor([&] { return message.count() == 1; }, 60000)) << "the clearing that waits was not told";

  model_->setRecordRetry(1, 20);
  ASSERT_TRUE(QTest::qWaitFor([&] { return message.count() > 1; }, 60000)) << "nothing was said of the unsaved writes";
  QCoreApplication::processEvents();
  QStringList texts;
  for (const QVariantList& shown : message) texts << shown[0].toString();
  EXPECT_EQ(texts.size(), 2) << texts.join("\n").toStdString();
  const QString told = texts.value(1);
  EXPECT_TRUE(told.contains("the cleared list of downloaded files")) << told.toStdString();
  EXPECT_TRUE(told.contains(item->filepath)) << told.toStdString();
  EXPECT_FALSE(told.contains(QRegularExpression(": \\p{Lu}"))) << "a capital after a colon: " << told.toStdString();

  // Once the other program lets go, the row and the clearing are made in
  // this run, without another word.
  holder.reset();
  SecondConnection other(library, "after");
  EXPECT_TRUE(QTest::qWaitFor([&] { return other.count(kFinishedShown) == 0; }, 60000));
  EXPECT_EQ(other.count(QStringLiteral("fileId = %1 AND filestate = 2").arg(item->fileId)), 1)
      << "the finished row was not recorded before the clearing";
  QCoreApplication::processEvents();
  EXPECT_EQ(message.count(), 2) << message.last()[0].toString().toStdString();
}

// Downloads asked while another program holds the library behind a Delete
// All wait for it; the user quits before it lets go. The next start, once
// the library is free, makes the clearing and then holds each of them once,
// as an unfinished download with its save path and its links; one deleted
// while it waited stays deleted.
TEST_F(DataManageTest, DownloadsAskedDuringAHeldDeleteAllOutliveAQuit) {
  const QString library = dir_.filePath("library.vdb");
  int unfinished = 0;
  {
    SecondConnection other(library);
    other.addRows(20, 0);
    unfinished = other.count(kUnfinishedShown);
  }
  model_->setRecordRetry(1000000, 20);
  QSignalSpy message(model_.data(), &DataManage::sShowMessage);
  std::optional<apptest::LibraryHolder> holder;
  ASSERT_NO_FATAL_FAILURE(holdLibrary(holder, library));
  model_->removeArchivedItems();
  ASSERT_TRUE(QTest::qWaitFor([&] { return message.count() == 1; }, 60000)) << "the clearing that waits was not told";
  const struct {
    const char* title;
    bool quality;  // chosen by quality: no download link yet
  } asked[] = {{"first", false}, {"second", true}, {"third", false}, {"fourth", true}};
  for (const auto& a : asked) {
    const QString target = dir_.filePath(QString("%1.mp4").arg(a.title));
    const LibraryItemPtr item =
        a.quality ? model_->addQualityDownload(MEDIA_VIDEO, 720, target, a.title, QString("http://s/%1").arg(a.title), "")
                  : model_->addDownload(MEDIA_VIDEO, target, a.title, "", "mp4", "", "720p",
                                        QString("http://s/%1").arg(a.title), QString("http://c/%1").arg(a.title), "", "");
    EXPECT_EQ(item->state(), FILE_WAITING) << a.title;
  }
  // One more is deleted once its insert is kept in the file beside the
  // library: it must not come back.
  const LibraryItemPtr deleted = model_->addDownload(MEDIA_VIDEO, dir_.filePath("deleted.mp4"), "deleted", "", "mp4",
                                                     "", "720p", "http://s/deleted", "http://c/deleted", "", "");
  model_->setRecordRetry(1, 20);
  ASSERT_TRUE(QTest::qWaitFor([&] { return db_->journaledWrites() == 2 + int(std::size(asked)); }, 60000))
      << db_->journaledWrites() << " writes kept in the file";
  model_->removeItem(deleted);
  EXPECT_EQ(db_->journaledWrites(), 1 + int(std::size(asked)));
  EXPECT_EQ(message.count(), 1);

  // The user quits; the other program lets go; the program starts again.
  model_.reset();
  db_.reset();
  holder.reset();
  openOn(library);
  // The writes the last run kept are made at start, before the load.
  ASSERT_TRUE(QTest::qWaitFor([&] { return db_->journaledWrites() == 0 && db_->pendingWrites() == 0; }, 60000));
  QSignalSpy all(model_.data(), &DataManage::sInsertLibraryAllItems);
  model_->loadLibrary();
  ASSERT_TRUE(QTest::qWaitFor([&] { return !model_->libraryLoading(); }, 60000));
  const QVector<LibraryItemPtr> rows = loadedRows(all);
  EXPECT_EQ(finishedIn(rows), 0) << "the clearing was not made";
  for (const auto& a : asked) {
    SCOPED_TRACE(a.title);
    const auto same = [&](const LibraryItemPtr& row) { return row->title == a.title; };
    ASSERT_EQ(std::count_if(rows.cbegin(), rows.cend(), same), 1) << "not in the library once";
    const LibraryItemPtr row = *std::find_if(rows.cbegin(), rows.cend(), same);
    EXPECT_TRUE(row->isDownloading());
    EXPECT_EQ(row->filepath, dir_.filePath(QString("%1.mp4").arg(a.title)));
    EXPECT_EQ(row->sourceUrl, QString("http://s/%1").arg(a.title));
    EXPECT_EQ(row->downloadUrl, a.quality ? QString() : QString("http://c/%1").arg(a.title));
  }
  EXPECT_EQ(int(rows.size()), unfinished + int(std::size(asked)));
  EXPECT_EQ(SecondConnection(library).count("title = 'deleted'"), 0) << "a deleted download came back";
}

// Downloads asked while a write of the program's own waits for a library
// another program holds wait with it: the tries that meet the library held
// refuse none of them, one message tells why they wait (not one per row),
// and when the tries are over they are kept in the file beside the library
// with the rest. Once the library is free, each is recorded once and
// started.
TEST_F(DataManageTest, DownloadsAskedWhileWritesWaitForAHeldLibraryAreRecordedOnceItIsFree) {
  const QString library = dir_.filePath("library.vdb");
  SecondConnection(library).addRows(0, 1);
  model_->setRecordRetry(2, 20);
  QSignalSpy message(model_.data(), &DataManage::sShowMessage);
  std::optional<apptest::LibraryHolder> holder;
  ASSERT_NO_FATAL_FAILURE(holdLibrary(holder, library));
  db_->updateErrorCode(1, 5);
  ASSERT_EQ(db_->pendingWrites(), 1) << "no write waits for the library";
  fakeengine::clearCalls();
  QVector<LibraryItemPtr> asked;
  for (const char* title : {"first", "second", "third"})
    asked << model_->addDownload(MEDIA_VIDEO, dir_.filePath(QString("%1.mp4").arg(title)), title, "", "mp4", "",
                                 "720p", QString("http://s/%1").arg(title), QString("http://c/%1").arg(title), "", "");
  ASSERT_TRUE(QTest::qWaitFor([&] { return db_->journaledWrites() == 1 + asked.size(); }, 60000))
      << db_->journaledWrites() << " writes kept in the file";
  ASSERT_TRUE(QTest::qWaitFor([&] { return QFileInfo::exists(library + ".unwritten"); }, 60000));
  ASSERT_EQ(message.count(), 1);
  EXPECT_TRUE(message[0][0].toString().contains("in use by another program")) << message[0][0].toString().toStdString();
  for (const LibraryItemPtr& item : asked) EXPECT_EQ(item->state(), FILE_WAITING) << item->title.toStdString();

  holder.reset();
  EXPECT_TRUE(QTest::qWaitFor([&] { return fakeengine::callsOf("downloadFile").size() == asked.size(); }, 60000))
      << fakeengine::callsOf("downloadFile").size() << " of " << asked.size() << " started";
  SecondConnection other(library);
  for (const LibraryItemPtr& item : asked) {
    SCOPED_TRACE(item->title.toStdString());
    EXPECT_GT(item->fileId, 0);
    EXPECT_EQ(other.count(QStringLiteral("filestate = 1 AND title = '%1'").arg(item->title)), 1);
  }
  EXPECT_EQ(other.count("fileId = 1 AND errorcode = 5"), 1);
  EXPECT_EQ(message.count(), 1) << message.last()[0].toString().toStdString();
}

// Rows keep finishing while another program holds the library: more writes
// wait than the library keeps in memory (every row writes when it begins
// and when it is done), arriving over several turns of the event loop.
// None is refused or told row by row; given up after the test's short tries
// they are told in one message, and the next start records every row.
TEST_F(DataManageTest, RowsFinishingPastTheBoundOfWaitingWritesAreToldOnce) {
  constexpr int kRows = 700;
  constexpr int kWaves = 4;
  const QString library = dir_.filePath("library.vdb");
  model_->setRecordRetry(1000000, 20);
  QVector<LibraryItemPtr> items;
  for (int i = 0; i < kRows; ++i) {
    items << model_->addDownload(MEDIA_VIDEO, dir_.filePath(QString("clip %1.mp4").arg(i)), QString("clip %1").arg(i),
                                 "", "mp4", "", "720p", "http://s", QString("http://c/%1").arg(i), "", "");
    ASSERT_GT(items.last()->callbackId(), 0);
    touchFile(items.last()->firstTempFile());
  }
  QSignalSpy archived(model_.data(), &DataManage::sArchivesLibraryItem);
  QSignalSpy message(model_.data(), &DataManage::sShowMessage);
  std::optional<apptest::LibraryHolder> holder;
  ASSERT_NO_FATAL_FAILURE(holdLibrary(holder, library));
  for (int wave = 1; wave <= kWaves; ++wave) {
    const int end = kRows * wave / kWaves;
    for (int i = kRows * (wave - 1) / kWaves; i < end; ++i) {
      fakeengine::callbacks().begin(items[i]->callbackId(), 200, 1);
      fakeengine::callbacks().done(items[i]->callbackId(), -1);
    }
    ASSERT_TRUE(QTest::qWaitFor([&] { return archived.count() == end; }, 60000)) << archived.count();
    QCoreApplication::processEvents();
    EXPECT_LE(db_->pendingWrites(), Database::kMostPendingWrites);
  }
  EXPECT_EQ(message.count(), 0) << "told before anything was given up: " << message[0][0].toString().toStdString();

  model_->setRecordRetry(1, 20);
  ASSERT_TRUE(QTest::qWaitFor([&] { return message.count() > 0; }, 60000)) << "the user was not told";
  QCoreApplication::processEvents();
  EXPECT_EQ(message.count(), 1) << "one message per row or per batch";
  EXPECT_TRUE(message[0][0].toString().contains("in use by another program")) << message[0][0].toString().toStdString();

  // The program ends while the library is still held and starts again once
  // it is free.
  items.clear();
  model_.reset();
  db_.reset();
  holder.reset();
  openOn(library);
  model_->loadLibrary();
  ASSERT_TRUE(QTest::qWaitFor([&] { return !model_->libraryLoading(); }, 60000));
  SecondConnection other(library);
  EXPECT_TRUE(QTest::qWaitFor([&] { return other.count(kFinishedShown) == kRows; }, 60000))
      << other.count(kFinishedShown) << " of " << kRows << " recorded";
}

// A write given up while another program held the library still reaches
// the next start: a download started by choosing a quality gets its working
// name and type only with its download information, and a finished row's
// removal only marks its row. Both are given up after the test's short
// tries, the program ends while the library is still held, and starts
// again once it is free.
TEST_F(DataManageTest, WhatAGivenUpWriteCarriedReachesTheNextStart) {
  enum Change { QualityDownload, Removal };
  const struct {
    const char* name;
    Change change;
  } cases[] = {{"a download started by choosing a quality", QualityDownload},
               {"the removal of a finished row", Removal}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const QString library = dir_.filePath(QString("given-up-%1.vdb").arg(++n));
    openOn(library);
    model_->setRecordRetry(1000000, 20);
    const QString target = dir_.filePath(QString("clip %1.mp4").arg(n));
    QSignalSpy archived(model_.data(), &DataManage::sArchivesLibraryItem);
    std::optional<apptest::LibraryHolder> holder;
    const auto finish = [&](const LibraryItemPtr& item) {
      QFile temp(item->firstTempFile());
      ASSERT_TRUE(temp.open(QIODevice::WriteOnly));
      temp.write("media");
      temp.close();
      fakeengine::callbacks().begin(item->callbackId(), 200, 5);
      fakeengine::callbacks().done(item->callbackId(), -1);
      ASSERT_TRUE(QTest::qWaitFor([&] { return archived.count() == 1; }, 60000)) << item->state();
    };
    LibraryItemPtr item;
    if (c.change == QualityDownload) {
      item = model_->addQualityDownload(MEDIA_VIDEO, 720, target, "clip", "http://site.test/w?v=1", "");
      ASSERT_GT(item->fileId, 0);
      ASSERT_NO_FATAL_FAILURE(holdLibrary(holder, library));
      answer(item, 200,
             R"({"ext":"mp4","duration":"00:04","downloadInfo":{"ext":"mp4","bit":2,)"
             R"("video":{"link":"http://v","quality":720}}})");
      ASSERT_GT(item->callbackId(), 0);
      ASSERT_NO_FATAL_FAILURE(finish(item));
      EXPECT_EQ(item->filepath, target);
    } else {
      item = model_->addDownload(MEDIA_VIDEO, target, "clip", "", "mp4", "", "720p", "http://s", "http://c/v", "", "");
      ASSERT_NO_FATAL_FAILURE(finish(item));
      ASSERT_TRUE(QTest::qWaitFor(
          [&] {
            const LibraryItemPtr row = db_->selectLibraryItem(item->fileId);
            return row && !row->isDownloading();
          },
          60000));
      ASSERT_NO_FATAL_FAILURE(holdLibrary(holder, library));
      model_->removeItem(item);
      EXPECT_FALSE(QFileInfo::exists(target));
    }
    const int fileId = item->fileId;
    model_->setRecordRetry(1, 20);
    ASSERT_TRUE(QTest::qWaitFor([&] { return db_->pendingWrites() == 0; }, 60000)) << "never given up";

    item.reset();
    model_.reset();
    db_.reset();
    holder.reset();
    fakeengine::clearCalls();
    openOn(library);
    QSignalSpy all(model_.data(), &DataManage::sInsertLibraryAllItems);
    model_->loadLibrary();
    // The load shows the rows once the kept writes are made.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !model_->libraryLoading(); }, 60000));
    LibraryItemPtr row;
    for (const LibraryItemPtr& shown : loadedRows(all))
      if (shown->fileId == fileId) row = shown;
    if (c.change == QualityDownload) {
      ASSERT_TRUE(row) << "the row went";
      EXPECT_FALSE(row->isDownloading()) << "the row would download again";
      EXPECT_EQ(row->filepath, target);
      EXPECT_EQ(bytesOf(target), QByteArray("media"));
      EXPECT_FALSE(QFileInfo::exists(dir_.filePath(QString("clip %1(1).mp4").arg(n))));
    } else {
      EXPECT_FALSE(row) << "a deleted row whose file is gone came back";
      EXPECT_FALSE(db_->selectLibraryItem(fileId));
    }
    EXPECT_TRUE(fakeengine::callsOf("downloadFile").isEmpty());
    EXPECT_TRUE(fakeengine::callsOf("parseUrl").isEmpty());
  }
}

using apptest::ReadOnlyFolder;

// The data folder cannot be written at start (a new one, where the
// library and its folder are still to be made, and a used one): downloads
// are refused, as the message said, "until it can be written". Once it can,
// the next download asked is taken, without a restart.
TEST_F(DataManageTest, ADataFolderWritableAgainTakesNewDownloadsWithoutARestart) {
  const struct {
    const char* name;
    bool used;
  } cases[] = {{"new", false}, {"used", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    model_.reset();
    db_.reset();
    ASSERT_TRUE(QDir(StoragePath::databaseDir()).removeRecursively());
    int kept = 0;
    if (c.used) {
      Database first(StoragePath::databaseFile(Database::libraryName()));
      kept = first.libraryInsert("kept", 0, "mp4", "", "", "", "", "/x.mp4", "", "", "", MEDIA_VIDEO);
      ASSERT_GT(kept, 0);
    }
    ReadOnlyFolder readOnly(StoragePath::dataRoot());
    if (!readOnly.problem().isEmpty()) GTEST_SKIP() << readOnly.problem().toStdString();
    const QString library = StoragePath::databaseFile(Database::libraryName());
    db_ = QSharedPointer<Database>::create(library);
    model_.reset(new DataManage(db_));
    EXPECT_FALSE(db_->openProblem().isEmpty());
    QSignalSpy message(model_.data(), &DataManage::sShowMessage);
    const auto add = [&](const QString& name) {
      return model_->addDownload(MEDIA_VIDEO, dir_.filePath(name + ".mp4"), name, "", "mp4", "", "720p", "http://s",
                                 "http://c/" + name, "", "");
    };
    const LibraryItemPtr refused = add(QString("refused %1").arg(c.name));
    EXPECT_EQ(refused->state(), FILE_ERROR);
    EXPECT_EQ(message.count(), 1);

    readOnly.release();
    const LibraryItemPtr taken = add(QString("taken %1").arg(c.name));
    EXPECT_GT(taken->fileId, 0);
    EXPECT_NE(taken->state(), FILE_ERROR) << taken->httpCode();
    EXPECT_EQ(message.count(), 1) << message.last()[0].toString().toStdString();
    ASSERT_FALSE(fakeengine::callsOf("downloadFile").isEmpty());
    EXPECT_TRUE(fakeengine::callsOf("downloadFile").last().startsWith("downloadFile http://c/taken"));
    model_.reset();
    db_.reset();
    Database again(library);
    const LibraryItemPtr stored = again.selectLibraryItem(taken->fileId);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->title, QString("taken %1").arg(c.name));
    if (c.used) {
      EXPECT_TRUE(again.selectLibraryItem(kept));
    }
  }
  db_ = QSharedPointer<Database>::create(dir_.filePath("library.vdb"));
  model_.reset(new DataManage(db_));
}

// The library lives behind a link in a folder of the user's, and the data
// folder beside the link (where the file of kept writes lies) is read-only:
// a Delete All kept by one run is made by the next, which cannot remove the
// file; a download finished after it is never removed by a later start.
TEST_F(DataManageTest, ADeleteAllKeptInAFileThatCannotBeRemovedIsMadeOnce) {
  QTemporaryDir user;
  ASSERT_TRUE(user.isValid());
  const QString target = user.filePath("kept.vdb");
  const QString library = StoragePath::databaseFile(Database::libraryName());
  model_.reset();
  db_.reset();
  ASSERT_TRUE(QDir(StoragePath::databaseDir()).removeRecursively());
  ASSERT_TRUE(QDir().mkpath(StoragePath::databaseDir()));
  ASSERT_TRUE(QFile::link(target, library));
  { Database made(library); }
  SecondConnection(library).addRows(5, 1);
  const int later = 6;  // the unfinished row, finished after Delete All
  {  // Delete All while another program holds the library; the program ends.
    openOn(library);
    model_->setRecordRetry(1, 20);
    apptest::LibraryHolder holder(target, true);
    ASSERT_TRUE(holder.holds());
    model_->removeArchivedItems();
    ASSERT_TRUE(QTest::qWaitFor([&] { return QFileInfo::exists(library + ".unwritten"); }, 60000));
    model_.reset();
    db_.reset();
  }
  SecondConnection other(target, "user-library");
  ASSERT_EQ(other.count(kFinishedShown), 5);
  {
    ReadOnlyFolder readOnly(StoragePath::dataRoot());
    if (!readOnly.problem().isEmpty()) GTEST_SKIP() << readOnly.problem().toStdString();
    // The next start makes the clearing; the file stays.
    openOn(library);
    ASSERT_TRUE(QTest::qWaitFor([&] { return other.count(kFinishedShown) == 0; }, 60000));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !db_->keptWritesUnderWay() && db_->journaledWrites() == 0; }, 60000));
    // A download finishes.
    db_->updateFileInfoAndPath(later, 10, MEDIA_VIDEO, "00:10", "/nowhere/row1.mp4");
    ASSERT_EQ(other.count(QStringLiteral("fileId = %1 AND filestate = 1 AND media_type = %2").arg(later).arg(MEDIA_VIDEO)),
              1);
    EXPECT_TRUE(QFileInfo::exists(library + ".unwritten"));
    // And the next start, and the one after.
    for (int start = 0; start < 2; ++start) {
      openOn(library);
      model_->loadLibrary();
      ASSERT_TRUE(QTest::qWaitFor([&] { return !model_->libraryLoading() && !db_->keptWritesUnderWay(); }, 60000));
      EXPECT_EQ(other.count(QStringLiteral("fileId = %1 AND filestate = 1").arg(later)), 1)
          << "a download finished after Delete All was removed by start " << start;
    }
    model_.reset();
    db_.reset();
  }
  db_ = QSharedPointer<Database>::create(dir_.filePath("library.vdb"));
  model_.reset(new DataManage(db_));
}

// The writes the last run kept are made in the background at start: a load
// of the pages meanwhile shows no row a kept write removes, and a row a kept
// write finished as finished.
TEST_F(DataManageTest, ALoadWhileKeptWritesAreMadeShowsWhatTheyChange) {
  const QString library = dir_.filePath("kept.vdb");
  openOn(library);
  model_.reset();
  db_.reset();
  SecondConnection(library, "fill").addRows(2, 3);  // 1, 2 finished; 3, 4, 5 unfinished
  {
    QFile journal(library + ".unwritten");
    ASSERT_TRUE(journal.open(QIODevice::WriteOnly));
    QByteArrayList entries;
    // Many writes first, so that the start does not make them all at once.
    for (int i = 1; i <= 5000; ++i)
      entries << R"({"kind":"fileInfo","filesize":)" + QByteArray::number(i) + R"(,"media_type":18,"duration":"","fileId":5})";
    entries << R"({"kind":"remove","ids":[1]})";
    entries << R"({"kind":"fileInfoAndPath","filesize":10,"media_type":2,"duration":"","filepath":"/nowhere/row1.mp4","fileId":3})";
    journal.write('[' + entries.join(',') + ']');
  }
  openOn(library);
  QSignalSpy all(model_.data(), &DataManage::sInsertLibraryAllItems);
  model_->loadLibrary();
  ASSERT_TRUE(QTest::qWaitFor([&] { return !model_->libraryLoading(); }, 60000));
  QMap<int, LibraryItemPtr> shown;
  for (const LibraryItemPtr& row : loadedRows(all)) shown.insert(row->fileId, row);
  EXPECT_FALSE(shown.contains(1)) << "a row a kept write removes is shown";
  ASSERT_TRUE(shown.contains(3));
  EXPECT_FALSE(shown[3]->isDownloading()) << "a row a kept write finished shows as unfinished";
  ASSERT_TRUE(shown.contains(5));
  EXPECT_EQ(shown[5]->filesize, 5000);
}

// A completion record is read back as outside input: only a record for the
// row's own target name (or its numbered form beside it), outside the
// program's folders and with the row's finished type completes the row; any
// other is left as it is, and the files it names are left alone.
TEST_F(DataManageTest, ACompletionRecordIsTakenOnlyForTheRowsOwnFile) {
  enum Names { Target, Numbered, UserFile, OwnTempFile, LibraryFile, LinkToUserFile };
  const struct {
    const char* name;
    Names names;
    const char* type;  // JSON text of "media_type"; empty: the row's own
    bool taken;
  } cases[] = {
      {"the target", Target, "", true},
      {"its numbered form", Numbered, "", true},
      {"a user's file elsewhere", UserFile, "", false},
      {"the row's own working file", OwnTempFile, "", false},
      {"the library itself", LibraryFile, "", false},
      {"a link at the target to a user's file", LinkToUserFile, "", false},
      {"an impossible type", Target, "2147483647", false},
      {"another kind", Target, "1", false},
      {"a type as text", Target, "\"2\"", false},
  };
  QDir(dir_.path()).mkpath("saved");
  QDir(dir_.path()).mkpath("elsewhere");
  const QByteArray data(4096, 'x');
  const auto write = [](const QString& path, const QByteArray& bytes) {
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly)) << path.toStdString();
    file.write(bytes);
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const QString target = dir_.filePath(QString("saved/clip %1.mp4").arg(++n));
    const QString temp = DataManage::tempFileNames(MEDIA_VIDEO, "mp4");
    write(temp, data.left(1000));
    const int fileId = db_->libraryInsert("clip", 0, "mp4", "", "720p", "", temp, target, "http://c/v", "http://s", "",
                                          MEDIA_VIDEO | MEDIA_DOWNLOADING);
    ASSERT_GT(fileId, 0);
    const QString userFile = dir_.filePath(QString("elsewhere/letter %1.doc").arg(n));
    write(userFile, data);
    QString named;
    switch (c.names) {
      case Target: named = target; write(target, data); break;
      case Numbered: named = QString(target).replace(".mp4", "(1).mp4"); write(named, data); break;
      case UserFile: named = userFile; break;
      case OwnTempFile: named = temp; break;
      case LibraryFile: named = dir_.filePath("library.vdb"); break;
      case LinkToUserFile: named = target; ASSERT_TRUE(QFile::link(userFile, target)); break;
    }
    const qint64 size = QFileInfo(named).size();
    const QByteArray type = *c.type ? QByteArray(c.type) : QByteArray::number(MEDIA_VIDEO);
    write(CompletionRecord::pathFor(temp),
          "{\"filepath\": \"" + named.toUtf8() + "\", \"filesize\": \"" + QByteArray::number(size) +
              "\", \"media_type\": " + type + ", \"duration\": \"00:04\"}");

    apptest::MessageCapture log;
    model_.reset(new DataManage(db_));
    QSignalSpy all(model_.data(), &DataManage::sInsertLibraryAllItems);
    model_->loadLibrary();
    LibraryItemPtr row;
    for (const LibraryItemPtr& item : loadedRows(all))
      if (item->fileId == fileId) row = item;
    ASSERT_TRUE(row);
    EXPECT_EQ(row->isDownloading(), !c.taken);
    EXPECT_EQ(db_->selectLibraryItem(fileId)->isDownloading(), !c.taken);
    if (c.taken) {
      EXPECT_EQ(row->filepath, named);
      continue;
    }
    EXPECT_EQ(row->filepath, target);
    EXPECT_TRUE(QFileInfo::exists(CompletionRecord::pathFor(temp))) << "the record was not left as it is";
    EXPECT_TRUE(log.joined().contains("completion record")) << log.joined().toStdString();
    EXPECT_EQ(QFileInfo(temp).size(), 1000) << "the partial download went";
    // Deleting the row deletes none of the files the record named.
    model_->removeItem(row);
    EXPECT_EQ(QFileInfo(userFile).size(), data.size());
    EXPECT_TRUE(QFileInfo::exists(dir_.filePath("library.vdb")));
    QFile::remove(target);
  }
}
