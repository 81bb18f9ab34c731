// The WebEngine lane: a real browser profile on a virtual display (CTest
// runs these under xvfb-run). Chromium refuses its sandbox as root, and the
// virtual display has no GPU.
#include <gtest/gtest.h>
#include <unistd.h>

#include <QApplication>
#include <QFile>
#include <QDir>
#include <QTemporaryDir>
#include <QUrl>
#include <QtWebEngine>
#include <clocale>

int main(int argc, char** argv) {
  std::setlocale(LC_ALL, "C");
  ::testing::InitGoogleTest(&argc, argv);
  if (::testing::GTEST_FLAG(list_tests)) return RUN_ALL_TESTS();
  if (geteuid() == 0) qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
  qputenv("QTWEBENGINE_CHROMIUM_FLAGS", "--disable-gpu");
  QTemporaryDir dataHome;
  if (!dataHome.isValid()) return 1;
  qputenv("XDG_DATA_HOME", QFile::encodeName(dataHome.path()));
  // The tests install their own site scripts; the engine's default update
  // source (the build's update folder) would replace them on start-up.
  if (qEnvironmentVariableIsEmpty("FETCHORA_UPDATE_BASE_URL")) {
    QDir().mkpath(dataHome.path() + "/no-updates");
    qputenv("FETCHORA_UPDATE_BASE_URL", QUrl::fromLocalFile(dataHome.path() + "/no-updates/").toEncoded());
  }
  QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
  QtWebEngine::initialize();
  QApplication app(argc, argv);
  QCoreApplication::setApplicationName(QStringLiteral("Fetchora"));
  return RUN_ALL_TESTS();
}
