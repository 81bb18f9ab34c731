#pragma once
// Files, folders and links handed to the desktop's programs. A desktop with
// no program for one says nothing itself, so the user is told here instead
// of the click doing nothing.
#include <QString>
#include <QUrl>

class QWidget;

namespace vui {

// A file that is gone is said to be missing, with where it was.
void playFile(QWidget* parent, const QString& path);
// The file shown in the file manager, else its folder opened; for a file
// that is gone its folder opens while it exists.
void showFileInFolder(QWidget* parent, const QString& path);
// The file moved to the desktop's trash; false, after telling the user why,
// when the trash refused it.
bool moveToTrash(QWidget* parent, const QString& path);
// `address` is named in the message so that the user can still write.
void openMailLink(QWidget* parent, const QUrl& link, const QString& address);

}  // namespace vui
