#include <gtest/gtest.h>

#include <QApplication>
#include <QFile>
#include <QTemporaryDir>
#include <clocale>
#include <unistd.h>

#include "core/app_config.h"
#include "core/build_settings.h"
#include "core/vimage_tool.h"
#include "fake_engine.h"
#include "ui/browser/web_bridge.h"
#include "ui/shell/vapp_start.h"

#include "ui_sanitizer_options.h"

int main(int argc, char** argv) {
  std::setlocale(LC_ALL, "C");
  if (qEnvironmentVariableIsSet("FETCHORA_WEB_TESTS")) {
    // The browser lane runs under Xvfb with software rendering; Chromium's
    // sandbox refuses root, so only then is it turned off, and only here.
    qputenv("QT_QPA_PLATFORM", "xcb");
    qputenv("QTWEBENGINE_CHROMIUM_FLAGS", "--disable-gpu");
    if (::geteuid() == 0) qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
  }
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  qputenv("QT_SCALE_FACTOR", "1");
  QTemporaryDir home;
  if (!home.isValid()) return 1;
  // Nothing of the user's is touched: data, runtime folder and music folders live here.
  qputenv("XDG_DATA_HOME", QFile::encodeName(home.path() + "/data"));
  qputenv("XDG_RUNTIME_DIR", QFile::encodeName(home.path()));
  qputenv("HOME", QFile::encodeName(home.path()));
  ::testing::InitGoogleTest(&argc, argv);
  if (::testing::GTEST_FLAG(list_tests)) return RUN_ALL_TESTS();
  QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
  QApplication app(argc, argv);
  WebBridge::createInstance();
  QCoreApplication::setApplicationName(QStringLiteral("Fetchora"));
  vui::installApplicationFont();
  app.setStyleSheet(vui::applicationStyleSheet());
  // The configuration the build made, and an engine that only records
  // (or the real one, loaded as the program loads it).
  AppConfig::instance()->loadFrom(QStringLiteral(FETCHORA_BUILT_CONFIG), buildsettings::configKey());
#if defined(FETCHORA_REAL_ENGINE)
  if (qEnvironmentVariableIsEmpty("FETCHORA_ENGINE")) qputenv("FETCHORA_ENGINE", FETCHORA_REAL_ENGINE);
#else
  fakeengine::install();
#endif
  const int result = RUN_ALL_TESTS();
  // The thumbnail worker some rows started ends before the application does.
  VImageTool::instance()->stop();
  VImageTool::instance()->wait(3000);
  return result;
}
