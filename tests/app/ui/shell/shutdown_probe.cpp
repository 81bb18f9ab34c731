// Test helper: Fetchora's start and end around one download. Starts as the
// program does (the application object, the session's end signals, the
// thumbnail worker's stop on aboutToQuit, the main window with the engine,
// the model and the library under the data root), adds a download of the
// link argv[1] to the file argv[2], prints "library <path>" and, once bytes
// have arrived, "downloading", and returns what the event loop returns.
#include <QApplication>
#include <QFile>
#include <cstdio>

#include "core/app_config.h"
#include "core/build_settings.h"
#include "core/data_manage.h"
#include "core/database.h"
#include "core/storage_path.h"
#include "core/vimage_tool.h"
#include "ui/browser/web_bridge.h"
#include "ui/shell/main_window.h"
#include "ui/shell/vquit_signals.h"

#include "ui_sanitizer_options.h"

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  QApplication app(argc, argv);
  QCoreApplication::setApplicationName(QStringLiteral("Fetchora"));
  AppConfig::instance()->loadFrom(QStringLiteral(FETCHORA_BUILT_CONFIG), buildsettings::configKey());
  QObject::connect(&app, &QCoreApplication::aboutToQuit, [] { VImageTool::instance()->stop(); });
  VQuitSignals quitSignals;
  if (!quitSignals.isInstalled()) return 3;

  WebBridge::createInstance();
  auto* window = new MainWindow();
  window->show();
  DataManage* model = DataManage::instance().data();
  std::printf("library %s\n", QFile::encodeName(StoragePath::databaseFile(Database::libraryName())).constData());
  std::fflush(stdout);
  bool told = false;
  QObject::connect(model, &DataManage::sUpdateLibraryItem, [&told](const LibraryItemPtr& item) {
    if (told || item->downloadedSize <= 0) return;
    told = true;
    std::printf("downloading\n");
    std::fflush(stdout);
  });
  model->addDownload(MEDIA_VIDEO, QString::fromLocal8Bit(argv[2]), QStringLiteral("clip"), QString(),
                     QStringLiteral("mp4"), QString(), QStringLiteral("720p"), QStringLiteral("http://site.test/watch"),
                     QString::fromLocal8Bit(argv[1]), QString(), QString());
  const int code = app.exec();
  VImageTool::instance()->wait(3000);
  delete window;
  return code;
}
