/*
 * Hands files, folders and mail links to the desktop, and explains in a warning box when that
 * fails. The messages carry the path or address, so the user can still find the file or write the
 * mail by hand. Missing files are told apart from files that no program opens.
 */
#include "ui/dialogs/vdesktop_open.h"

#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMessageBox>
#include <QObject>
#include <QPointer>
#include <QStorageInfo>
#include <QWidget>

#include "core/storage_path.h"
#include "ui/dialogs/vdialogs.h"

namespace vui {

namespace {

// Blocks until the user closes the box. Plain text keeps a file name with angle brackets from
// being read as markup.
void tell(QWidget* parent, const char* name, const QString& title, const QString& text) {
  QMessageBox box(QMessageBox::Warning, title, text, QMessageBox::Ok, parent);
  box.setObjectName(QLatin1String(name));
  box.setTextFormat(Qt::PlainText);
  VDialogs::exec(&box);
}

void tellNoProgram(QWidget* parent, const QString& title, const QString& text) {
  tell(parent, "no_program", title, text);
}

// A file moved or deleted outside the program leaves its row behind.
bool tellWhenMissing(QWidget* parent, const QString& title, const QString& path) {
  // An empty path counts as missing. A result of true means the user has been told and the caller
  // has to stop.
  if (!path.isEmpty() && QFileInfo::exists(path)) return false;
  tell(parent, "file_missing", title,
       QObject::tr("The file is missing: it was moved or deleted. It was at:\n%1").arg(QDir::toNativeSeparators(path)));
  return true;
}

}  // namespace

void playFile(QWidget* parent, const QString& path) {
  if (tellWhenMissing(parent, QObject::tr("Play"), path)) return;
  if (StoragePath::openFile(path)) return;
  tellNoProgram(parent, QObject::tr("Play"),
                QObject::tr("No program is set to open this kind of file. The file is:\n%1")
                    .arg(QDir::toNativeSeparators(path)));
}

// If the file is gone but its folder remains, the folder opens. If both are gone, or the path is
// empty, the user is told that the file is missing.
void showFileInFolder(QWidget* parent, const QString& path) {
  const QString folder = QFileInfo(path).absolutePath();
  if (!path.isEmpty() && !QFileInfo::exists(path) && QFileInfo(folder).isDir()) {
    // Nothing to point at in the file manager: the folder itself opens.
    if (!StoragePath::openFile(folder))
      tellNoProgram(parent, QObject::tr("Open Containing Folder"),
                    QObject::tr("No program is set to open folders. The file was in:\n%1")
                        .arg(QDir::toNativeSeparators(folder)));
    return;
  }
  if (tellWhenMissing(parent, QObject::tr("Open Containing Folder"), path)) return;
  // The file manager may answer after the page that asked is gone.
  const QPointer<QWidget> asker(parent);
  // The callback holds its own copy of the path, and asker turns null if the widget is deleted
  // first; the box then opens without a parent.
  StoragePath::showInFolder(path, [asker, path] {
    tellNoProgram(asker, QObject::tr("Open Containing Folder"),
                  QObject::tr("No program is set to open folders. The file is in:\n%1")
                      .arg(QDir::toNativeSeparators(QFileInfo(path).absolutePath())));
  });
}

// False means the file was not moved and the user already knows, so the caller has to keep its
// row.
bool moveToTrash(QWidget* parent, const QString& path) {
  QFile file(path);
  if (file.moveToTrash()) return true;
  // A file on a read-only disk cannot leave it; the system's own words
  // ("Invalid cross-device link") would not say so.
  const QString cause =
      QStorageInfo(QFileInfo(path).absolutePath()).isReadOnly() ? QObject::tr("its disk is read-only") : file.errorString();
  tell(parent, "trash_refused", QObject::tr("Delete"),
       QObject::tr("The trash did not take the file (%1), so the file and its row stay. The file is:\n%2")
           .arg(cause, QDir::toNativeSeparators(path)));
  return false;
}

void openMailLink(QWidget* parent, const QUrl& link, const QString& address) {
  if (QDesktopServices::openUrl(link)) return;
  // The address is named in the text because the link itself could not be opened.
  tellNoProgram(parent, QObject::tr("Support"),
                QObject::tr("No program is set to open e-mail links. Please write to %1.").arg(address));
}

}  // namespace vui
