#pragma once
// The file dialogs the pages open. Tests replace them through the hooks so
// that nothing blocks; the program uses Qt's dialogs.
#include <QString>
#include <functional>

class QDialog;
class QWidget;

class VDialogs {
 public:
  using SaveHook = std::function<QString(QWidget* parent, const QString& title, const QString& suggested,
                                         const QString& filter)>;
  using FolderHook = std::function<QString(QWidget* parent, const QString& title, const QString& start)>;

  // The save dialog for a download of a kind (1 music, 2 video, 4 image,
  // 8 subtitle, 128 lyric): the kind's extension, filter, title and start
  // folder, and a suggested name that does not exist yet. Empty: cancelled.
  // The folder of a chosen file becomes the kind's start folder.
  static QString saveFileDialog(QWidget* parent, const QString& name, int kind);
  // Where a dialog for a kind opens: the folder last chosen for it (also in
  // an earlier run) while it exists, else the first that exists of the
  // kind's standard location, Downloads and the home folder. Ends in '/'.
  static QString startFolder(int kind);
  static void rememberFolder(int kind, const QString& folder);
  static QString existingDirectory(QWidget* parent, const QString& title, const QString& start);
  // Runs a modal dialog (QDialog::exec) in our frame and returns its result.
  static int exec(QDialog* dialog);
  // Gives one of Qt's dialogs (a message box, a file dialog) our frame,
  // titled with its window title; a dialog with a frame of ours keeps it.
  // Call once its content is built.
  static void frame(QDialog* dialog);

  static void setSaveHook(SaveHook hook);
  static void setFolderHook(FolderHook hook);
  using ModalHook = std::function<int(QDialog* dialog)>;
  static void setModalHook(ModalHook hook);
};
