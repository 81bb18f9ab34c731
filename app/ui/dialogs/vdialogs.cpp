#include "ui/dialogs/vdialogs.h"

#include <QDialog>
#include <QDir>
#include <QFileDialog>
#include <QFile>
#include <QFileInfo>
#include <QMessageBox>
#include <QSettings>
#include <QStandardPaths>
#include <QTemporaryDir>

#include "core/file_replace.h"
#include "core/storage_path.h"
#include "ui/dialogs/vdialog_frame.h"

namespace {

VDialogs::SaveHook& saveHook() {
  static VDialogs::SaveHook hook;
  return hook;
}

VDialogs::FolderHook& folderHook() {
  static VDialogs::FolderHook hook;
  return hook;
}

VDialogs::ModalHook& modalHook() {
  static VDialogs::ModalHook hook;
  return hook;
}

// The folders last chosen, per kind, in a small settings file beside the
// library, so that they outlive the run.
QString folderKey(int kind) { return QStringLiteral("saveFolders/%1").arg(kind); }

// Empty without a usable data root: then nothing is remembered.
QString settingsFile() {
  const QString root = StoragePath::dataRoot();
  return root.isEmpty() ? QString() : root + QStringLiteral("settings.ini");
}

// Only a plain file at the name holds our settings: what a link planted
// there leads to is not read as ours.
bool settingsAreOurs() { return StoragePath::isPlainFile(settingsFile()); }

struct SaveKind {
  int kind;
  const char* extension;
  const char* filter;
  const char* title;
  QStandardPaths::StandardLocation start;
};

const SaveKind kSaveKinds[] = {
    {1, ".mp3", "Musics (*.mp3)", "Download Music", QStandardPaths::MusicLocation},
    {2, ".mp4", "Videos (*.mp4)", "Download Video", QStandardPaths::MoviesLocation},
    {4, ".jpg", "Images (*.png *.jpg)", "Download Image", QStandardPaths::PicturesLocation},
    {8, ".vtt", "Subtitles (*.vtt)", "Download Subtitle", QStandardPaths::MoviesLocation},
    {128, ".lrc", "Lyrics (*.lrc)", "Download Lyric", QStandardPaths::MusicLocation},
};

// Qt's own file dialog, not the desktop's: it takes our frame, which a
// desktop's dialog cannot, so it has a title and a border also where no
// window manager draws them.
QString chooseInFrame(QWidget* parent, const QString& title, const QString& start, const QString& filter,
                      bool folder) {
  QFileDialog dialog(parent, title, start, filter);
  dialog.setOption(QFileDialog::DontUseNativeDialog);
  if (folder) {
    dialog.setFileMode(QFileDialog::Directory);
    dialog.setOption(QFileDialog::ShowDirsOnly);
  } else {
    dialog.setAcceptMode(QFileDialog::AcceptSave);
  }
  if (VDialogs::exec(&dialog) != QDialog::Accepted) return QString();
  const QStringList chosen = dialog.selectedFiles();
  return chosen.isEmpty() ? QString() : chosen.first();
}

// The program's own folders are refused as save folders: the user is told
// why, and the dialog opens again.
bool refusedAsSaveFolder(QWidget* parent, const QString& folder) {
  if (!StoragePath::isDataFolder(folder)) return false;
  QMessageBox box(QMessageBox::Warning, QObject::tr("Save folder"),
                  QObject::tr("%1 is Fetchora's own data folder, where it keeps unfinished downloads; files saved "
                              "there could be lost. Please choose another folder.")
                      .arg(QDir::toNativeSeparators(folder)),
                  QMessageBox::Ok, parent);
  box.setObjectName(QStringLiteral("save_folder_refused"));
  box.setTextFormat(Qt::PlainText);
  VDialogs::exec(&box);
  return true;
}

}  // namespace

QString VDialogs::saveFileDialog(QWidget* parent, const QString& name, int kind) {
  QString extension, filter, title;
  for (const SaveKind& k : kSaveKinds) {
    if (k.kind != kind) continue;
    extension = QString::fromLatin1(k.extension);
    filter = QString::fromLatin1(k.filter);
    title = QString::fromLatin1(k.title);
  }
  // The name is cut again with the extension in view: a name that fits on
  // its own would not fit with ".mp4" after it.
  const QString suggested = StoragePath::instance()->uniqueFileName(
      startFolder(kind) + StoragePath::safeFileName(name, extension) + extension);
  QString chosen;
  do {
    chosen = saveHook() ? saveHook()(parent, title, suggested, filter)
                        : chooseInFrame(parent, title, suggested, filter, false);
  } while (!chosen.isEmpty() && refusedAsSaveFolder(parent, QFileInfo(chosen).absolutePath()));
  if (!chosen.isEmpty()) rememberFolder(kind, QFileInfo(chosen).absolutePath());
  return chosen;
}

QString VDialogs::startFolder(int kind) {
  QString remembered;
  if (!settingsFile().isEmpty() && settingsAreOurs())
    remembered = QSettings(settingsFile(), QSettings::IniFormat).value(folderKey(kind)).toString();
  if (!remembered.isEmpty() && QFileInfo(remembered).isDir()) return remembered + QLatin1Char('/');
  for (const SaveKind& k : kSaveKinds) {
    if (k.kind != kind) continue;
    // Qt names these folders whether or not they exist, and a dialog asked
    // to open in one that does not opens in the working folder instead.
    for (const QStandardPaths::StandardLocation location :
         {k.start, QStandardPaths::DownloadLocation, QStandardPaths::HomeLocation}) {
      const QString folder = QStandardPaths::writableLocation(location);
      if (!folder.isEmpty() && QFileInfo(folder).isDir()) return folder + QLatin1Char('/');
    }
    return QDir::homePath() + QLatin1Char('/');
  }
  return QString();
}

void VDialogs::rememberFolder(int kind, const QString& folder) {
  if (folder.isEmpty() || settingsFile().isEmpty()) return;
  // QSettings saves through a link at its file's name (its QSaveFile
  // resolves the link): the settings are made in a private scratch folder
  // and put at the name by FileReplace.
  QTemporaryDir scratch;
  if (!scratch.isValid()) return;
  const QString made = scratch.filePath(QStringLiteral("settings.ini"));
  {
    QSettings settings(made, QSettings::IniFormat);
    if (settingsAreOurs()) {
      const QSettings current(settingsFile(), QSettings::IniFormat);
      for (const QString& key : current.allKeys()) settings.setValue(key, current.value(key));
    }
    settings.setValue(folderKey(kind), QDir::cleanPath(folder));
    settings.sync();
    if (settings.status() != QSettings::NoError) return;
  }
  QFile file(made);
  if (file.open(QIODevice::ReadOnly)) FileReplace::write(settingsFile(), file.readAll());
}

QString VDialogs::existingDirectory(QWidget* parent, const QString& title, const QString& start) {
  QString chosen;
  do {
    chosen = folderHook() ? folderHook()(parent, title, start)
                          : chooseInFrame(parent, title, start, QString(), true);
  } while (!chosen.isEmpty() && refusedAsSaveFolder(parent, chosen));
  return chosen;
}

void VDialogs::setSaveHook(SaveHook hook) { saveHook() = std::move(hook); }

void VDialogs::setFolderHook(FolderHook hook) { folderHook() = std::move(hook); }

int VDialogs::exec(QDialog* dialog) {
  frame(dialog);
  if (modalHook()) return modalHook()(dialog);
  return dialog->exec();
}

void VDialogs::frame(QDialog* dialog) {
  // Our frameless dialogs draw their own frame already.
  if ((dialog->windowFlags() & Qt::FramelessWindowHint) || !dialog->layout()) return;
  new VDialogFrame(dialog, dialog->windowTitle());
}

void VDialogs::setModalHook(ModalHook hook) { modalHook() = std::move(hook); }
