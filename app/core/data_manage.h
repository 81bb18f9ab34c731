#pragma once
// The download model: creates library rows, asks the engine for their
// download information, starts, pauses, resumes, cancels and removes their
// downloads, follows the engine's reports and completes a download by moving
// the file to the name the user chose. GUI thread only; the map mutex is
// never held across an engine call, a database call or a signal. The file
// work of a completion (duration, tags, move) runs on the workers of
// FinishedFileWork; what it found is applied here, and the model waits for
// it before it goes. data_manage.cpp holds the rows, their control and their
// completion; data_manage_engine_reports.cpp applies the engine's reports.
#include <QHash>
#include <QJsonObject>
#include <QMutex>
#include <QObject>
#include <QPoint>
#include <QSet>
#include <QSharedPointer>
#include <QString>
#include <QTimer>
#include <QVector>
#include <functional>

#include "core/database.h"
#include "core/file_move.h"
#include "core/finished_file_work.h"
#include "core/library_item.h"

// The main window's pages as bits.
enum PageTypes { SearchPage = 1, OnlinePage = 2, DownloadingPage = 4, DownloadedPage = 8, ConverterPage = 16 };

class VrelayUtil;

class DataManage : public QObject {
  Q_OBJECT

 public:
  // Failure codes of our own, shown as the row's httpCode.
  enum : int {
    kAnswerUnreadable = 10002,  // a download-format answer we cannot use
    kNotStarted = 10004,        // the engine took no request (not loaded, path too long)
    kMoveFailed = 10005,        // the finished file could not be put at its name
  };
  // The size cap (KiB) of a subtitle or lyrics download, which the engine
  // takes as the quality number of a plain download: a text file of a few
  // hundred KiB at most, and an endless answer must not fill the disk.
  static constexpr int kTextFileCapKiB = 4 * 1024;

  // What downloadFile gets for a row.
  struct DownloadArgs {
    QString extra;
    int segmented = 0;
    int flags = 0;
    int quality = 0;
  };

  // The program's model: the first call makes it on the program's library
  // (Database::instance). It is quit and let go when the event loop ends
  // (or with the application object): nothing after that.
  static QSharedPointer<DataManage> instance();
  // A model on a database of the caller's (tests; one model at a time).
  explicit DataManage(QSharedPointer<Database> database, QObject* parent = nullptr);
  ~DataManage() override;

  // The program ends (the event loop's end runs it, once): the file work
  // stops, the library makes or keeps what waits, and the user is told of
  // what could be neither, before the window goes. Nothing later is made.
  void quit();

  void loadLibrary();
  // A load is on its way (the window starts it a little later): the pages
  // say that they are loading from now until its last piece.
  void announceLibraryLoad();
  bool libraryLoading() const { return libraryLoading_; }
  LibraryItemPtr addDownload(int mediaType, const QString& filePath, const QString& title, const QString& meta,
                             const QString& format, const QString& duration, const QString& quality,
                             const QString& sourceUrl, const QString& downloadUrl, const QString& extra,
                             const QString& thumbnail);
  LibraryItemPtr addQualityDownload(int mediaType, int qualityNumber, const QString& filePath, const QString& title,
                                    const QString& sourceUrl, const QString& thumbnail);
  void startDownload(const LibraryItemPtr& item, bool update);
  void requestDownloadInfo(const LibraryItemPtr& item);
  void pauseDownload(const LibraryItemPtr& item);
  void cancelDownload(const LibraryItemPtr& item);
  void removeItem(const LibraryItemPtr& item);
  // Clears the finished rows from the library, in one transaction off the
  // window's thread, in order with the other library writes; rows the model
  // is working on stay. A library that cannot be written now is cleared as
  // soon as it can (or by the next start), and the user is told so; a
  // clearing the library refuses brings the rows back, and says why.
  void removeArchivedItems();
  // memoryOnly: only the items the model works on (started, analysed);
  // otherwise also the item a page already shows, else the library row read
  // afresh, which is then that row's one object.
  LibraryItemPtr itemByFileId(int fileId, bool memoryOnly);
  LibraryItemPtr itemByTaskId(int engineId);
  void setDownloadingCount(int count);
  // How often and how far apart the library's waiting writes (a finished
  // row's among them) are tried before they are given up and the user is
  // told (tests shorten it).
  void setRecordRetry(int attempts, int intervalMs);
  void showParsedArrayResult(const QString& sourceUrl, const QJsonObject& dataobj);
  void showBallAnimation(const QPoint& globalPt);
  void viewSourceLink(const QString& link);

  // Temporary names in the downloading folder: "{uuid}.ext", and for a video
  // with separate audio a second "{uuid}.aac" after ';'. An extension that
  // is not 1 to 8 letters or digits becomes "mp4" or "mp3" by kind.
  static QString tempFileNames(int mediaType, const QString& ext);
  static QString safeExtension(int mediaType, const QString& ext);
  static DownloadArgs downloadArgs(LibraryItem& item);

 signals:
  void sChangeFileState(int nFileId, FILE_STATE fileState);
  // The library in fileId order, one piece per emission (a large library
  // arrives in several).
  void sInsertLibraryAllItems(const QVector<LibraryItemPtr>& items);
  // The library load was announced or began (true) / its last piece came.
  void sLibraryLoading(bool loading);
  void sInsertLibraryItem(const LibraryItemPtr& item);
  void sArchivesLibraryItem(const LibraryItemPtr& item);
  void sRemoveLibraryItem(const LibraryItemPtr& item);
  void sRemoveLibraryItems(const QVector<int>& fileIds);
  void sUpdateLibraryItem(const LibraryItemPtr& item);
  void sViewSourceLink(const QString& link);
  void sDownloadComplete(const LibraryItemPtr& item);
  void sShowBallAnimation(const QPoint& globalPt);
  void sAllLibraryData(const QVector<LibraryItemPtr>& vec);
  void sShowParsedArrayResult(const QString& sourceUrl, const QJsonObject& dataobj);
  void sSwitchMainwindowPage(PageTypes page);
  void sDownloadintCountUpdated(int count);
  // A failure the user must see once (the library could not store a row).
  void sShowMessage(const QString& text);

 public slots:
  void onRequestFromRemoteWwebServer(int callbackId, int httperror, const QString& response);
  void onSDownloadBegin(int callbackId, int httpCode, qlonglong totoalSize, bool isHttpLive);
  void onSDownloading(int callbackId, int threadbits, int threadIdx, qlonglong totoalSize,
                      qlonglong threadBlocksize, qlonglong downloadedSize, int downloadSpeed);
  void onSDownloadDone(int callbackId, int threadIdx);
  void onSDownloadOperateState(int callbackId, int operatecode);
  void onConvertForWaiting(int fileId);
  void onConvertProgress(int fileId, int progress);
  void onConvertMusicProgress(int fileId, int progress);
  void onConvertFinish(int fileId, const QString& resultfile);
  void onConvertPause(int fileId);
  void onlinkConvertProgress(int callbackId, int filetype, int progress);
  void onReparseDownloadItem(int fileId);
  void onConvertSubtitleToLyric(int callbackId, const QString& resultLyricFile);
  // The login window was closed without a login: rows waiting for it become
  // failed rows that can be started again.
  void onLoginAbandoned();

 private:
  // Starts the completion of a row whose engine work has ended; the row
  // completes (or fails) once its file work is done.
  LibraryItemPtr finishItem(int fileId);
  // A completion the file work has handed back.
  void completeItem(const FinishedFileWork::Job& job);
  // The library write of a completed row; `written` runs once it is made.
  // One the library does not make (at once, or once its retries are
  // over) keeps the row's completion record, and the user is told.
  void recordFinished(const LibraryItemPtr& item, std::function<void()> written);
  void recordSettled(const LibraryItemPtr& item, bool written, const std::function<void()>& then);
  // One message for every finished row not recorded since the last one.
  void tellUnrecorded();
  struct Untold;
  // What that message says of `rows`; `why` (with its leading space) is
  // the library's problem, or empty when the message names it already.
  QString unrecordedText(const QVector<Untold>& rows, const QString& why) const;
  // A new row's library insert: `stored` runs once it has a fileId, told
  // whether the row is shown already (it waited for the program's own
  // library work, shown as waiting meanwhile); after a refusal the row
  // shows as failed.
  void insertRow(const LibraryItemPtr& item, std::function<void(bool shown)> stored, bool alreadyShown = false);
  // A shown row the library refused before it had an id asks it again.
  void insertAgain(const LibraryItemPtr& item);
  // A row the last run finished but could not record is completed now.
  void completeRecorded(const LibraryItemPtr& item);
  // Waits for every file work under way and records its outcome, so that no
  // file is left moved but not recorded.
  void waitForFinishing();
  void reparseItem(const LibraryItemPtr& item);
  void failItem(const LibraryItemPtr& item, int code, const QString& text = QString());
  // A download the engine ended with `code`: the row keeps its task (a start
  // resumes it) and says why.
  void failDownload(const LibraryItemPtr& item, int code);
  void removeStrayWorkFiles(const QVector<LibraryItemPtr>& rows);
  // A load of the library from its start; `again`: the library was loaded
  // before, and only its rows are shown anew.
  void startLoad(bool again);
  // One piece of the library load `run`: the rows after `afterFileId`.
  void loadLibraryAfter(int run, int afterFileId);
  // Takes out of a piece of the load the rows that a clearing not made yet
  // takes from the library.
  void dropCleared(QVector<LibraryItemPtr>& rows) const;
  LibraryItemPtr takePendingRequest(int requestId);
  // Applies a download-format answer to its item; false when the answer
  // holds nothing to download (the row has failed then).
  bool applyDownloadFormat(const LibraryItemPtr& item, const QJsonObject& answer);
  bool storedOrFailed(const LibraryItemPtr& item);
  void unmapTask(const LibraryItemPtr& item);
  void unmapAll(const LibraryItemPtr& item);
  // The one item object of a library row: the one already handed out when
  // there is one, else `fresh`, which is kept from then on.
  LibraryItemPtr adopt(const LibraryItemPtr& fresh);
  // "720p" for a video, "320k" for audio.
  static QString qualityText(int number, int mediaType);
  static void showBytesOnDisk(LibraryItem& item);
  void forget(int fileId);
  // The finished rows are gone from the library.
  void archivedItemsRemoved(const QList<int>& kept);
  // What the user can do about a library that takes no writes now, for
  // that cause.
  static QString remedy(Database::Cause cause);
  // The library cannot be written now: the list is cleared later.
  void tellClearingWaits();
  // New rows wait for another program to let go of the library: said once
  // for the episode (a clearing that waits has said it already).
  void tellRowsWait();
  // The library's writes given up on could not be kept for the next start
  // either: they wait in memory, and the user is told what to do.
  void tellUnsaved();
  // Writes the quit could neither make nor keep: the user is told they are
  // lost, and why.
  void tellLostAtQuit(const Database::Lost& lost);
  // The library refused the clearing: the rows come back.
  void clearingRefused();
  // A row tried again is no longer failed, in memory or in the library.
  void clearFailure(const LibraryItemPtr& item);
  // A removed DASH row whose task is still running: its files go once the
  // engine reports the cancel (or the end) of the task.
  bool removeAfterCancel(int engineId);

  QSharedPointer<Database> db_;
  bool ended_ = false;
  bool libraryLoading_ = false;
  QSharedPointer<VrelayUtil> engine_;
  QMutex mapMutex_;
  QHash<int, LibraryItemPtr> tasks_;
  QHash<int, LibraryItemPtr> pending_;
  QHash<int, LibraryItemPtr> files_;
  // Every row item handed out (pages, menus, the model), so that a row is
  // one object for the whole program, started or not.
  QHash<int, QWeakPointer<LibraryItem>> known_;
  int sweepKnownAt_ = 256;
  // Rows per piece of the library load: a few milliseconds of reading.
  static constexpr int kLibraryFirstPiece = 250;
  static constexpr int kLibraryPiece = 500;
  // How often a load asks whether the writes kept by the last run are made.
  static constexpr int kKeptWritesPollMs = 20;
  int loadRun_ = 0;
  bool loadComplete_ = true;
  bool loadedOnce_ = false;
  bool reloading_ = false;
  QVector<LibraryItemPtr> loadKept_;
  QHash<int, LibraryItemPtr> cancelling_;
  QSet<int> highSpeed_;
  // Rows whose file work is under way (GUI thread only), and those of them
  // deleted meanwhile, whose file goes once the work is done.
  QHash<int, LibraryItemPtr> finishing_;
  QSet<int> removedWhileFinishing_;
  FinishedFileWork fileWork_;
  // Finished rows whose library write is not made yet, and the tickets of
  // those whose write waits for the library.
  QHash<int, LibraryItemPtr> unrecorded_;
  QHash<int, Database::Write> unrecordedTicket_;
  // The wait of this episode for another program was told (by a clearing
  // or by new rows); the library taking a row again ends the episode.
  bool waitTold_ = false;
  // Finished rows the library did not take, to be told of.
  struct Untold {
    LibraryItemPtr item;
    bool kept = false;  // its completion record is on disk
  };
  QVector<Untold> untold_;
  // Finished rows told as recorded by the next start, whose write may still
  // be made in this run.
  QSet<int> keptForNextStart_;
  bool tellScheduled_ = false;
  // New rows waiting for their library id, by the id they have meanwhile
  // (below -1, one each, so that their shown rows are told apart).
  QHash<int, LibraryItemPtr> awaitingRow_;
  // Their inserts' tickets, while they wait for the library.
  QHash<int, Database::Write> awaitingTicket_;
  int lastProvisionalId_ = -1;
  // Finished rows whose record waited for the library when the list was
  // cleared: recorded before the clearing, which then takes them.
  QSet<int> clearedAfterTheirRecord_;
};

Q_DECLARE_METATYPE(PageTypes)
