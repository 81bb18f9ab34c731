// One Fetchora per user, checked with real processes.
#include <gtest/gtest.h>

#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <csignal>

namespace {

QString probe() { return QStringLiteral(FETCHORA_SINGLE_INSTANCE_PROBE); }

// Starts a probe and waits until it says whether it is the first.
void start(QProcess& process, const QString& folder) {
  process.setProcessChannelMode(QProcess::SeparateChannels);
  process.start(probe(), {folder});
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
