#include <gtest/gtest.h>

#include <QFile>
#include <QGuiApplication>
#include <QTemporaryDir>
#include <clocale>

int main(int argc, char** argv) {
  // The C locale, as in CI; the offscreen platform also while CTest lists
  // the tests, which happens without the test environment.
  std::setlocale(LC_ALL, "C");
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  // The user's own data folder is never touched: every run gets a fresh one.
  QTemporaryDir dataHome;
  if (!dataHome.isValid()) return 1;
  qputenv("XDG_DATA_HOME", QFile::encodeName(dataHome.path()));
  ::testing::InitGoogleTest(&argc, argv);
  QGuiApplication app(argc, argv);
  // The data root is derived from the program's name, as for Fetchora.
  QCoreApplication::setApplicationName(QStringLiteral("Fetchora"));
  return RUN_ALL_TESTS();
}
