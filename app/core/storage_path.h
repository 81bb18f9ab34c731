#pragma once
// Where the application keeps its files, and the small text, file and URL
// helpers the core and the pages share. Everything runs on the GUI thread.
#include <QFont>
#include <QJsonArray>
#include <QJsonObject>
#include <QObject>
#include <QSharedPointer>
#include <QString>
#include <functional>

class QFont;

class StoragePath : public QObject {
  Q_OBJECT

 public:
  static QSharedPointer<StoragePath> instance();

  // Folders end in '/'. All of them live under the data root; when the data
  // root cannot be used (see dataRootProblem) they are empty texts, so that
  // nothing is ever written relative to the working folder.
  static QString dataRoot();
  static QString databaseDir();
  static QString databaseFile(const QString& name);
  static QString downloadingDir();
  static QString scriptsDir();
  static QString thumbnailFile(const QString& link);
  static QString configFile();
  static QString imagesDir();
  static QString cookiesDbFile();

  // Empty when the data root is usable; otherwise the message to show the
  // user. The engine splits the work path it gets at '"', so a data root
  // holding one is refused.
  static QString dataRootProblem();
  // The data root for a per-user application data location, without caching
  // or creating anything: empty, with *problem set, when it is refused.
  static QString dataRootFor(const QString& appDataLocation, QString* problem);
  // Whether `folder` is the data root or lies inside it, links resolved: the
  // program's own working files live there (the downloading folder is
  // cleaned up at start), so no download is saved into it.
  static bool isDataFolder(const QString& folder);

  // The one family every text of the interface is drawn in: installed with
  // the program (fonts-dejavu-core), so sizes measured here hold for users.
  static QString uiFontFamily();
  static QFont uiFont(int pixelSize);
  // Cut with an ellipsis to fit maxWidth as drawn in font.
  static QString elidedText(const QString& text, const QFont& font, int maxWidth);
  static int textWidth(const QString& text, const QFont& font);
  static int textHeight(const QFont& font, int extra);
  static QString richText(const QString& text);
  static QString durationText(int seconds);
  static QString sizeText(qint64 bytes, bool dashForm);

  // A plain file name from a title: no folder separators, controls,
  // bidirectional overrides or leading dots, cut at a character boundary so
  // that the name followed by `extension` (".mp4") fits 255 bytes.
  static QString safeFileName(const QString& title, const QString& extension = QString());
  // The path itself when no directory entry has that name (a dangling link
  // counts as one), else the first free "name(n).ext", cut to fit 255 bytes,
  // with the name of `numberFrom` when given (see numberingBase).
  QString uniqueFileName(const QString& path, const QString& numberFrom = QString()) const;
  // What a taken `path` chosen for a download of `title` is numbered from:
  // the plain name made from the title when `path` is that name numbered as
  // uniqueFileName numbers it (the save dialog offers such names), else
  // `path` itself. "(1)" in the title or typed by the user stays in the name.
  static QString numberingBase(const QString& path, const QString& title);
  // Whether `candidate` is `path` or one of the "name(n).ext" forms that
  // uniqueFileName numbers it with.
  static bool isNameOrNumberedForm(const QString& candidate, const QString& path);
  static bool isTaken(const QString& path);
  // The name itself, never what a link there leads to: a plain file.
  static bool isPlainFile(const QString& path);
  static QString makeDir(const QString& base, const QString& sub);
  static void removeDir(const QString& folder);
  // False when the desktop has no program for the file.
  static bool openFile(const QString& path);
  // Shows the file in the file manager, else opens its folder; when neither
  // can be done, `notOpened` runs (perhaps later, from the event loop).
  static void showInFolder(const QString& path, std::function<void()> notOpened = {});
  static void copyToClipboard(const QString& text);

  static bool isUrl(const QString& text);
  static bool isBlankUrl(const QString& text);
  static bool parseJsonArray(const QString& text, QJsonArray& out);
  static bool parseJsonObject(const QString& text, QJsonObject& out);

 private:
  StoragePath() = default;
};
