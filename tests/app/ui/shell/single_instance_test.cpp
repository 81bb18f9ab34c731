// One Fetchora per user, checked with real processes.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>
#include <QTest>
#include <csignal>

#include "app_test_kit.h"

namespace {

QString probe() { return QStringLiteral(FETCHORA_SINGLE_INSTANCE_PROBE); }

// Starts a probe and waits until it says whether it is the first. An empty
// folder lets the probe choose as the program does.
void start(QProcess& process, const QString& folder) {
  process.setProcessChannelMode(QProcess::SeparateChannels);
  process.start(probe(), folder.isEmpty() ? QStringList() : QStringList{folder});
  ASSERT_TRUE(process.waitForStarted(10000));
}

bool waitForLine(QProcess& process, const QByteArray& line) {
  return QTest::qWaitFor(
      [&] {
        process.waitForReadyRead(50);
        return process.peek(4096).contains(line);
      },
      10000);
}

// A later start gives up with -1 after it reached the first one.
void expectSecondStartGivesUp(const QString& folder) {
  QProcess second;
  start(second, folder);
  ASSERT_TRUE(second.waitForFinished(10000));
  EXPECT_EQ(second.exitCode(), 255);  // -1
  EXPECT_EQ(second.readAllStandardOutput(), QByteArray("notified\n"));
}

}  // namespace

TEST(SingleInstance, SecondStartActivatesTheFirstAndExitsWithMinusOne) {
  QTemporaryDir runtime;
  QProcess first;
  start(first, runtime.path());
  ASSERT_TRUE(waitForLine(first, "primary\n"));

  expectSecondStartGivesUp(runtime.path());
  EXPECT_TRUE(waitForLine(first, "activated\n"));
  first.kill();
  first.waitForFinished(10000);
}

TEST(SingleInstance, OneLibraryHasOneInstanceWhateverTheSessionFolders) {
  // Two starts on one data folder whose runtime folders differ (one unset,
  // one elsewhere): they would share the library and the downloads.
  QTemporaryDir home;
  const QString data = home.path() + QStringLiteral("/data");
  QProcessEnvironment plain = QProcessEnvironment::systemEnvironment();
  plain.insert(QStringLiteral("XDG_DATA_HOME"), data);
  plain.remove(QStringLiteral("XDG_RUNTIME_DIR"));
  QProcessEnvironment other = plain;
  QDir().mkpath(home.path() + QStringLiteral("/run"));
  QFile::setPermissions(home.path() + QStringLiteral("/run"), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
  other.insert(QStringLiteral("XDG_RUNTIME_DIR"), home.path() + QStringLiteral("/run"));

  QProcess first;
  first.setProcessEnvironment(plain);
  start(first, QString());
  ASSERT_TRUE(waitForLine(first, "primary\n"));
  QProcess second;
  second.setProcessEnvironment(other);
  start(second, QString());
  ASSERT_TRUE(second.waitForFinished(10000));
  EXPECT_EQ(second.exitCode(), 255);
  EXPECT_EQ(second.readAllStandardOutput(), QByteArray("notified\n"));
  EXPECT_TRUE(waitForLine(first, "activated\n"));
  EXPECT_TRUE(QFile::exists(data + QStringLiteral("/tuwa/Fetchora.lock"))) << "the lock lives beside the library";
  first.kill();
  first.waitForFinished(10000);
}

TEST(SingleInstance, ALockLeftByAKilledFirstStartIsTakenOver) {
  QTemporaryDir runtime;
  QProcess first;
  start(first, runtime.path());
  ASSERT_TRUE(waitForLine(first, "primary\n"));
  ::kill(static_cast<pid_t>(first.processId()), SIGKILL);
  ASSERT_TRUE(first.waitForFinished(10000));

  QProcess next;
  start(next, runtime.path());
  EXPECT_TRUE(waitForLine(next, "primary\n"));
  expectSecondStartGivesUp(runtime.path());
  next.kill();
  next.waitForFinished(10000);
}

namespace {

// A data folder on a disk that takes no lock file.
struct UnwritableFolder {
  const char* name;
  bool readOnly;      // else full
  bool folderExists;  // the data folder was made before the disk turned so
  bool staleLock;     // a killed start left its lock there before
  const char* cause;  // the file system's words for it
};

void PrintTo(const UnwritableFolder& c, std::ostream* os) { *os << c.name; }

class SingleInstanceOnAnUnwritableDisk : public ::testing::TestWithParam<UnwritableFolder> {};

}  // namespace

TEST_P(SingleInstanceOnAnUnwritableDisk, TheStartGoesOnAndSaysWhichFolderAndWhy) {
  const UnwritableFolder& c = GetParam();
  apptest::SmallTmpfs disk(256 * 1024);
  if (!disk.problem().isEmpty()) {
    GTEST_SKIP() << disk.problem().toStdString();
  }
  const QString data = disk.filePath(QStringLiteral("data"));
  if (c.folderExists) {
    ASSERT_TRUE(QDir().mkpath(data));
  }
  if (c.staleLock) {
    QProcess killed;
    start(killed, data);
    ASSERT_TRUE(waitForLine(killed, "primary\n"));
    ::kill(static_cast<pid_t>(killed.processId()), SIGKILL);
    ASSERT_TRUE(killed.waitForFinished(10000));
  }
  if (c.readOnly) {
    ASSERT_TRUE(disk.makeReadOnly());
  } else {
    disk.fill(QStringLiteral("filler"));
  }

  QProcess first;
  start(first, data);
  ASSERT_TRUE(waitForLine(first, "primary\n")) << "exit code " << first.exitCode() << ", said "
                                               << first.readAllStandardOutput().toStdString();
  const QString said = QString::fromLocal8Bit(first.readAllStandardOutput());
  EXPECT_TRUE(said.startsWith(QStringLiteral("unguarded: Fetchora cannot write its data folder ") + data + " ("))
      << said.toStdString();
  EXPECT_TRUE(said.contains(QLatin1String(c.cause))) << said.toStdString();
  EXPECT_EQ(first.state(), QProcess::Running);
  first.kill();
  first.waitForFinished(10000);
}

INSTANTIATE_TEST_SUITE_P(
    Disks, SingleInstanceOnAnUnwritableDisk,
    ::testing::Values(UnwritableFolder{"ReadOnly", true, true, false, "Read-only file system"},
                      UnwritableFolder{"ReadOnlyWithoutTheFolder", true, false, false, "Read-only file system"},
                      UnwritableFolder{"ReadOnlyWithAKilledStartsLock", true, true, true, "Read-only file system"},
                      UnwritableFolder{"Full", false, true, false, "No space left on device"}),
    [](const ::testing::TestParamInfo<UnwritableFolder>& info) { return std::string(info.param.name); });

// The program itself on a data folder that takes nothing: it starts, says
// which folder cannot be written and why, and runs until it is closed.
TEST(SingleInstance, TheProgramOnAReadOnlyDataFolderStartsAndSaysWhy) {
  QTemporaryDir home;
  const QString data = home.filePath(QStringLiteral("data"));
  ASSERT_TRUE(QDir().mkpath(data));
  apptest::SmallTmpfs disk(256 * 1024, data);
  if (!disk.problem().isEmpty()) {
    GTEST_SKIP() << disk.problem().toStdString();
  }
  ASSERT_TRUE(disk.makeReadOnly());

  QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
  environment.insert(QStringLiteral("XDG_DATA_HOME"), data);
  environment.insert(QStringLiteral("HOME"), home.path());
  environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
#if defined(__SANITIZE_THREAD__)
  // The program lacks the test programs' suppressions for Qt's own threads,
  // which ThreadSanitizer cannot see into; only its start is tested here.
  environment.insert(QStringLiteral("TSAN_OPTIONS"), QStringLiteral("halt_on_error=0"));
#endif
  QProcess program;
  program.setProcessEnvironment(environment);
  program.setProcessChannelMode(QProcess::SeparateChannels);
  program.start(QStringLiteral(FETCHORA_PROGRAM), QStringList());
  ASSERT_TRUE(program.waitForStarted(10000));
  program.setReadChannel(QProcess::StandardError);
  const QByteArray said = "Fetchora cannot write its data folder " + QFile::encodeName(data) + "/tuwa (Read-only file system).";
  const bool told = QTest::qWaitFor(
      [&] {
        program.waitForReadyRead(50);
        return program.peek(1 << 20).contains(said) || program.state() != QProcess::Running;
      },
      30000);
  const QByteArray log = program.peek(1 << 20);
  EXPECT_TRUE(told && log.contains(said)) << log.toStdString();
  EXPECT_EQ(program.state(), QProcess::Running) << "exit code " << program.exitCode();
  program.kill();
  program.waitForFinished(10000);
}
