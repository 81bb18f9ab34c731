// Fetchora: starts one instance, loads the stylesheet and shows the main window.
#include <QApplication>
#include <QCoreApplication>
#include <QVector>
#include <unistd.h>

#include "core/vimage_tool.h"
#include "ui/browser/web_bridge.h"
#include "ui/shell/main_window.h"
#include "ui/shell/vapp_start.h"
#include "ui/shell/vquit_signals.h"
#include "ui/shell/vsingle_instance.h"

int main(int argc, char** argv) {
  vui::prepareHighDpiScaling();

  // Qt and the browser engine keep pointers into the vector for the whole run.
  QStringList given;
  for (int i = 0; i < argc; ++i) given << QString::fromLocal8Bit(argv[i]);
  static QVector<QByteArray> storage;
  static QVector<char*> arguments;
  for (const QString& argument : vui::chromiumArguments(given, qgetenv("FETCHORA_KEEP_GPU_BLACKLIST") == "1"))
    storage.append(argument.toLocal8Bit());
  for (QByteArray& bytes : storage) arguments.append(bytes.data());
  static int count = arguments.size();
  arguments.append(nullptr);
  // The browser pages share the window's GL contexts.
  QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
  vui::prepareBrowserSandbox(::geteuid() == 0);
  QApplication app(count, arguments.data());

  VSingleInstance instance(QGuiApplication::applicationDisplayName());
  if (!instance.tryPrimary()) {
    instance.notifyPrimary();
    return -1;
  }

  vui::installApplicationFont();
  app.setStyleSheet(vui::applicationStyleSheet());
  // One shut-down for every way out (system close, title bar, session end);
  // the engine binding stops the engine on the same signal right after.
  QObject::connect(&app, &QCoreApplication::aboutToQuit, [] { VImageTool::instance()->stop(); });
  // The session's end (logout, kill, Ctrl+C) takes the same way.
  VQuitSignals quitSignals;

  WebBridge::createInstance();
  auto* window = new MainWindow();
  window->setWindowTitle(QGuiApplication::applicationDisplayName());
  QObject::connect(&instance, &VSingleInstance::activationRequested, window, &MainWindow::activateFromOutside);
  window->show();
  // A data folder that takes no lock file is no other instance: the program
  // runs, and says which folder cannot be written and why.
  window->tellDataFolderProblem(instance);
  const int code = app.exec();
  // The thumbnail worker was told to stop on aboutToQuit; it must be gone
  // before the objects it reports to.
  VImageTool::instance()->wait(3000);
  delete window;
  return code;
}
