/*
 * These helpers serve main() around the creation of QApplication: the first three run before it,
 * because Qt and the browser engine read their settings at start, and the font and stylesheet ones
 * run after it.
 */
#include "ui/shell/vapp_start.h"

#include <QFile>
#include <QFont>
#include <QGuiApplication>

#include "core/storage_path.h"

namespace vui {

QStringList chromiumArguments(const QStringList& given, bool keepGpuBlacklist) {
  // The program name has to stay first; a lone "app" becomes app, --ignore-gpu-blacklist,
  // --disable-gpu-rasterization.
  QStringList arguments = given;
  if (!keepGpuBlacklist) arguments << QStringLiteral("--ignore-gpu-blacklist");
  arguments << QStringLiteral("--disable-gpu-rasterization");
  return arguments;
}

void prepareHighDpiScaling() {
  QCoreApplication::setAttribute(Qt::AA_EnableHighDpiScaling);
  QGuiApplication::setHighDpiScaleFactorRoundingPolicy(Qt::HighDpiScaleFactorRoundingPolicy::PassThrough);
  QCoreApplication::setAttribute(Qt::AA_UseHighDpiPixmaps);
}

void prepareBrowserSandbox(bool asRoot) {
  if (!asRoot) return;
  qInfo("Running as root: the built-in browser starts without its sandbox.");
  qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
}

void installApplicationFont() {
  // Stylesheets give sizes only; the family comes from here.
  QFont font = QGuiApplication::font();
  // Only the family changes on this copy, so the default size and weight stay.
  font.setFamily(StoragePath::uiFontFamily());
  QGuiApplication::setFont(font);
}

QString applicationStyleSheet() {
  QFile file(QStringLiteral(":/fch/resource/qss/fetchora.qss"));
  if (!file.open(QIODevice::ReadOnly)) return QString();
  return QString::fromUtf8(file.readAll());
}

}  // namespace vui
