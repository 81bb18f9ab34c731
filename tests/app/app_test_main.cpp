#include <gtest/gtest.h>

#include <QFile>
#include <QGuiApplication>
#include <QDir>
#include <QTemporaryDir>
#include <QUrl>
#include <clocale>

#include "support/sanitizer_thread_start.h"

#if defined(__SANITIZE_ADDRESS__)
// Qt's offscreen platform never frees its screen and cursor; full stacks let
// that one known leak be named precisely instead of hiding whole libraries.
extern "C" const char* __asan_default_options() { return "fast_unwind_on_malloc=0"; }
// The end-to-end tests run the engine's embedded interpreter, which is never
// finalised (a script worker may still be inside it at exit), and a network
// manager of a singleton outlives the application object, so Qt Network's
// connection objects, freed through the event loop, stay allocated at exit.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:QGuiApplicationPrivate::createPlatformIntegration\nleak:libpython3.11.so\n"
         "leak:libQt5Network.so.5\n" FETCHORA_LSAN_THREAD_START_SUPPRESSION;
}
#endif

#if defined(__SANITIZE_THREAD__)
// Qt and libdbus are not built with ThreadSanitizer: the locks and atomics
// inside them are invisible, so Qt's own D-Bus thread looks racy, and the lock
// order libdbus keeps between two connections of one process is its own.
// The same holds for Qt Network's HTTP thread and the GLib event loop it
// wakes.
// Races between threads of ours that meet in our code are still reported.
extern "C" const char* __tsan_default_suppressions() {
  return "race:libQt5Core.so.5\nrace:libQt5DBus.so.5\nrace:libdbus-1.so.3\ndeadlock:libdbus-1.so.3\n"
         "race:libQt5Network.so.5\nrace:libglib-2.0.so.0\n";
}
#endif

int main(int argc, char** argv) {
  // The C locale, as in CI; the offscreen platform also while CTest lists
  // the tests, which happens without the test environment.
  std::setlocale(LC_ALL, "C");
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  // Set here rather than in CTest's environment: gtest_discover_tests hands
  // on only the first of several variables.
  qputenv("QT_SCALE_FACTOR", "1");
  // The user's own data folder is never touched: every run gets a fresh one.
  QTemporaryDir dataHome;
  if (!dataHome.isValid()) return 1;
  qputenv("XDG_DATA_HOME", QFile::encodeName(dataHome.path()));
  // The tests install their own site scripts; the engine's default update
  // source (the build's update folder) would replace them on start-up.
  if (qEnvironmentVariableIsEmpty("FETCHORA_UPDATE_BASE_URL")) {
    QDir().mkpath(dataHome.path() + "/no-updates");
    qputenv("FETCHORA_UPDATE_BASE_URL", QUrl::fromLocalFile(dataHome.path() + "/no-updates/").toEncoded());
  }
  ::testing::InitGoogleTest(&argc, argv);
  if (::testing::GTEST_FLAG(list_tests)) return RUN_ALL_TESTS();  // CTest's discovery: no platform needed
  QGuiApplication app(argc, argv);
  // The data root is derived from the program's name, as for Fetchora.
  QCoreApplication::setApplicationName(QStringLiteral("Fetchora"));
  return RUN_ALL_TESTS();
}
