/*
 * Hands files, folders and mail links to the desktop's programs, and when that fails shows a
 * warning with the path or address, so the user can go on by hand.
 */
#include "ui/vdesktop_open.h"

#include <QDesktopServices>
#include <QDir>
#include <QFileInfo>
#include <QMessageBox>
#include <QObject>
#include <QPointer>
#include <QWidget>

#include "core/storage_path.h"
#include "ui/vdialogs.h"

namespace vui {

namespace {

void tellNoProgram(QWidget* parent, const QString& title, const QString& text) {
  // Plain text keeps a path containing "<" or "&" readable as it is. The parent may be null.
  QMessageBox box(QMessageBox::Warning, title, text, QMessageBox::Ok, parent);
  box.setObjectName(QStringLiteral("no_program"));
  box.setTextFormat(Qt::PlainText);
  VDialogs::exec(&box);
}

}  // namespace

void playFile(QWidget* parent, const QString& path) {
  if (StoragePath::openFile(path)) return;
  tellNoProgram(parent, QObject::tr("Play"),
                QObject::tr("No program is set to open this kind of file. The file is:\n%1")
                    .arg(QDir::toNativeSeparators(path)));
}

void showFileInFolder(QWidget* parent, const QString& path) {
  // The file manager may answer after the page that asked is gone.
  const QPointer<QWidget> asker(parent);
  // Both values are captured by copy, since the call may return before the answer comes. If the
  // asking widget is gone by then, asker is null and the message appears without a parent.
  StoragePath::showInFolder(path, [asker, path] {
    tellNoProgram(asker, QObject::tr("Open Containing Folder"),
                  QObject::tr("No program is set to open folders. The file is in:\n%1")
                      .arg(QDir::toNativeSeparators(QFileInfo(path).absolutePath())));
  });
}

void openMailLink(QWidget* parent, const QUrl& link, const QString& address) {
  if (QDesktopServices::openUrl(link)) return;
  tellNoProgram(parent, QObject::tr("Support"),
                QObject::tr("No program is set to open e-mail links. Please write to %1.").arg(address));
}

}  // namespace vui
