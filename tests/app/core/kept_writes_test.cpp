// The rule of the library's kept writes, held against real kills: the
// program is killed (SIGKILL, in a process of its own) at each step of
// writing the file of kept writes at quit and of making them at the next
// start, started again, and the library then holds every kept write made
// exactly once, no row that finished after Delete All was asked removed, and
// everything the program said it kept.
#include <gtest/gtest.h>

#include <QByteArray>
#include <QByteArrayList>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSqlQuery>
#include <QVariant>
#include <QTemporaryDir>
#include <QTest>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app_test_kit.h"
#include "second_connection.h"
#include "core/database.h"
#include "core/library_item.h"
#include "support/run_program.h"

namespace {

constexpr int kFinished = 20;                   // rows 1..20, finished when Delete All is asked
constexpr int kFinishedLater = kFinished + 1;   // unfinished then, finished by a write kept behind it
constexpr int kChanged = kFinished + 2;         // unfinished; numbered error codes kept for it
constexpr int kCodes = 2500;                    // past the writes memory keeps: the file is written in the run too
constexpr int kMostSteps = 300;

struct ProbeRun {
  int status = -1;
  QByteArray output;
  bool said(const QByteArray& line) const { return output.split('\n').contains(line); }
};

ProbeRun probe(const QStringList& args, const QString& log, int killAt = 0) {
  std::vector<std::string> argv = {FETCHORA_KEPT_WRITES_PROBE};
  for (const QString& arg : args) argv.push_back(arg.toStdString());
  if (killAt > 0) qputenv("FETCHORA_TEST_KILL_AT_STEP", QByteArray::number(killAt));
  ProbeRun run;
  run.status = testkit::waitProgram(testkit::startProgram(argv, log.toStdString()));
  qunsetenv("FETCHORA_TEST_KILL_AT_STEP");
  QFile file(log);
  if (file.open(QIODevice::ReadOnly)) run.output = file.readAll();
  return run;
}

class KeptWritesSweep : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(dir_.isValid()); }

  // A library of finished rows and two unfinished ones, with a log of every
  // change made to a row (the test's own trigger), in a folder of its own.
  QString makeLibrary(const QString& name) {
    QDir(dir_.path()).mkpath(name);
    const QString library = dir_.filePath(name + "/library.vdb");
    ProbeRun made = probe({"start", library, QString::number(kChanged)}, dir_.filePath(name + "/made.log"));
    EXPECT_EQ(made.status, 0) << made.output.constData();
    apptest::SecondConnection db(library, "made-" + name);
    db.exec("DELETE FROM library");
    db.exec("DELETE FROM config WHERE param != 'dbversion'");
    db.addRows(kFinished, 2);
    db.exec(QStringLiteral("UPDATE library SET filepath = '%1/out' || fileId || '.mp4'").arg(dir_.path()));
    db.exec("CREATE TABLE made_log (fileId INTEGER, errorcode INTEGER, filestate INTEGER, media_type INTEGER)");
    db.exec("CREATE TRIGGER made AFTER UPDATE ON library BEGIN INSERT INTO made_log VALUES "
            "(NEW.fileId, NEW.errorcode, NEW.filestate, NEW.media_type); END");
    return library;
  }

  // The writes asked while another program holds the library, and the
  // program's end; killed at step killAt (0: never).
  ProbeRun askHeld(const QString& library, int killAt) {
    apptest::SecondConnection holder(library, "holder");
    EXPECT_TRUE(holder.hold());
    ProbeRun run = probe({"ask-held", library, QString::number(kFinished), QString::number(kFinishedLater),
                     QString::number(kChanged), QString::number(kCodes)},
                    library + ".ask.log", killAt);
    holder.commit();
    return run;
  }

  ProbeRun start(const QString& library, int killAt) {
    return probe({"start", library, QString::number(kChanged)}, library + ".start.log", killAt);
  }

  // The library after a start that ran to its end: `asked` is the run that
  // asked the writes (perhaps killed), `told` whether it said they were kept.
  void expectTheRule(const QString& library, const ProbeRun& asked, int step) {
    SCOPED_TRACE("step " + std::to_string(step));
    apptest::SecondConnection db(library, "check");
    const auto value = [&](const QString& sql) {
      QSqlQuery query(QSqlDatabase::database("check"));
      return query.exec(sql) && query.next() ? query.value(0).toInt() : -1;
    };
    // The row that finished after Delete All was asked is never removed.
    EXPECT_EQ(db.count(QStringLiteral("fileId = %1 AND filestate = 2").arg(kFinishedLater)), 0);
    EXPECT_EQ(value(QStringLiteral("SELECT COUNT(*) FROM made_log WHERE fileId = %1 AND filestate = 2").arg(kFinishedLater)), 0);
    // Every kept write made at most once: a clearing removes each row once,
    // each error code is set once.
    EXPECT_EQ(value("SELECT COUNT(*) FROM made_log WHERE filestate = 2"),
              db.count("filestate = 2"));
    EXPECT_EQ(value(QStringLiteral("SELECT COUNT(*) FROM (SELECT errorcode FROM made_log WHERE fileId = %1 AND "
                                   "errorcode > 1000 GROUP BY errorcode HAVING COUNT(*) > 1)")
                        .arg(kChanged)),
              0);
    // Nothing that was said to be kept is missing.
    if (asked.said("kept clearing")) {
      EXPECT_EQ(db.count(QStringLiteral("fileId <= %1 AND filestate != 2").arg(kFinished)), 0);
    }
    // The download asked meanwhile is one row at most, and one when it was
    // said to be kept.
    const int askedRows = db.count("title = 'asked'");
    EXPECT_LE(askedRows, 1) << "the download asked was made twice";
    if (asked.said("kept insert")) {
      EXPECT_EQ(askedRows, 1) << "the download said to be kept is missing";
    }
    if (asked.said("kept finish")) {
      EXPECT_EQ(db.count(QStringLiteral("fileId = %1 AND (media_type & %2) = 0").arg(kFinishedLater).arg(MEDIA_DOWNLOADING)),
                1);
    }
    if (asked.said("ended")) {
      EXPECT_EQ(value(QStringLiteral("SELECT COUNT(DISTINCT errorcode) FROM made_log WHERE fileId = %1 AND errorcode > 1000")
                          .arg(kChanged)),
                kCodes);
    }
    // A newer write is never undone by an older one made again.
    EXPECT_EQ(value(QStringLiteral("SELECT errorcode FROM library WHERE fileId = %1").arg(kChanged)), 7);
  }

  // Runs `round` killed at step 1, 2, ... until a run ends without reaching
  // its step (round returns true then).
  void sweep(const std::function<bool(int step)>& round) {
    int step = 1;
    while (step <= kMostSteps && !HasFailure() && !round(step)) ++step;
    EXPECT_GT(step, 1) << "no step was reached";
    EXPECT_LE(step, kMostSteps) << "the runs never ended";
  }

  QTemporaryDir dir_;
};

// Killed at each step of writing the file at quit, then started.
TEST_F(KeptWritesSweep, AKillWhileTheFileIsWrittenAtQuit) {
  sweep([&](int step) {
    const QString library = makeLibrary(QString("quit-%1").arg(step));
    const ProbeRun asked = askHeld(library, step);
    const ProbeRun started = start(library, 0);
    EXPECT_EQ(started.status, 0) << started.output.constData();
    expectTheRule(library, asked, step);
    return asked.status == 0;
  });
}

// The file written at quit, then the next start killed at each step of
// making its writes, and started again.
TEST_F(KeptWritesSweep, AKillWhileTheKeptWritesAreMadeAtStart) {
  const QString made = makeLibrary("made");
  const ProbeRun asked = askHeld(made, 0);
  ASSERT_EQ(asked.status, 0) << asked.output.constData();
  ASSERT_TRUE(asked.said("kept clearing") && asked.said("kept insert") && asked.said("kept finish"))
      << asked.output.constData();
  ASSERT_TRUE(QFileInfo::exists(made + ".unwritten"));
  sweep([&](int step) {
    const QString folder = dir_.filePath(QString("start-%1").arg(step));
    QDir().mkpath(folder);
    for (const QString& name : QDir(QFileInfo(made).absolutePath()).entryList({"library.vdb*"}, QDir::Files))
      EXPECT_TRUE(QFile::copy(QFileInfo(made).absolutePath() + '/' + name, folder + '/' + name));
    const QString library = folder + "/library.vdb";
    const ProbeRun killed = start(library, step);
    const ProbeRun again = start(library, 0);
    EXPECT_EQ(again.status, 0) << again.output.constData();
    expectTheRule(library, asked, step);
    return killed.status == 0;
  });
}

// Another program takes the library's write lock (`holder`, on the file at
// `path`), and row `fileId` finishes at `filepath` meanwhile: its write is
// given up at once, and kept in the file of kept writes.
void finishKeptWhileHeld(Database& db, std::optional<apptest::LibraryHolder>& holder, const QString& path, int fileId,
                         const QString& filepath) {
  db.setRetryLimit(1, 20);
  holder.emplace(path, true);
  ASSERT_TRUE(holder->holds());
  std::optional<Database::Outcome> told;
  db.updateFileInfoAndPath(fileId, 10, MEDIA_VIDEO, "01:00", filepath,
                           [&told](Database::Outcome outcome, int) { told = outcome; });
  ASSERT_TRUE(QTest::qWaitFor([&] { return told.has_value(); }, 30000));
  ASSERT_EQ(*told, Database::Outcome::Kept);
}

// The kept writes of a start are made (or refused): none waits.
bool keptWritesEnded(const Database& db) {
  return QTest::qWaitFor(
      [&] { return !db.keptWritesUnderWay() && db.journaledWrites() == 0 && db.pendingWrites() == 0; }, 30000);
}

// The numbers of kept writes are read back as outside input: from the file
// of kept writes, and the library's record of the last one made
// ("keptwritesmade"). A number JSON cannot hold exactly is refused with its
// entry, and lifts nothing; a record the program could not have written is
// not trusted (the file's writes are then not taken as made). Whatever they
// hold, a write kept later - the library held by another program until the
// run ends - is made by the next start, once.
TEST(KeptWriteNumbers, NoStoredNumberLosesALaterKeptWrite) {
  const struct {
    const char* name;
    const char* record;  // the library's record, or none
    const char* number;  // the number of the file's one entry, or no file
    bool entryMade;
  } cases[] = {
      {"a record of 9e18", "9000000000000000000", nullptr, false},
      {"a record of 2^53", "9007199254740992", nullptr, false},
      {"a record of 2^53 - 1", "9007199254740991", nullptr, false},
      {"a record of the largest 64-bit number", "9223372036854775807", nullptr, false},
      {"a record that is no decimal number", "9e18", nullptr, false},
      {"a negative record", "-7", nullptr, false},
      {"an entry numbered 2^53", nullptr, "9007199254740992", false},
      {"an entry numbered 2^53 - 1", nullptr, "9007199254740991", true},
      {"an entry numbered past 64 bits", nullptr, "1e19", false},
      {"an entry numbered 1.5", nullptr, "1.5", false},
      {"an entry below a record of 2^53", "9007199254740992", "5", true},
      {"an entry at a record the program wrote", "41", "41", false},
      {"an entry above a record the program wrote", "41", "42", true},
  };
  const QString errorCodeOfRow1 = QStringLiteral("errorcode FROM library WHERE fileId = 1");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString library = dir.filePath("library.vdb");
    {
      Database made(library);
      for (const char* row : {"1", "2"})
        ASSERT_GT(made.libraryInsert(row, 1, "mp4", "", "", "", "", QStringLiteral("/out/%1.mp4").arg(row), "", "", "",
                                     MEDIA_VIDEO | MEDIA_DOWNLOADING),
                  0);
    }
    if (c.record) {
      apptest::SecondConnection(library, "record")
          .exec(QStringLiteral("INSERT INTO config(param, value) VALUES('keptwritesmade', '%1')").arg(c.record));
    }
    if (c.number) {
      QFile file(library + ".unwritten");
      ASSERT_TRUE(file.open(QIODevice::WriteOnly));
      file.write(QByteArray(R"([{"kind":"errorCode","code":404,"fileId":1,"number":)") + c.number + "}]");
    }
    const auto errorCode = [&] {
      apptest::SecondConnection db(library, "check");
      QSqlQuery query(QSqlDatabase::database("check"));
      return query.exec("SELECT " + errorCodeOfRow1) && query.next() ? query.value(0).toInt() : -1;
    };
    std::optional<apptest::LibraryHolder> holder;
    {
      Database db(library);
      ASSERT_TRUE(QTest::qWaitFor([&] { return !db.keptWritesUnderWay() && db.journaledWrites() == 0; }, 30000));
      EXPECT_EQ(errorCode(), c.entryMade ? 404 : 0);
      ASSERT_NO_FATAL_FAILURE(finishKeptWhileHeld(db, holder, library, 2, "/out/2.mp4"));
    }  // the program ends while the library is still held
    holder.reset();
    Database again(library);
    EXPECT_TRUE(keptWritesEnded(again)) << "the next start never ended its kept writes";
    apptest::SecondConnection check(library, "after");
    EXPECT_EQ(check.count(QStringLiteral("fileId = 2 AND media_type = %1 AND filesize = 10").arg(MEDIA_VIDEO)), 1)
        << "the write kept later was lost";
    EXPECT_EQ(check.count("fileId = 1 AND errorcode = " + QString::number(c.entryMade ? 404 : 0)), 1);
  }
}

// A library of unfinished rows that lives in a folder of its own, behind a
// link on a small disk of its own where the file of kept writes lies (the
// test makes that disk read-only), with a log of every change of `column`
// made to a row (the test's own trigger).
class LinkedLibrary {
 public:
  LinkedLibrary(int rows, const char* column) : data_(4 * 1024 * 1024) {
    if (!home_.isValid() || !data_.problem().isEmpty()) return;
    linked_ = QFile::link(target(), library());
    if (!linked_) return;
    Database made(library());
    apptest::SecondConnection fill(target(), "rows");
    fill.addRows(0, rows);
    fill.exec("CREATE TABLE made_log (fileId INTEGER)");
    fill.exec(QStringLiteral("CREATE TRIGGER made AFTER UPDATE OF %1 ON library BEGIN INSERT INTO made_log VALUES "
                             "(NEW.fileId); END")
                  .arg(QLatin1String(column)));
  }

  QString problem() const {
    if (!data_.problem().isEmpty()) return data_.problem();
    return linked_ ? QString() : QStringLiteral("no link to the library");
  }
  apptest::SmallTmpfs& data() { return data_; }
  QString target() const { return home_.filePath("library.vdb"); }
  QString library() const { return data_.filePath("library.vdb"); }
  // The rows whose logged change was made more than once.
  int madeTwice() const {
    apptest::SecondConnection check(target(), "made-twice");
    QSqlQuery twice(QSqlDatabase::database("made-twice"));
    return twice.exec("SELECT COUNT(*) FROM (SELECT fileId FROM made_log GROUP BY fileId HAVING COUNT(*) > 1)") &&
                   twice.next()
               ? twice.value(0).toInt()
               : -1;
  }

 private:
  QTemporaryDir home_;
  apptest::SmallTmpfs data_;
  bool linked_ = false;
};

// How the file of kept writes fails the writes that waited in memory
// before the library's record of kept writes was read.
enum class Before { MoreThanMemoryKeeps, AnUnusableStart, KeptInTheFile };

struct WaitedBefore {
  const char* name;
  Before before;
};

void PrintTo(const WaitedBefore& c, std::ostream* os) { *os << c.name; }

class WritesThatWaitedBeforeTheRecordWasRead : public ::testing::TestWithParam<WaitedBefore> {};

// Writes wait in memory before the library's record of kept writes is read
// - more of them than memory keeps before the first try, or behind a
// library that could not be opened at start - and the file of kept writes
// cannot be written (its folder is read-only; the library lives elsewhere,
// behind a link): once the library is free every write is made, once. Only
// writes the file holds wait there for a start that can rewrite it, and
// that start makes them, once.
TEST_P(WritesThatWaitedBeforeTheRecordWasRead, AreMadeOnceWhenTheFileCannotBeWritten) {
  const WaitedBefore& c = GetParam();
  const int writes = c.before == Before::AnUnusableStart ? 3 : Database::kMostPendingWrites + 1;
  LinkedLibrary linked(writes, "filepath");
  if (!linked.problem().isEmpty()) GTEST_SKIP() << linked.problem().toStdString();
  apptest::SmallTmpfs& data = linked.data();
  const QString target = linked.target();
  const QString library = linked.library();
  std::optional<apptest::LibraryHolder> holder;
  if (c.before == Before::AnUnusableStart) {
    holder.emplace(target);
    ASSERT_TRUE(holder->holds());
  }
  int made = 0;
  {
    Database db(library);
    ASSERT_EQ(db.isOpen(), c.before != Before::AnUnusableStart);
    // No try before the test's own.
    db.setRetryLimit(c.before == Before::AnUnusableStart ? 2 : 1000000, 3600 * 1000);
    if (!holder) {
      holder.emplace(target, true);
      ASSERT_TRUE(holder->holds());
    }
    if (c.before != Before::KeptInTheFile) {
      ASSERT_TRUE(data.makeReadOnly());
    }
    for (int row = 1; row <= writes; ++row)
      db.updateFileInfoAndPath(row, row, MEDIA_VIDEO, "01:00", QStringLiteral("/nowhere/row%1.mp4").arg(row),
                               [&made](Database::Outcome outcome, int) { made += outcome == Database::Outcome::Made; });
    if (c.before == Before::AnUnusableStart) {
      // Given up after its tries: the file cannot keep them.
      db.setRetryLimit(2, 20);
      ASSERT_TRUE(QTest::qWaitFor([&] { return !db.journalProblem().isEmpty(); }, 30000));
    } else {
      ASSERT_GT(db.journaledWrites(), 0) << "nothing went to the file";
    }
    if (c.before == Before::KeptInTheFile) {
      // The file holds them, without numbers, and then cannot be rewritten.
      ASSERT_TRUE(QTest::qWaitFor([&] { return QFileInfo(library + ".unwritten").size() > 0; }, 30000));
      ASSERT_TRUE(data.makeReadOnly());
    }
    holder.reset();
    db.setRetryLimit(1000000, 20);
    db.retryPending();
    const int madeNow = c.before == Before::KeptInTheFile ? 1 : writes;
    EXPECT_TRUE(QTest::qWaitFor([&] { return made >= madeNow && db.pendingWrites() == 0 && db.journaledWrites() == 0; },
                                60000))
        << made << " of " << madeNow << " made";
    EXPECT_EQ(made, madeNow);
  }
  ASSERT_TRUE(data.makeWritable());
  {
    Database again(library);
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return !again.keptWritesUnderWay() && again.journaledWrites() == 0 && again.pendingWrites() == 0; },
        60000));
  }
  apptest::SecondConnection check(target, "check");
  EXPECT_EQ(check.count(QStringLiteral("media_type = %1").arg(MEDIA_VIDEO)), writes) << "writes were lost";
  EXPECT_EQ(linked.madeTwice(), 0) << "writes were made twice";
}

INSTANTIATE_TEST_SUITE_P(
    KeptWriteNumbers, WritesThatWaitedBeforeTheRecordWasRead,
    ::testing::Values(WaitedBefore{"MoreThanMemoryKeeps", Before::MoreThanMemoryKeeps},
                      WaitedBefore{"AnUnusableStart", Before::AnUnusableStart},
                      WaitedBefore{"KeptInTheFile", Before::KeptInTheFile}),
    [](const ::testing::TestParamInfo<WaitedBefore>& info) { return std::string(info.param.name); });

// The file of kept writes of an older version, without numbers, cannot be
// rewritten at start (its folder is read-only; the library lives elsewhere,
// behind a link): its writes are left in it, not made by this run. Once the
// folder takes writes again, a later save of the file keeps them beside
// what it saves, and the next start makes each of them once.
TEST(KeptWriteNumbers, WritesLeftInAFileThatCouldNotBeRewrittenOutliveItsNextSave) {
  constexpr int kRows = 3;
  LinkedLibrary linked(kRows, "errorcode");
  if (!linked.problem().isEmpty()) GTEST_SKIP() << linked.problem().toStdString();
  apptest::SmallTmpfs& data = linked.data();
  const QString target = linked.target();
  const QString library = linked.library();
  {
    QFile file(library + ".unwritten");
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    QByteArrayList entries;
    for (int row = 1; row <= kRows; ++row)
      entries << R"({"kind":"errorCode","code":404,"fileId":)" + QByteArray::number(row) + "}";
    file.write('[' + entries.join(',') + ']');
  }
  ASSERT_TRUE(data.makeReadOnly());
  std::optional<apptest::LibraryHolder> holder;
  {
    Database db(library);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !db.keptWritesUnderWay() && db.journaledWrites() == 0; }, 30000));
    EXPECT_EQ(apptest::SecondConnection(target, "unmade").count("errorcode = 404"), 0)
        << "made from a file that does not hold their numbers";
    ASSERT_TRUE(data.makeWritable());
    ASSERT_NO_FATAL_FAILURE(finishKeptWhileHeld(db, holder, target, 1, "/nowhere/row1.mp4"));
  }  // the program ends while the library is still held
  holder.reset();
  {
    Database again(library);
    EXPECT_TRUE(keptWritesEnded(again)) << "the next start never ended its kept writes";
  }
  apptest::SecondConnection check(target, "check");
  EXPECT_EQ(check.count("errorcode = 404"), kRows) << "the writes left in the file were lost";
  EXPECT_EQ(check.count(QStringLiteral("fileId = 1 AND media_type = %1 AND filesize = 10").arg(MEDIA_VIDEO)), 1);
  EXPECT_EQ(linked.madeTwice(), 0) << "writes were made twice";
}

}  // namespace
