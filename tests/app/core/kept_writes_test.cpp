// The rule of the library's kept writes, held against real kills: the
// program is killed (SIGKILL, in a process of its own) at each step of
// writing the file of kept writes at quit and of making them at the next
// start, started again, and the library then holds every kept write made
// exactly once, no row that finished after Delete All was asked removed, and
// everything the program said it kept.
#include <gtest/gtest.h>

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSqlQuery>
#include <QVariant>
#include <QTemporaryDir>
#include <functional>
#include <string>
#include <vector>

#include "second_connection.h"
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

}  // namespace
