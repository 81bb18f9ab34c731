// Test helper: starts the built-in browser as the program does (the same
// command line for Qt and Chromium) and loads the page given as the only
// argument. Prints "loaded" and exits 0 when the page loaded.
#include <QApplication>
#include <QTimer>
#include <QUrl>
#include <QVector>
#include <QWebEnginePage>
#include <cstdio>
#include <unistd.h>

#include "ui/vapp_start.h"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  const QUrl page = QUrl(QString::fromLocal8Bit(argv[1]));
  QStringList given;
  given << QString::fromLocal8Bit(argv[0]);
  static QVector<QByteArray> storage;
  static QVector<char*> arguments;
  for (const QString& argument : vui::chromiumArguments(given, false))
    storage.append(argument.toLocal8Bit());
  for (QByteArray& bytes : storage) arguments.append(bytes.data());
  static int count = arguments.size();
  arguments.append(nullptr);
  QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
  vui::prepareBrowserSandbox(::geteuid() == 0);
  QApplication app(count, arguments.data());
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
