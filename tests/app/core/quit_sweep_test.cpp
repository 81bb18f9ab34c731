// The rule of the library's kept writes, held at the quit: a process that
// runs the program's model (quit_probe) is ended by the session's end or by
// its window's close while the library is free, held by another program,
// held with its folder read-only or full, while the writes the last run kept
// are made at start, and while a Delete All is made; and it is killed
// (SIGKILL) at each step of its quit. It never crashes, its quit ends within
// its bound, and at the next start every write it asked is made exactly
// once, unless it told the user at the quit that the write is lost.
#include <gtest/gtest.h>

#include <QByteArray>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QTest>
#include <csignal>
#include <ostream>
#include <optional>
#include <string>

#include "app_test_kit.h"
#include "second_connection.h"
#include "core/library_item.h"

namespace {

constexpr int kUnfinished = 2;        // rows kept by Delete All; the last one gets the kept error codes
constexpr int kKeptCodes = 10000;     // the writes of the file the last run left (the most it keeps)
constexpr int kFileEntries = 200000;  // that file as large as the program's own: the rest is over its bound
constexpr int kMostSteps = 30;
constexpr int kDeadlineMs = 60000;
// The quit's own bound is a second of library work; the process around it
// (the window, the model, the sanitizers' end) gets the rest. Under the
// sanitizers the replay of a large file of kept writes that the quit cuts
// short runs several times slower, and AddressSanitizer's end adds the leak
// check over the heap that file left: seconds more, none of them the quit's.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr int kQuitBoundMs = 8000;
#else
constexpr int kQuitBoundMs = 2000;
#endif

enum class Disk { Writable, ReadOnly, Full };

struct Way {
  const char* name;
  bool held;    // another program holds the library across the quit
  Disk disk;    // what the data folder takes at the quit
  bool replay;  // the file the last run left is being made at start
  int finished; // finished rows, which Delete All removes
  const char* ask;  // the probe's mode: what it asks before the quit
};

const Way kWays[] = {
    {"Free", false, Disk::Writable, false, 20, "ask"},
    {"Held", true, Disk::Writable, false, 20, "ask"},
    {"HeldAfterAGiveUp", true, Disk::Writable, false, 20, "ask-given-up"},
    {"HeldReadOnly", true, Disk::ReadOnly, false, 20, "ask"},
    {"HeldFull", true, Disk::Full, false, 20, "ask"},
    {"DuringTheReplay", false, Disk::Writable, true, 20, "none"},
    {"DuringAClearing", false, Disk::Writable, false, 100000, "ask"},
};

enum class End { Term, Close };

// The rows' names in the test list, rather than their bytes.
void PrintTo(const Way& way, std::ostream* out) { *out << way.name; }
void PrintTo(End end, std::ostream* out) { *out << (end == End::Term ? "SIGTERM" : "window close"); }

struct ProbeRun {
  bool killed = false;   // by the kill step
  bool crashed = false;  // by anything else
  int status = -1;
  qint64 quitMs = -1;
  QByteArray output;
  QByteArray errors;
  // A message the model showed once the quit had begun.
  bool toldAtQuit() const {
    const int quitting = output.indexOf("\nquitting\n");
    return quitting >= 0 && output.indexOf("\nmessage ", quitting) >= 0;
  }
};

QProcessEnvironment probeEnvironment(const QString& home, int killAt) {
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert("XDG_DATA_HOME", home);
  env.insert("QT_QPA_PLATFORM", "offscreen");
  // No engine: the model alone, quickly.
  env.insert("FETCHORA_ENGINE", home + "/no-engine.so");
  env.remove("FETCHORA_TEST_KILL_AT_STEP");
  if (killAt > 0)
    env.insert("FETCHORA_TEST_KILL_AT_QUIT_STEP", QString::number(killAt));
  else
    env.remove("FETCHORA_TEST_KILL_AT_QUIT_STEP");
  return env;
}

bool waitForLine(QProcess& probe, QByteArray& output, const QByteArray& line) {
  static_cast<void>(QTest::qWaitFor(
      [&] {
        probe.waitForReadyRead(20);
        output += probe.readAllStandardOutput();
        return output.contains(line) || probe.state() == QProcess::NotRunning;
      },
      kDeadlineMs));
  return output.contains(line);
}

class QuitSweep : public ::testing::TestWithParam<std::tuple<Way, End>> {
 protected:
  void SetUp() override { ASSERT_TRUE(dir_.isValid()); }

  // A data folder with a library of finished rows and unfinished ones, a
  // log of every change made to a row (the test's own trigger), and for the
  // replay the file of kept writes the last run left.
  void makeTemplate(const Way& way) {
    template_ = dir_.filePath("template");
    QDir().mkpath(template_);
    ProbeRun made = run(template_, "start", 0, End::Term, [](const QString&) {});
    ASSERT_EQ(made.status, 0) << made.output.constData() << made.errors.constData();
    const QList<QByteArray> lines = made.output.split('\n');
    for (const QByteArray& line : lines)
      if (line.startsWith("library ")) library_ = QFileInfo(QFile::decodeName(line.mid(8)));
    ASSERT_TRUE(library_.isAbsolute()) << made.output.constData();
    relative_ = QDir(template_).relativeFilePath(library_.filePath());
    apptest::SecondConnection db(library_.filePath(), "template");
    db.exec("DELETE FROM library");
    db.addRows(way.finished, kUnfinished);
    db.exec("CREATE TABLE made_log (fileId INTEGER, errorcode INTEGER, filestate INTEGER, media_type INTEGER)");
    db.exec("CREATE TRIGGER made AFTER UPDATE ON library BEGIN INSERT INTO made_log VALUES "
            "(NEW.fileId, NEW.errorcode, NEW.filestate, NEW.media_type); END");
    changed_ = way.finished + kUnfinished;
    if (!way.replay) return;
    QFile file(library_.filePath() + ".unwritten");
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    QByteArray entries = "[";
    for (int i = 1; i <= kFileEntries; ++i) {
      if (i > 1) entries += ',';
      entries += R"({"kind":"errorCode","code":)" + QByteArray::number(1000 + i) + R"(,"fileId":)" +
                 QByteArray::number(changed_) + R"(,"number":)" + QByteArray::number(i) + '}';
    }
    file.write(entries + ']');
  }

  // A copy of the template in `home`.
  void copyTemplate(const QString& home) {
    QDirIterator it(template_, QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    while (it.hasNext()) {
      const QString from = it.next();
      const QString to = home + '/' + QDir(template_).relativeFilePath(from);
      QDir().mkpath(QFileInfo(to).absolutePath());
      EXPECT_TRUE(QFile::copy(from, to)) << to.toStdString();
    }
  }

  // One probe in `home`: `mode`, then once it has asked, `arrange` runs
  // and the quit is asked the way `end` says.
  ProbeRun run(const QString& home, const QString& mode, int killAt, End end,
               const std::function<void(const QString& library)>& arrange) {
    ProbeRun result;
    QProcess probe;
    probe.setProcessEnvironment(probeEnvironment(home, killAt));
    QStringList args{mode};
    if (mode.startsWith("ask")) args << home;
    probe.start(FETCHORA_QUIT_PROBE, args);
    if (!probe.waitForStarted(kDeadlineMs)) return result;
    if (mode != "start") {
      if (!waitForLine(probe, result.output, "\nasked\n")) {
        probe.kill();
        probe.waitForFinished(kDeadlineMs);
        result.errors = probe.readAllStandardError();
        ADD_FAILURE() << "the probe never asked: " << result.output.constData() << result.errors.constData();
        return result;
      }
      arrange(home + '/' + relative_);
      QElapsedTimer quitting;
      quitting.start();
      if (end == End::Term)
        ::kill(pid_t(probe.processId()), SIGTERM);
      else
        probe.write("close\n");
      probe.waitForFinished(kDeadlineMs);
      result.quitMs = quitting.elapsed();
    } else {
      probe.waitForFinished(kDeadlineMs);
    }
    result.output += probe.readAllStandardOutput();
    result.errors = probe.readAllStandardError();
    if (probe.state() != QProcess::NotRunning) {
      probe.kill();
      probe.waitForFinished(kDeadlineMs);
      return result;
    }
    result.killed = probe.exitStatus() == QProcess::CrashExit && result.errors.contains("kill step reached");
    result.crashed = probe.exitStatus() == QProcess::CrashExit && !result.killed;
    result.status = probe.exitStatus() == QProcess::NormalExit ? probe.exitCode() : -1;
    return result;
  }

  int value(const QString& connection, const QString& sql) {
    QSqlQuery query(QSqlDatabase::database(connection));
    return query.exec(sql) && query.next() ? query.value(0).toInt() : -1;
  }

  // The library after the next start: every write asked or kept is made at
  // most once, and exactly once unless the quit said it is lost or a kill
  // cut the run short before it could keep it.
  void expectTheRule(const Way& way, const QString& library, const ProbeRun& quit) {
    apptest::SecondConnection db(library, "check");
    // A clearing removes each row once; each kept code is set once.
    EXPECT_EQ(value("check", "SELECT COUNT(*) FROM made_log WHERE filestate = 2"), db.count("filestate = 2"));
    EXPECT_EQ(value("check", QStringLiteral("SELECT COUNT(*) FROM (SELECT errorcode FROM made_log WHERE fileId = %1 "
                                            "AND errorcode > 1000 GROUP BY errorcode HAVING COUNT(*) > 1)")
                                 .arg(changed_)),
              0)
        << "a kept write was made twice";
    // Delete All never takes a row that was unfinished when it was asked.
    EXPECT_EQ(db.count(QStringLiteral("fileId > %1 AND filestate = 2").arg(way.finished)), 0);
    const int askedRows = db.count("title = 'asked'");
    EXPECT_LE(askedRows, 1) << "the download asked was made twice";
    // What the file the last run left kept is made, whatever ended this run.
    if (way.replay) {
      EXPECT_EQ(value("check", QStringLiteral("SELECT COUNT(DISTINCT errorcode) FROM made_log WHERE fileId = %1 AND "
                                              "errorcode > 1000")
                                   .arg(changed_)),
                kKeptCodes);
    }
    if (QByteArray(way.ask) == "none" || quit.killed || quit.toldAtQuit()) return;
    EXPECT_EQ(db.count(QStringLiteral("fileId <= %1 AND filestate != 2").arg(way.finished)), 0)
        << "Delete All was lost without a word";
    EXPECT_EQ(askedRows, 1) << "the download asked was lost without a word";
  }

  QTemporaryDir dir_;
  QString template_;
  QFileInfo library_;
  QString relative_;
  int changed_ = 0;
};

TEST_P(QuitSweep, KeepsEveryWriteOrTellsTheUser) {
  const Way way = std::get<0>(GetParam());
  const End end = std::get<1>(GetParam());
  ASSERT_NO_FATAL_FAILURE(makeTemplate(way));
  int step = 1;
  int killed = 0;
  for (; step <= kMostSteps && !HasFailure(); ++step) {
    SCOPED_TRACE("kill at quit step " + std::to_string(step));
    std::optional<apptest::SmallTmpfs> disk;
    QString home = dir_.filePath(QString("run-%1").arg(step));
    QDir().mkpath(home);
    if (way.disk == Disk::Full) {
      disk.emplace(64 * 1024 * 1024, home);
      if (!disk->problem().isEmpty()) GTEST_SKIP() << disk->problem().toStdString();
    }
    copyTemplate(home);
    const QString library = home + '/' + relative_;
    std::optional<apptest::SecondConnection> holder;
    if (way.held) {
      holder.emplace(library, "holder");
      ASSERT_TRUE(holder->hold());
    }
    std::optional<apptest::ReadOnlyFolder> readOnly;
    const ProbeRun quit = run(home, way.ask, step, end, [&](const QString& at) {
      if (way.disk == Disk::ReadOnly) readOnly.emplace(QFileInfo(at).absolutePath());
      if (way.disk == Disk::Full) disk->fill("filler");
    });
    if (readOnly && !readOnly->problem().isEmpty()) GTEST_SKIP() << readOnly->problem().toStdString();
    EXPECT_FALSE(quit.crashed) << quit.output.constData() << quit.errors.constData();
    EXPECT_LT(quit.quitMs, kQuitBoundMs) << "the quit took too long";
    if (holder) holder->commit();
    holder.reset();
    readOnly.reset();
    if (disk) QFile::remove(disk->filePath("filler"));
    const ProbeRun next = run(home, "start", 0, End::Term, [](const QString&) {});
    EXPECT_EQ(next.status, 0) << next.output.constData() << next.errors.constData();
    expectTheRule(way, library, quit);
    if (way.disk != Disk::Writable && !quit.killed) {
      EXPECT_TRUE(quit.toldAtQuit()) << "writes neither made nor kept, and not a word: " << quit.output.constData();
    }
    if (!quit.killed) break;
    ++killed;
  }
  EXPECT_GT(killed, 0) << "no step of the quit was reached";
  EXPECT_LE(step, kMostSteps) << "the quits never ended";
}

std::string caseName(const ::testing::TestParamInfo<std::tuple<Way, End>>& info) {
  return std::string(std::get<0>(info.param).name) + (std::get<1>(info.param) == End::Term ? "Sigterm" : "WindowClose");
}

INSTANTIATE_TEST_SUITE_P(KeptWritesSweep, QuitSweep,
                         ::testing::Combine(::testing::ValuesIn(kWays), ::testing::Values(End::Term, End::Close)),
                         caseName);

}  // namespace
