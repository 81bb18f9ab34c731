#include "core/database.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>

#include <QByteArrayList>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTest>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QThread>
#include <QVariant>

#include "app_test_kit.h"
#include "event_loop_stall.h"
#include "core/library_write.h"
#include "core/storage_path.h"

namespace {

QByteArray fileBytes(const QString& path) {
  QFile file(path);
  return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// One value of the open library, read with plain SQL on its own connection.
QVariant sqlValue(const QString& statement) {
  QSqlQuery query(QSqlDatabase::database());
  if (!query.exec(statement) || !query.next()) return QVariant();
  return query.value(0);
}

class DatabaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.isValid());
    path_ = dir_.filePath("library.vdb");
  }

  int insert(Database& db, const QString& title, int mediaType, const QString& temp = "t.tmp") {
    return db.libraryInsert(title, 1234, "mp4", "01:00", "720p", "{}", temp, "/out/" + title + ".mp4",
                            "https://cdn.example/v", "https://site.example/p", "https://img.example/t.jpg",
                            mediaType);
  }

  QTemporaryDir dir_;
  QString path_;
};

TEST_F(DatabaseTest, FirstAndSecondStart) {
  {
    Database db(path_);
    ASSERT_TRUE(db.isOpen()) << db.openProblem().toStdString();
    EXPECT_TRUE(QFile::exists(path_));
    EXPECT_EQ(sqlValue("SELECT count(*) FROM sqlite_master WHERE name IN ('library', 'config')").toInt(), 2);
    EXPECT_EQ(sqlValue("SELECT count(*) FROM config").toInt(), 1);
    EXPECT_EQ(sqlValue("SELECT value FROM config WHERE param = 'dbversion'").toString(), "1");
  }
  const QByteArray before = fileBytes(path_);
  {
    Database db(path_);
    ASSERT_TRUE(db.isOpen());
    EXPECT_EQ(sqlValue("SELECT count(*) FROM config").toInt(), 1);
  }
  EXPECT_EQ(fileBytes(path_), before);
}

TEST_F(DatabaseTest, InsertsNumberFromOneAndUseTheColumnDefaults) {
  Database db(path_);
  EXPECT_EQ(insert(db, "first", MEDIA_VIDEO | MEDIA_DOWNLOADING), 1);
  EXPECT_EQ(insert(db, "second", MEDIA_MUSIC), 2);
  EXPECT_EQ(sqlValue("SELECT filestate FROM library WHERE fileId = 2").toInt(), 1);
  const QString stored = sqlValue("SELECT createtm FROM library WHERE fileId = 1").toString();
  EXPECT_TRUE(QRegularExpression("^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d$").match(stored).hasMatch());

  // Read back in the same display form a new item gets.
  const LibraryItemPtr item = db.selectLibraryItem(1);
  ASSERT_TRUE(item);
  EXPECT_EQ(item->createtm.size(), LibraryItem().createtm.size());
  EXPECT_TRUE(QRegularExpression("^\\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d$").match(item->createtm).hasMatch());
  EXPECT_EQ(item->title, "first");
  EXPECT_EQ(item->filesize, 1234);
  EXPECT_EQ(item->quality, "720p");
  EXPECT_EQ(item->thumbnail, "https://img.example/t.jpg");
  EXPECT_EQ(item->sourceUrl, "https://site.example/p");
  EXPECT_EQ(item->downloadUrl, "https://cdn.example/v");  // still downloading: links kept
  EXPECT_EQ(item->temp_filename, "t.tmp");
}

TEST_F(DatabaseTest, FinishedRowsComeBackWithoutTemporaryNames) {
  Database db(path_);
  const int id = insert(db, "done", MEDIA_VIDEO);
  const LibraryItemPtr item = db.selectLibraryItem(id);
  ASSERT_TRUE(item);
  EXPECT_TRUE(item->downloadUrl.isEmpty());
  EXPECT_TRUE(item->temp_filename.isEmpty());
  EXPECT_EQ(item->filepath, "/out/done.mp4");
}

TEST_F(DatabaseTest, RemovedRowsAreHiddenButKept) {
  Database db(path_);
  for (int i = 1; i <= 8; ++i) ASSERT_EQ(insert(db, QString::number(i), MEDIA_VIDEO), i);
  db.removeLibraryItem(2);
  db.removeLibraryItems({3, 7});
  db.removeLibraryItems({});
  EXPECT_FALSE(db.selectLibraryItem(2));
  EXPECT_FALSE(db.selectLibraryItem(7));
  EXPECT_TRUE(db.selectLibraryItem(4));
  QList<int> ids;
  for (const LibraryItemPtr& item : db.selectLibraryItems()) ids.append(item->fileId);
  EXPECT_EQ(ids, (QList<int>{1, 4, 5, 6, 8}));
  EXPECT_EQ(sqlValue("SELECT count(*) FROM library").toInt(), 8);
  EXPECT_EQ(sqlValue("SELECT count(*) FROM library WHERE filestate = 2").toInt(), 3);
}

TEST_F(DatabaseTest, ALongListOfIdsIsRemovedAtOnce) {
  Database db(path_);
  QSqlDatabase::database().transaction();
  QList<int> ids;
  for (int i = 1; i <= 1201; ++i) ids.append(insert(db, QString::number(i), MEDIA_VIDEO));
  QSqlDatabase::database().commit();
  ASSERT_EQ(ids.last(), 1201);
  ids.removeOne(600);
  db.removeLibraryItems(ids);
  const QVector<LibraryItemPtr> left = db.selectLibraryItems();
  ASSERT_EQ(left.size(), 1);
  EXPECT_EQ(left[0]->fileId, 600);
}

TEST_F(DatabaseTest, TextsRoundTripThroughEveryStatement) {
  const QString texts[] = {
      "it's",
      "say \"hi\"",
      "a; DROP TABLE library; --",
      "x', 2); UPDATE library SET filestate = 2; --",
      QStringLiteral("\u00e9t\u00e9 \u4e2d\u6587 \U0001F600"),
      "%1 %2 :title ? $1",
  };
  Database db(path_);
  for (const QString& text : texts) {
    SCOPED_TRACE(text.toStdString());
    const int id = db.libraryInsert(text, 1, text, text, text, text, text, text, text, text, text,
                                    MEDIA_VIDEO | MEDIA_DOWNLOADING);
    ASSERT_GT(id, 0);
    LibraryItemPtr item = db.selectLibraryItem(id);
    ASSERT_TRUE(item);
    for (const QString* field : {&item->title, &item->format, &item->duration, &item->quality, &item->meta,
                                 &item->temp_filename, &item->filepath, &item->downloadUrl, &item->sourceUrl,
                                 &item->thumbnail})
      EXPECT_EQ(*field, text);

    const QString changed = text + " 2";
    db.updateDownloadInfo(id, MEDIA_MUSIC | MEDIA_DOWNLOADING, changed, changed, changed, changed, changed);
    item = db.selectLibraryItem(id);
    ASSERT_TRUE(item);
    EXPECT_EQ(item->media_type, MEDIA_MUSIC | MEDIA_DOWNLOADING);
    for (const QString* field : {&item->meta, &item->duration, &item->quality, &item->downloadUrl,
                                 &item->temp_filename})
      EXPECT_EQ(*field, changed);

    db.updateFileInfo(id, 5000000000LL, MEDIA_MUSIC | MEDIA_DOWNLOADING, text + " 3");
    item = db.selectLibraryItem(id);
    EXPECT_EQ(item->filesize, 5000000000LL);
    EXPECT_EQ(item->duration, text + " 3");

    db.updateFileInfoAndPath(id, 77, MEDIA_MUSIC, text + " 4", text + " 5");
    item = db.selectLibraryItem(id);
    EXPECT_EQ(item->filesize, 77);
    EXPECT_EQ(item->media_type, MEDIA_MUSIC);
    EXPECT_EQ(item->duration, text + " 4");
    EXPECT_EQ(item->filepath, text + " 5");

    db.setConfig(text, text);
    db.setConfig(text, changed);
    QSqlQuery query(QSqlDatabase::database());
    query.prepare("SELECT value FROM config WHERE param = ?");
    query.addBindValue(text);
    ASSERT_TRUE(query.exec());
    ASSERT_TRUE(query.next());
    EXPECT_EQ(query.value(0).toString(), changed);
    EXPECT_FALSE(query.next());  // one row per param
  }
  EXPECT_EQ(db.selectLibraryItems().size(), static_cast<int>(std::size(texts)));
  EXPECT_EQ(sqlValue("SELECT count(*) FROM library WHERE filestate = 1").toInt(), static_cast<int>(std::size(texts)));
}

TEST_F(DatabaseTest, AnOpenFailureRefusesInsertsWithOneMessage) {
  QDir().mkpath(path_);  // a folder where the file should be
  apptest::MessageCapture log;
  Database db(path_);
  EXPECT_FALSE(db.isOpen());
  EXPECT_TRUE(db.openProblem().contains("library.vdb")) << db.openProblem().toStdString();
  EXPECT_EQ(log.lines().size(), 1) << log.joined().toStdString();
  EXPECT_EQ(insert(db, "lost", MEDIA_VIDEO), 0);
  EXPECT_TRUE(db.selectLibraryItems().isEmpty());
  EXPECT_FALSE(db.selectLibraryItem(1));
  db.updateFileInfo(1, 1, 1, "x");  // logged, no crash
  db.removeLibraryItems({1});
}

TEST_F(DatabaseTest, AFileThatIsNoDatabaseIsNotUsed) {
  {
    QFile file(path_);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(QByteArray(4096, 'g'));
  }
  Database db(path_);
  EXPECT_FALSE(db.isOpen());
  EXPECT_TRUE(db.openProblem().contains("damaged")) << db.openProblem().toStdString();
  EXPECT_EQ(insert(db, "lost", MEDIA_VIDEO), 0);
  EXPECT_EQ(fileBytes(path_), QByteArray(4096, 'g'));  // left as it was
}

TEST_F(DatabaseTest, ALibraryLockedByAnotherProgramIsNamedAndOpenedOnceFree) {
  {
    Database first(path_);
    ASSERT_EQ(insert(first, "kept", MEDIA_VIDEO), 1);
  }
  apptest::LibraryHolder holder(path_);
  ASSERT_TRUE(holder.holds());
  Database db(path_);
  EXPECT_FALSE(db.isOpen());
  EXPECT_TRUE(db.openProblem().contains("in use by another program")) << db.openProblem().toStdString();
  // The lock ends a moment later: the next read and write need no restart.
  holder.release();
  ASSERT_EQ(db.selectLibraryItems().size(), 1);
  EXPECT_EQ(insert(db, "new", MEDIA_VIDEO), 2);
  EXPECT_TRUE(db.isOpen());
  EXPECT_TRUE(db.openProblem().isEmpty());
}

TEST_F(DatabaseTest, AFileWithoutTablesIsRepaired) {
  {  // a crash after the file was made, before its tables
    QFile file(path_);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  }
  {
    Database db(path_);
    ASSERT_TRUE(db.isOpen());
    EXPECT_EQ(insert(db, "kept", MEDIA_VIDEO), 1);
    EXPECT_EQ(sqlValue("SELECT value FROM config WHERE param = 'dbversion'").toString(), "1");
  }
  Database again(path_);
  ASSERT_TRUE(again.isOpen());
  ASSERT_EQ(again.selectLibraryItems().size(), 1);
  EXPECT_EQ(again.selectLibraryItems()[0]->title, "kept");
}

TEST_F(DatabaseTest, AFailedDownloadStaysFailedAndOlderLibrariesGetTheColumn) {
  int failed = 0;
  {
    Database db(path_);
    ASSERT_TRUE(db.isOpen());
    failed = insert(db, "failed", MEDIA_VIDEO | MEDIA_DOWNLOADING);
    insert(db, "paused", MEDIA_VIDEO | MEDIA_DOWNLOADING);
    db.updateErrorCode(failed, 404);
  }
  {
    Database db(path_);
    const QVector<LibraryItemPtr> items = db.selectLibraryItems();
    ASSERT_EQ(items.size(), 2);
    EXPECT_EQ(items[0]->state(), FILE_ERROR);
    EXPECT_EQ(items[0]->httpCode(), 404);
    EXPECT_EQ(items[1]->state(), FILE_DOWNLOADED);
    EXPECT_EQ(items[1]->httpCode(), 200);
    db.updateErrorCode(failed, 0);  // tried again
    EXPECT_EQ(db.selectLibraryItem(failed)->state(), FILE_DOWNLOADED);
    // A library from before failures were kept.
    QSqlQuery drop(QSqlDatabase::database());
    ASSERT_TRUE(drop.exec(QStringLiteral("ALTER TABLE library DROP COLUMN errorcode")));
  }
  Database older(path_);
  ASSERT_TRUE(older.isOpen()) << older.openProblem().toStdString();
  ASSERT_EQ(older.selectLibraryItems().size(), 2);
  older.updateErrorCode(failed, 10003);
  EXPECT_EQ(older.selectLibraryItem(failed)->httpCode(), 10003);
}

// Another program keeps the library while downloads finish: however many
// rows are recorded meanwhile, the library keeps exactly its bound of writes
// waiting in memory; none of them is given up before its tries (those past
// the bound wait beside the library, in order), all are given up together on
// the last try - made by the timer at the test's short interval - and what
// they carried is made by the next start.
TEST_F(DatabaseTest, TheWritesWaitingForAHeldLibraryAreBounded) {
  constexpr int kTries = 3;
  constexpr int kWrites = 2 * Database::kMostPendingWrites + 500;
  const QString finishedAsWritten =
      QStringLiteral("SELECT COUNT(*) FROM library WHERE media_type = %1 AND filesize = fileId * 10").arg(MEDIA_VIDEO);
  std::optional<apptest::LibraryHolder> holder;
  {
    Database db(path_);
    QSqlDatabase::database().transaction();
    for (int i = 1; i <= kWrites; ++i) ASSERT_EQ(insert(db, QString::number(i), MEDIA_VIDEO | MEDIA_DOWNLOADING), i);
    QSqlDatabase::database().commit();
    // Every try but the last is the test's own.
    db.setRetryLimit(kTries, 3600 * 1000);
    holder.emplace(path_, true);
    ASSERT_TRUE(holder->holds());
    int settled = 0, mostWaiting = 0;
    for (int row = 1; row <= kWrites; ++row) {
      db.updateFileInfoAndPath(row, row * 10, MEDIA_VIDEO, "01:00", "/out/" + QString::number(row) + ".mp4",
                               [&settled](auto...) { ++settled; });
      mostWaiting = std::max(mostWaiting, db.pendingWrites());
    }
    EXPECT_EQ(mostWaiting, Database::kMostPendingWrites);
    EXPECT_EQ(settled, 0) << "writes past the bound were dropped";
    for (int tries = 1; tries < kTries; ++tries) {
      EXPECT_FALSE(db.retryPending());
      EXPECT_EQ(settled, 0) << "given up after " << tries << " tries";
    }
    db.setRetryLimit(kTries, 20);
    EXPECT_TRUE(QTest::qWaitFor([&] { return settled == kWrites; }, 30000)) << settled << " given up";
    EXPECT_EQ(db.pendingWrites(), 0);
    EXPECT_EQ(sqlValue(finishedAsWritten).toInt(), 0);
  }  // the program ends while the other one still holds the library
  holder.reset();
  Database again(path_);
  ASSERT_TRUE(again.isOpen());
  // Made in the background, off the window's thread.
  ASSERT_TRUE(QTest::qWaitFor([&] { return !again.keptWritesUnderWay() && again.journaledWrites() == 0; }, 30000));
  EXPECT_EQ(sqlValue(finishedAsWritten).toInt(), kWrites);
}

// A new row withdrawn (the user deleted it) while a run on the library's
// worker is making its insert: its caller hears no more of it, and the row
// the run made is removed again at once.
TEST_F(DatabaseTest, ANewRowWithdrawnWhileARunMakesItIsRemovedAgain) {
  Database db(path_);
  const int row = insert(db, "under way", MEDIA_VIDEO | MEDIA_DOWNLOADING);
  ASSERT_GT(row, 0);
  std::optional<apptest::LibraryHolder> holder;
  holder.emplace(path_, true);
  ASSERT_TRUE(holder->holds());
  // Tried every second; a run waits as long for another program's lock.
  db.setRetryLimit(1000000, 1000);
  db.updateErrorCode(row, 5);
  ASSERT_EQ(db.pendingWrites(), 1) << "no write waits for the library";
  LibraryItem asked;
  asked.title = QStringLiteral("withdrawn");
  asked.media_type = MEDIA_VIDEO | MEDIA_DOWNLOADING;
  asked.filepath = dir_.filePath(QStringLiteral("withdrawn.mp4"));
  int told = 0;
  const Database::Write ticket = db.insertLibraryItem(asked, [&told](auto...) { ++told; });
  ASSERT_GT(ticket, 0) << "the row did not wait";
  // Both in one run, which waits for the lock.
  ASSERT_TRUE(QTest::qWaitFor([&] { return db.pendingWrites() == 0; }, 30000));
  EXPECT_TRUE(db.withdraw(ticket));
  holder.reset();
  const QString errorCode = QStringLiteral("SELECT errorcode FROM library WHERE fileId = %1").arg(row);
  ASSERT_TRUE(QTest::qWaitFor([&] { return sqlValue(errorCode).toInt() == 5; }, 30000));
  EXPECT_TRUE(QTest::qWaitFor([&] { return db.retryPending(); }, 30000));
  EXPECT_EQ(sqlValue("SELECT COUNT(*) FROM library WHERE title = 'withdrawn' AND filestate = 2").toInt(), 1)
      << "the run did not make it";
  EXPECT_EQ(sqlValue("SELECT COUNT(*) FROM library WHERE title = 'withdrawn' AND filestate != 2").toInt(), 0);
  EXPECT_EQ(told, 0);
}

// The file of writes a run could not make is read back at the next start as
// outside input: a write is made only when every field is what its kind
// carries and it fits its row (a finished row at the row's own name, working
// names in the downloading folder); any other is left unmade and logged, and
// nothing of the file becomes SQL.
TEST_F(DatabaseTest, KeptWritesAreCheckedBeforeTheNextStartMakesThem) {
  const QString ownTemp = StoragePath::downloadingDir() + "{12345678-1234-1234-1234-123456789abc}.mp4";
  const struct {
    const char* name;
    QByteArray entry;
    QString after;  // true of exactly one row once the file is read back
  } cases[] = {
      {"a finished row at its own name",
       R"({"kind":"fileInfoAndPath","filesize":10,"media_type":2,"duration":"01:00","filepath":"/out/1.mp4","fileId":1})",
       "fileId = 1 AND media_type = 2 AND filesize = 10"},
      {"a finished row at a file of the user's",
       R"({"kind":"fileInfoAndPath","filesize":10,"media_type":2,"duration":"","filepath":"/home/u/letter.doc","fileId":2})",
       "fileId = 2 AND media_type = 18 AND filepath = '/out/2.mp4'"},
      {"a row finished as another kind",
       R"({"kind":"fileInfoAndPath","filesize":10,"media_type":1,"duration":"","filepath":"/out/3.mp4","fileId":3})",
       "fileId = 3 AND media_type = 18"},
      {"a working name outside the downloading folder",
       R"({"kind":"downloadInfo","meta":"","duration":"","quality":"","downloadUrl":"http://v","temp_filename":"/etc/passwd","media_type":18,"fileId":4})",
       "fileId = 4 AND temp_filename = 't.tmp'"},
      {"a working name of ours",
       R"({"kind":"downloadInfo","meta":"","duration":"","quality":"","downloadUrl":"http://v","temp_filename":")" +
           ownTemp.toUtf8() + R"(","media_type":18,"fileId":5})",
       "fileId = 5 AND temp_filename = '" + ownTemp + "'"},
      {"an unknown kind", R"({"kind":"dropTable","fileId":6})", "fileId = 6 AND filestate = 1"},
      {"an id that is text", R"({"kind":"remove","ids":["6 OR 1=1"]})", "fileId = 6 AND filestate = 1"},
      {"a field too many", R"({"kind":"errorCode","code":404,"fileId":7,"sql":"DROP TABLE library"})",
       "fileId = 7 AND errorcode = 0"},
      {"a size that is not a whole number",
       R"({"kind":"fileInfo","filesize":1.5,"media_type":18,"duration":"","fileId":7})", "fileId = 7 AND filesize = 1234"},
      {"a row that is not there", R"({"kind":"errorCode","code":404,"fileId":99})", "fileId = 8 AND errorcode = 0"},
      {"a removal", R"({"kind":"remove","ids":[8]})", "fileId = 8 AND filestate = 2"},
  };
  {
    Database db(path_);
    for (int i = 1; i <= 8; ++i) ASSERT_EQ(insert(db, QString::number(i), MEDIA_VIDEO | MEDIA_DOWNLOADING), i);
  }
  QByteArrayList entries;
  for (const auto& c : cases) entries << c.entry;
  {
    QFile journal(path_ + ".unwritten");
    ASSERT_TRUE(journal.open(QIODevice::WriteOnly));
    journal.write('[' + entries.join(',') + ']');
  }
  apptest::MessageCapture log;
  Database db(path_);
  ASSERT_TRUE(db.isOpen());
  // Made in the background, off the window's thread.
  ASSERT_TRUE(QTest::qWaitFor([&] { return !db.keptWritesUnderWay() && db.journaledWrites() == 0; }, 10000));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(sqlValue("SELECT COUNT(*) FROM library WHERE " + c.after).toInt(), 1);
  }
  EXPECT_EQ(sqlValue("SELECT COUNT(*) FROM library").toInt(), 8);
  EXPECT_TRUE(log.joined().contains("is not made")) << log.joined().toStdString();
  EXPECT_EQ(db.journaledWrites(), 0);
  EXPECT_TRUE(QTest::qWaitFor([&] { return !QFileInfo::exists(path_ + ".unwritten"); }, 10000))
      << "the file outlived the writes it held";
}

// What lies at the name of that file but is no list of writes of ours (a
// link to a file elsewhere, text that is no such list) is not read, and is
// left as it is; the library opens and takes writes.
TEST_F(DatabaseTest, AFileOfKeptWritesThatIsNotOursIsLeftAlone) {
  const QString elsewhere = dir_.filePath("elsewhere.json");
  const QByteArray removal = R"([{"kind":"remove","ids":[1]}])";
  const struct {
    const char* name;
    bool link;
  } cases[] = {{"a link", true}, {"not a list", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    QFile::remove(path_);
    QFile::remove(path_ + ".unwritten");
    {
      Database db(path_);
      ASSERT_EQ(insert(db, "kept", MEDIA_VIDEO), 1);
    }
    QByteArray planted = removal;
    if (c.link) {
      QFile target(elsewhere);
      ASSERT_TRUE(target.open(QIODevice::WriteOnly));
      target.write(removal);
      target.close();
      ASSERT_TRUE(QFile::link(elsewhere, path_ + ".unwritten"));
    } else {
      planted = "{\"kind\": \"remove\"";
      QFile journal(path_ + ".unwritten");
      ASSERT_TRUE(journal.open(QIODevice::WriteOnly));
      journal.write(planted);
    }
    Database db(path_);
    ASSERT_TRUE(db.isOpen());
    EXPECT_TRUE(db.selectLibraryItem(1)) << "a row went on the word of a file that is not ours";
    EXPECT_EQ(insert(db, "new", MEDIA_VIDEO), 2);
    if (c.link) {
      EXPECT_TRUE(QFileInfo(path_ + ".unwritten").isSymLink());
      EXPECT_EQ(fileBytes(elsewhere), removal);
    } else {
      EXPECT_EQ(fileBytes(path_ + ".unwritten"), planted);
    }
  }
}

// Another program held the library for long while downloads finished: once
// it lets go, the writes that waited (in memory and in the file beside the
// library) are made without holding the window, and each caller learns, on
// the window's thread, that its write was made.
TEST_F(DatabaseTest, ALibraryReleasedAfterALongHoldNeverHoldsTheWindow) {
  constexpr int kWrites = 3000;
  Database db(path_);
  QSqlDatabase::database().transaction();
  for (int i = 1; i <= kWrites; ++i) ASSERT_EQ(insert(db, QString::number(i), MEDIA_VIDEO | MEDIA_DOWNLOADING), i);
  // Each write costs a millisecond or two, as on a slow disk.
  QSqlQuery(QSqlDatabase::database())
      .exec("CREATE TRIGGER slow AFTER UPDATE OF filesize ON library BEGIN SELECT count(*) FROM library a, library b "
            "WHERE a.fileId <= 200 AND b.fileId <= 200; END");
  QSqlDatabase::database().commit();
  db.setRetryLimit(1000000, 20);
  std::optional<apptest::LibraryHolder> holder;
  holder.emplace(path_, true);
  ASSERT_TRUE(holder->holds());
  const Qt::HANDLE window = QThread::currentThreadId();
  int made = 0, elsewhere = 0;
  for (int row = 1; row <= kWrites; ++row)
    db.updateFileInfoAndPath(row, row * 10, MEDIA_VIDEO, "01:00", "/out/" + QString::number(row) + ".mp4",
                             [&](Database::Outcome outcome, int) {
                               made += outcome == Database::Outcome::Made;
                               elsewhere += QThread::currentThreadId() != window;
                             });
  ASSERT_GT(db.journaledWrites(), 0);
  {
    apptest::EventLoopStall stall;
    holder.reset();
    ASSERT_TRUE(QTest::qWaitFor([&] { return made == kWrites; }, 120000)) << made;
    EXPECT_LT(stall.longestMs(), apptest::kMostStallMs) << "the window waited";
  }
  EXPECT_EQ(elsewhere, 0) << "told off the window's thread";
  EXPECT_EQ(sqlValue(QStringLiteral("SELECT COUNT(*) FROM library WHERE media_type = %1 AND filesize = fileId * 10")
                         .arg(MEDIA_VIDEO))
                .toInt(),
            kWrites);
}

// The file of kept writes the last run left is made in the background: the
// start (the window's thread) does not wait for its writes, the reader holds
// the writer's bound of writes and refuses what passes it with one line, and
// every write within it is made, once.
TEST_F(DatabaseTest, KeptWritesAreMadeWithoutHoldingTheStart) {
  constexpr int kIds = LibraryWrite::kMostIdsPerWrite;
  // The removals of the most ids each come first, one for each of these
  // pieces of rows, and the rest of the file is size writes up to the
  // bound; the removal past the bound names a piece of its own. (A file of
  // nothing but such removals costs minutes of JSON parsing under
  // AddressSanitizer's allocation stacks and proves no more.)
  constexpr int kPieces = 4;
  const struct {
    const char* name;
    int writes;
    bool removals;  // removals of the most ids a removal names, among the writes
    // The sizes' duration text, as it stands in the file: the reader finds
    // where the writes it takes end without being misled by it.
    QByteArray duration;
  } cases[] = {{"the most the program keeps", Database::kMostJournaledWrites, false, ""},
               {"more than the program keeps", Database::kMostJournaledWrites + 1, false, ""},
               {"more than the program keeps, with brackets and quotes in a text", Database::kMostJournaledWrites + 1,
                false, R"(\"],[\\)"},
               {"removals of the most ids among more writes than the program keeps", Database::kMostJournaledWrites + 1, true, ""}};
  // Row 1 and after it the pieces: piece p is rows 2 + p * kIds onwards.
  // Numbered as the program numbers them: a file of an older version, which
  // is rewritten with numbers first, is the sizes' part.
  const auto removal = [&](int number, int piece) {
    QByteArrayList ids;
    for (int id = 2 + piece * kIds; id < 2 + (piece + 1) * kIds; ++id) ids << QByteArray::number(id);
    return R"({"kind":"remove","number":)" + QByteArray::number(number) + R"(,"ids":[)" + ids.join(',') + "]}";
  };
  const QString removed = QStringLiteral("SELECT COUNT(*) FROM library WHERE filestate = 2");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    QFile::remove(path_);
    QFile::remove(path_ + "-wal");
    {
      Database db(path_);
      ASSERT_EQ(insert(db, "row", MEDIA_VIDEO | MEDIA_DOWNLOADING), 1);
      if (c.removals) {
        QSqlQuery rows(QSqlDatabase::database());
        ASSERT_TRUE(rows.exec(QStringLiteral("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < "
                                             "%1) INSERT INTO library(title, media_type) SELECT 'piece', %2 FROM n")
                                  .arg((kPieces + 1) * kIds)
                                  .arg(MEDIA_VIDEO)));
      }
    }
    {
      QFile journal(path_ + ".unwritten");
      ASSERT_TRUE(journal.open(QIODevice::WriteOnly));
      QByteArrayList entries;
      for (int i = 1; i <= c.writes; ++i) {
        if (c.removals && i <= kPieces)
          entries << removal(i, i - 1);
        else if (c.removals && i > Database::kMostJournaledWrites)
          entries << removal(i, kPieces);
        else
          entries << R"({"kind":"fileInfo","filesize":)" + QByteArray::number(i) + R"(,"media_type":18,"duration":")" +
                         c.duration + R"(","fileId":1})";
      }
      journal.write('[' + entries.join(',') + ']');
    }
    apptest::MessageCapture log;
    QElapsedTimer started;
    started.start();
    std::optional<Database> db;
    db.emplace(path_);
    // Made on the window's thread, 10,000 writes held the start for seconds.
    EXPECT_LT(started.elapsed(), apptest::kMostStallMs) << "the start waited for the kept writes";
    ASSERT_TRUE(db->isOpen());
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return !db->keptWritesUnderWay() && db->journaledWrites() == 0 && db->pendingWrites() == 0; }, 120000));
    const int made = qMin(c.writes, int(Database::kMostJournaledWrites));
    EXPECT_EQ(sqlValue("SELECT filesize FROM library WHERE fileId = 1").toInt(), made);
    // Every piece the kept removals name is gone; row 1 and the piece of
    // the removal past the bound are not.
    EXPECT_EQ(sqlValue(removed).toInt(), c.removals ? kPieces * kIds : 0);
    if (c.removals) {
      EXPECT_EQ(sqlValue(removed + QStringLiteral(" AND fileId BETWEEN 2 AND %1").arg(1 + kPieces * kIds)).toInt(),
                kPieces * kIds);
    }
    EXPECT_EQ(log.lines().filter("not made").size(), c.writes > made ? 1 : 0) << log.joined().toStdString();
    db.reset();
    // Made once: the next start makes none of them again.
    {
      Database again(path_);
      QSqlQuery(QSqlDatabase::database()).exec("UPDATE library SET filesize = 0 WHERE fileId = 1");
      QSqlQuery(QSqlDatabase::database()).exec("UPDATE library SET filestate = 1");
      ASSERT_TRUE(QTest::qWaitFor([&] { return !again.keptWritesUnderWay() && again.journaledWrites() == 0; }, 120000));
      EXPECT_EQ(sqlValue("SELECT filesize FROM library WHERE fileId = 1").toInt(), 0) << "made again";
      EXPECT_EQ(sqlValue(removed).toInt(), 0) << "made again";
    }
  }
}

// Delete All keeps the rows under way, any number of them (more than SQLite
// binds in one statement), also when it is read back from the file of kept
// writes; a program that ends while such a clearing is made does not wait
// for it, and the clearing is made by the next start.
TEST_F(DatabaseTest, AClearingKeepsAnyNumberOfRowsAndNeverHoldsTheEnd) {
  constexpr int kKept = 40000;
  constexpr int kFinished = 100000;
  const auto fill = [&] {
    QFile::remove(path_);
    QFile::remove(path_ + "-wal");
    QFile::remove(path_ + ".unwritten");
    Database db(path_);
    QSqlQuery query(QSqlDatabase::database());
    EXPECT_TRUE(query.exec(QStringLiteral("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < %1) "
                                          "INSERT INTO library(title, media_type) SELECT 'kept', %2 FROM n")
                               .arg(kKept)
                               .arg(MEDIA_VIDEO)));
    EXPECT_TRUE(query.exec(QStringLiteral("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < %1) "
                                          "INSERT INTO library(title, media_type) SELECT 'gone', %2 FROM n")
                               .arg(kFinished)
                               .arg(MEDIA_VIDEO)));
  };
  QList<int> keep;
  for (int id = 1; id <= kKept; ++id) keep << id;
  const QString cleared = QStringLiteral("title = 'gone' AND filestate = 2");
  const QString kept = QStringLiteral("title = 'kept' AND filestate = 1");

  {  // made by this run
    fill();
    Database db(path_);
    std::optional<Database::Outcome> outcome;
    db.clearFinishedRows(keep, [&](Database::Outcome o, int) { outcome = o; }, [] {});
    ASSERT_TRUE(QTest::qWaitFor([&] { return outcome.has_value(); }, 60000));
    EXPECT_EQ(*outcome, Database::Outcome::Made) << db.writeProblem().toStdString();
    EXPECT_EQ(sqlValue("SELECT COUNT(*) FROM library WHERE " + cleared).toInt(), kFinished);
    EXPECT_EQ(sqlValue("SELECT COUNT(*) FROM library WHERE " + kept).toInt(), kKept);
  }
  {  // read back from the file
    fill();
    QFile journal(path_ + ".unwritten");
    ASSERT_TRUE(journal.open(QIODevice::WriteOnly));
    QByteArrayList ids;
    for (int id : keep) ids << QByteArray::number(id);
    journal.write(R"([{"kind":"clearFinished","ids":[)" + ids.join(',') + "]}]");
    journal.close();
    Database db(path_);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !db.keptWritesUnderWay() && db.journaledWrites() == 0; }, 60000));
    EXPECT_EQ(sqlValue("SELECT COUNT(*) FROM library WHERE " + cleared).toInt(), kFinished);
    EXPECT_EQ(sqlValue("SELECT COUNT(*) FROM library WHERE " + kept).toInt(), kKept);
  }
  {  // the program ends while it is made
    fill();
    QElapsedTimer ending;
    {
      Database db(path_);
      db.clearFinishedRows(keep, Database::Settled(), [] {});
      ending.start();
    }
    EXPECT_LT(ending.elapsed(), 2000) << "the end waited for the clearing";
    Database again(path_);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !again.keptWritesUnderWay() && again.journaledWrites() == 0; }, 60000));
    EXPECT_EQ(sqlValue("SELECT COUNT(*) FROM library WHERE " + cleared).toInt(), kFinished);
    EXPECT_EQ(sqlValue("SELECT COUNT(*) FROM library WHERE " + kept).toInt(), kKept);
  }
}

// A run killed while it replaced the file of kept writes left its new file
// beside it: the next start removes exactly such files, and nothing that
// only looks like one, nor anything a link leads to.
TEST_F(DatabaseTest, TheNextStartRemovesTheWorkingFilesOfAKilledReplacement) {
  const QString journal = path_ + ".unwritten";
  const QString elsewhere = dir_.filePath("elsewhere.txt");
  const auto plant = [](const QString& path) {
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write("x") == 1;
  };
  ASSERT_TRUE(plant(elsewhere));
  const QString left = journal + ".write-Ab12Cd";
  const QString secondLeft = journal + ".write-9zZ0aA";
  const QStringList stay = {journal + ".write-Ab12C", journal + ".write-Ab12Cde", path_ + ".write-Ab12Cd",
                            journal + ".Write-Ab12Cd", journal + ".write-Ab12C!"};
  for (const QString& path : QStringList{left, secondLeft} + stay) ASSERT_TRUE(plant(path));
  const QString link = journal + ".write-Lk12Cd";
  ASSERT_TRUE(QFile::link(elsewhere, link));
  const QString folder = journal + ".write-Fd12Cd";
  ASSERT_TRUE(QDir().mkpath(folder));
  Database db(path_);
  ASSERT_TRUE(db.isOpen());
  EXPECT_FALSE(QFileInfo::exists(left));
  EXPECT_FALSE(QFileInfo::exists(secondLeft));
  for (const QString& path : stay) EXPECT_TRUE(QFileInfo::exists(path)) << path.toStdString();
  EXPECT_TRUE(QFileInfo(link).isSymLink());
  EXPECT_TRUE(QFileInfo::exists(elsewhere));
  EXPECT_TRUE(QFileInfo(folder).isDir());
}

TEST_F(DatabaseTest, InstanceOpensTheLibraryUnderTheDataRoot) {
  // No configuration beside the test program: the library keeps its own
  // name, never one made from the missing application name.
  const QSharedPointer<Database> db = Database::instance();
  ASSERT_TRUE(db->isOpen());
  EXPECT_EQ(db, Database::instance());
  EXPECT_TRUE(QFile::exists(StoragePath::dataRoot() + ".029m3gex2gxd2rt/Fetchora.vdb"));
  EXPECT_FALSE(QFile::exists(StoragePath::dataRoot() + ".029m3gex2gxd2rt/.vdb"));
}

}  // namespace
