// The session's end signals sent to a real process that starts as Fetchora
// does, with the real engine downloading from the loopback server.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>
#include <QTest>
#include <QUrl>
#include <csignal>
#include <cstring>

#include "app_test_kit.h"
#include "core/database.h"
#include "core/library_item.h"
#include "support/http_server.h"

namespace {

constexpr int kDeadlineMs = 60000;

// Reads the probe's output until `line` has come; false at the deadline or
// when the probe ended first.
bool waitForLine(QProcess& probe, QByteArray& output, const QByteArray& line) {
  return QTest::qWaitFor(
      [&] {
        probe.waitForReadyRead(50);
        output += probe.readAllStandardOutput();
        return output.contains(line) || probe.state() == QProcess::NotRunning;
      },
      kDeadlineMs) &&
         output.contains(line);
}

}  // namespace

// SIGTERM (logout, kill), SIGINT (Ctrl+C) and SIGHUP end the program as
// closing its window does: it exits 0, and the download that was running is
// in the library as one to resume, with the bytes it has.
TEST(ShutDown, EndSignalsCloseTheProgramAndKeepTheRunningDownload) {
  testkit::HttpServer server;
  const std::uint64_t size = 16 * 1024 * 1024;
  server.serveGenerated("/slow", size);
  testkit::FaultPlan slow;
  slow.bytesPerSecond = 64 * 1024;
  server.setFaults("/slow", slow);
  QTemporaryDir emptyUpdates;

  for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(::strsignal(signal));
    QTemporaryDir home;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("HOME"), home.path());
    environment.insert(QStringLiteral("XDG_DATA_HOME"), home.filePath(QStringLiteral("data")));
    environment.insert(QStringLiteral("XDG_CONFIG_HOME"), home.filePath(QStringLiteral("config")));
    environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), home.path());
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    environment.insert(QStringLiteral("FETCHORA_UPDATE_BASE_URL"),
                       QString::fromLatin1(QUrl::fromLocalFile(emptyUpdates.path() + '/').toEncoded()));
    const QString target = home.filePath(QStringLiteral("clip.mp4"));
    QProcess probe;
    probe.setProcessEnvironment(environment);
    probe.start(QStringLiteral(FETCHORA_SHUTDOWN_PROBE),
                {QString::fromStdString(server.url("/slow")), target});
    ASSERT_TRUE(probe.waitForStarted(10000));
    QByteArray output;
    ASSERT_TRUE(waitForLine(probe, output, "downloading\n")) << output.constData() << probe.readAllStandardError().constData();

    ASSERT_EQ(::kill(probe.processId(), signal), 0);
    ASSERT_TRUE(probe.waitForFinished(kDeadlineMs));
    EXPECT_EQ(probe.exitStatus(), QProcess::NormalExit) << probe.readAllStandardError().constData();
    EXPECT_EQ(probe.exitCode(), 0);

    const QByteArray libraryLine = output.mid(output.indexOf("library ") + 8).split('\n').first();
    Database library(QFile::decodeName(libraryLine));
    const QVector<LibraryItemPtr> rows = library.selectLibraryItems();
    ASSERT_EQ(rows.size(), 1);
    const LibraryItemPtr row = rows.first();
    EXPECT_TRUE(row->isDownloading());
    EXPECT_NE(row->state(), FILE_ERROR) << row->httpCode();
    EXPECT_GT(row->bytesOnDisk(), 0);
    EXPECT_LT(row->bytesOnDisk(), qint64(size));
    EXPECT_FALSE(QFileInfo::exists(target));
  }
}
