#pragma once
// One library row in memory: the columns of the library table plus the
// run-time state of its download. Shared by the download model, the database
// reader and the page rows through LibraryItemPtr; GUI thread only.
#include <QObject>
#include <QSharedPointer>
#include <QString>
#include <QVector>
#include <functional>

// Kind bits of media_type; stored in the database, so the values are fixed.
enum MEDIA_TYPE {
  MEDIA_MUSIC = 0x01,
  MEDIA_VIDEO = 0x02,
  MEDIA_IMAGE = 0x04,
  MEDIA_SUBTITLE = 0x08,
  MEDIA_DOWNLOADING = 0x10,
  MEDIA_M3U8 = 0x20,
  MEDIA_MPD = 0x40,
  MEDIA_LYRIC = 0x80,
};

// Run-time state bits that the Downloading page shows.
enum FILE_STATE {
  FILE_DOWNLOADED = 0x0000,
  FILE_DOWNLOADING = 0x0001,
  FILE_PAUSED = 0x0002,
  FILE_CANCELLED = 0x0004,
  FILE_WAITING = 0x0008,
  FILE_CONVERTING = 0x0010,
  FILE_MERGING = 0x0020,
  FILE_ERROR = 0x0040,
  FILE_CONVERT_PAUSED = 0x0100,
  FILE_MERGE_PAUSED = 0x0200,
  FILE_CONVERT_WAITING = 0x0400,
  FILE_MERGE_WAITING = 0x0800,
  FILE_ANALYZING = 0x1000,
  // The finished file is being put at its name (a copy to a slow disk can
  // take a while); the row is not complete until it is there.
  FILE_MOVING = 0x2000,
};

class LibraryItem : public QObject {
  Q_OBJECT

 public:
  // How createtm reads everywhere: stamped on new items and used for rows
  // read back from the database.
  static const QString kCreateTimeFormat;

  LibraryItem();
  // An item for a stored row, which brings its own creation time.
  explicit LibraryItem(const QString& createdAt);

  int callbackId() const { return callbackId_; }
  void setCallbackId(int id) { callbackId_ = id; }
  void setRequestId(int id);
  bool hasPendingRequest() const { return requestId != -1; }
  int progress() const;
  void setProgress(int percent) { progress_ = percent; }
  QString speedText() const;
  QString sizeText() const;
  int httpCode() const { return httpCode_; }
  void setHttpCode(int code) { httpCode_ = code; }
  bool isHttpOk() const { return httpCode_ == 200 || httpCode_ == 206; }
  int state() const { return state_; }
  bool isDownloading() const { return media_type & MEDIA_DOWNLOADING; }
  bool isAudio() const { return (media_type & 3) == MEDIA_MUSIC; }
  bool isAudioDownload() const { return isDownloading() && isAudio(); }
  bool isVideo() const { return media_type & MEDIA_VIDEO; }
  bool isSubtitle() const { return media_type & MEDIA_SUBTITLE; }
  bool isLyric() const { return media_type & MEDIA_LYRIC; }
  bool isM3u8() const { return media_type & MEDIA_M3U8; }
  bool isMpd() const { return media_type & MEDIA_MPD; }
  // The engine cannot pause a DASH transfer: such a row offers no pause.
  bool canPause() const { return !isMpd(); }
  // What media_type becomes once the download is finished.
  static int finishedType(int runningType) { return runningType & ~(MEDIA_DOWNLOADING | MEDIA_M3U8 | MEDIA_MPD); }
  bool mayRetry() const { return !retried; }
  void setRetried() { retried = true; }
  void setSpeed(int bytesPerSecond) { speed = bytesPerSecond; }
  void setDownloadedSize(qint64 bytes) { downloadedSize = bytes; }
  void setTotalSize(qint64 bytes);
  void setFileSize(qint64 bytes);
  int qualityNumber();
  QString firstTempFile() const;
  // What the temporary files already hold: per file, the bytes its segment
  // record counts as written, or the file's size when it has no usable
  // record. Read for rows restored after a restart.
  qint64 bytesOnDisk() const;
  // The temporary files only, with what the engine keeps beside each (its
  // record file and piece folder); never filepath.
  void removeTempFiles() const;
  // The same for the temporary names `tempNames` of a row whose file goes to
  // `filepath`: for a worker thread, which must not touch the item. The
  // working file `keep` stays.
  static void removeTempFiles(const QString& tempNames, const QString& filepath, const QString& keep = QString());
  // The temporary files and filepath (a finished row's own file).
  void removeFiles() const;
  // Whether the engine has finished the file at firstTempFile: a mark beside
  // it, written once the engine's work (and our tags) are done, records its
  // size. A restart or a retried move then only moves the file.
  bool hasFinishedFile() const;
  // The same for a temporary file named by the caller (worker threads).
  static bool hasFinishedFile(const QString& file);
  static void markFileFinished(const QString& file);
  // The stems ("{uuid}") of the temporary names in the downloading folder;
  // every working file of the download (the engine's record, piece folder,
  // join and conversion outputs) starts with one of them.
  QStringList workStems() const;
  static QStringList workStems(const QString& tempNames);
  // The first of the temporary names (up to the last ';').
  static QString firstTempFile(const QString& tempNames);
  // Removes the working entries (isWorkName) of the downloading folder whose
  // stem (the "{uuid}" up to the first '.') `remove` picks: plain files, and
  // the engine's piece folders with the plain files in them; never a link,
  // another folder or a name of another form (the user may keep files there).
  static void removeWorkFilesIf(const std::function<bool(const QString& stem)>& remove,
                                const QString& keep = QString());
  // Whether `name` is one this program or its engine gives a working file:
  // a temporary name's "{uuid}.ext" with one of the engine's endings.
  static bool isWorkName(const QString& name);
  // Whether `path` is a temporary name tempFileNames gives: "{uuid}.ext" in
  // the downloading folder.
  static bool isTempName(const QString& path);
  // Why `path` cannot be this row's finished file: not a plain absolute
  // path, neither the row's target name nor the numbered form a move gives
  // it, or a file of the program's own. Empty when it can.
  QString targetRefusal(const QString& path) const;

  bool isHttpLive = false;
  bool retried = false;
  // The site asked for a login (10003) and the login window is waiting; once
  // it is closed without a login the row is an ordinary failed row.
  bool awaitingLogin = false;
  int fileId = -1;
  int media_type = 0;
  QString title;
  QString format;
  qint64 filesize = 0;
  QString duration;
  QString quality;
  QString meta;
  QString createtm;
  QString downloadUrl;
  QString sourceUrl;
  QString redirectUrl;
  QString temp_filename;
  QString filepath;
  QString extra;
  QString thumbnail;
  int state_ = FILE_DOWNLOADED;
  int progress_ = -1;
  int callbackId_ = -1;
  int requestId = -1;
  qint64 downloadedSize = 0;
  qint64 totalSize = 0;
  int speed = 0;
  int qualityNumber_ = -1;
  int httpCode_ = 200;
  // Why the download failed, in words ("The disk is full: /data"), shown
  // beside the code; empty for a failure read back from the library.
  QString errorText;
  // Read back from the library with its file complete (only the move to
  // its name is left): a start only moves it.
  bool fileComplete = false;
};

using LibraryItemPtr = QSharedPointer<LibraryItem>;
