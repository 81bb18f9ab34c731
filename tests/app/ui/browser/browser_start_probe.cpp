// Test helper: starts the built-in browser with the program's start-up
// sandbox choice and loads the page given as the only argument. Prints
// "loaded" and exits 0 when the page loaded.
#include <QApplication>
#include <QTimer>
#include <QUrl>
#include <QWebEnginePage>
#include <cstdio>
#include <unistd.h>

#include "ui/shell/vapp_start.h"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  const QUrl page = QUrl(QString::fromLocal8Bit(argv[1]));
  QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
  vui::prepareBrowserSandbox(::geteuid() == 0);
  QApplication app(argc, argv);
  QWebEnginePage web;
  QObject::connect(&web, &QWebEnginePage::loadFinished, [](bool ok) {
    std::printf(ok ? "loaded\n" : "failed\n");
    std::fflush(stdout);
    QCoreApplication::exit(ok ? 0 : 1);
  });
  QTimer::singleShot(60000, [] { QCoreApplication::exit(3); });
  web.load(page);
  return app.exec();
}
