#pragma once
// The library: one SQLite file per user with a row for every download the
// user started and every finished file still in the library, plus a small
// key/value table. Rows are never deleted; removal marks them filestate 2.
// Only the download model calls it, on the GUI thread.
//
// A write never waits for the library: one that finds it held by another
// program (a backup, an SQLite browser) or unable to take data (full,
// read-only) is kept, in order, and tried again from a timer; the writes
// after it wait behind it, so that none overtakes an earlier one. The queue
// and its retries are bounded: past them a write is given up, and its
// caller learns that it was not made (Settled).
#include <QHash>
#include <QList>
#include <QMutex>
#include <QSharedPointer>
#include <QSqlDatabase>
#include <QSqlError>
#include <QString>
#include <QTimer>
#include <QVariant>
#include <QVector>
#include <QSqlQuery>
#include <functional>
#include <initializer_list>
#include <utility>

#include "core/library_item.h"

struct sqlite3;

class Database {
 public:
  // The first call opens StoragePath::databaseFile(libraryName()) on the
  // default connection.
  static QSharedPointer<Database> instance();
  // The library's file name without ".vdb"; the same whatever the
  // configuration holds.
  static QString libraryName();

  // Opens (and creates or repairs) the library at path on the default
  // connection; only one Database may exist at a time.
  explicit Database(const QString& path);
  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  // False when the file could not be opened or given its tables: then
  // openProblem() is the message to show, and new downloads must be refused
  // (libraryInsert returns 0). A file that was only locked by another
  // program is opened again by the next read or insert.
  // A library that opened but cannot take new rows (read-only, or its disk
  // is full) is open with a problem, which names the cause.
  bool isOpen() const { return usable_; }
  QString openProblem() const { return problem_; }
  // Whether the open problem is that the file, its folder or its disk takes
  // no writes (read-only, or full): a cause the folder around it may share.
  bool openTakesNoWrites() const { return takesNoWrites_; }
  // Why the last write (or insert) failed, in words that name the cause
  // (locked, read-only, disk full); empty once a write has succeeded.
  QString writeProblem() const { return writeProblem_; }

  // What a write came to: 0 written, a ticket (above 0) while it waits for
  // the library, -1 failed for good.
  using Write = qint64;
  static constexpr Write kWritten = 0;
  static constexpr Write kFailed = -1;
  // How a write ended, once it has: made (with the new row's id for an
  // insert), or not made and given up. Called at once or from a later try.
  using Settled = std::function<void(bool written, int insertId)>;
  // The most writes kept waiting; a write past them is refused at once.
  static constexpr int kMostPendingWrites = 1000;
  // How many writes wait for the library.
  int pendingWrites() const { return pending_.size(); }
  // Tries the waiting writes now, in order; true when none is left.
  bool retryPending();
  // The waiting writes are tried every intervalMs; after `attempts` tries
  // that all met the library closed, every waiting write is given up.
  void setRetryLimit(int attempts, int intervalMs);

  // The program's own work on a connection of its own (clearing the list,
  // on a worker) holds the library's write lock while it runs: the writes
  // and new rows asked meanwhile are not tried against that lock, which is
  // no other program's; they wait behind the work and are made, in order,
  // once it has ended.
  void ownWorkBegins();
  void ownWorkEnded();

  void exec(const QString& statement);
  // `complete` is set false when the library could not be read (locked,
  // damaged): the list is then not the library and must not be taken for it.
  QVector<LibraryItemPtr> selectLibraryItems(bool* complete = nullptr);
  // At most `limit` rows after `afterFileId`, in fileId order: the library
  // read in pieces, so that a large one never holds the window for long.
  QVector<LibraryItemPtr> selectLibraryItems(int afterFileId, int limit, bool* complete = nullptr);
  LibraryItemPtr selectLibraryItem(int fileId);
  // The new fileId, or 0 when nothing was stored.
  int libraryInsert(const QString& title, qint64 filesize, const QString& format, const QString& duration,
                    const QString& quality, const QString& meta, const QString& temp_filename,
                    const QString& filepath, const QString& downloadUrl, const QString& sourceUrl,
                    const QString& thumbnail, int media_type);
  // The row of a new download, stored behind the program's own writes and
  // work: `taken` gets its fileId (0 when the library refused it; then
  // writeProblem() says why), at once or once that work is done. Only
  // another program's lock, or a library that cannot take the row, refuses
  // it; a library that could not be written before is tried afresh.
  void insertLibraryItem(const LibraryItem& item, std::function<void(int fileId)> taken);
  void removeLibraryItems(const QList<int>& ids);
  // Marks every finished row removed, except the rows `keep`, in one
  // transaction on a connection of its own to the library at `path`: for a
  // worker thread, where waiting for another program's lock holds up no
  // window; it says once in the log that it waits. Empty, or why nothing
  // was removed.
  static QString removeFinishedRows(const QString& path, const QList<int>& keep);
  QString path() const { return path_; }
  void removeLibraryItem(int fileId);
  void updateDownloadInfo(int fileId, int media_type, const QString& meta, const QString& duration,
                          const QString& quality, const QString& downloadUrl, const QString& temp_filename);
  Write updateFileInfoAndPath(int fileId, qint64 filesize, int media_type, const QString& duration,
                              const QString& filepath, Settled settled = Settled());
  void updateFileInfo(int fileId, qint64 filesize, int media_type, const QString& duration);
  // The code a download failed with, kept across restarts; 0 when it has not
  // failed (or is being tried again).
  void updateErrorCode(int fileId, int code);
  void setConfig(const QString& param, const QString& value);

 private:
  using Bindings = std::initializer_list<std::pair<const char*, QVariant>>;
  struct PendingWrite {
    QString statement;
    QVector<QPair<QString, QVariant>> named;
    QVariantList positional;
    Settled settled;
  };

  // Every value reaches SQLite as a bound parameter, never as SQL text.
  QSqlQuery prepared(const QString& statement, Bindings values);
  // A write, now or (when the library cannot take it now) later.
  Write write(const QString& statement, Bindings values, Settled settled = Settled());
  Write write(PendingWrite pending);
  // One write, without waiting; the failure in *error, the new row's id in
  // *insertId.
  bool runWrite(const PendingWrite& pending, QSqlError* error, int* insertId = nullptr);
  // Keeps a write for a later try, when the queue has room.
  Write keep(PendingWrite pending);
  static void settle(const PendingWrite& pending, bool written, int insertId = 0);
  // Every waiting write is not made: the library stayed closed to it.
  void giveUp();
  // The INSERT of a new row with its values.
  static PendingWrite insertWrite(const QString& title, qint64 filesize, const QString& format,
                                  const QString& duration, const QString& quality, const QString& meta,
                                  const QString& temp_filename, const QString& filepath, const QString& downloadUrl,
                                  const QString& sourceUrl, const QString& thumbnail, int media_type);
  // The insert of a new row, now; its fileId, or 0.
  int insertNow(const PendingWrite& pending);
  // A library that could not be opened, or was opened read-only (its
  // folder or disk could not be written then), is opened afresh.
  void reopenIfRefused();
  // Failures that end on their own (another program's lock, a full disk).
  bool isPassing(const QSqlError& error) const;
  static void bind(QSqlQuery& query, Bindings values);
  // Opens the file when needed and gives it its journal mode and tables;
  // sets usable_, busy_ and problem_.
  void setUp();
  bool ready();
  // ready(), keeping the open problem as the write problem when it is not.
  bool readyToWrite();
  bool setUpStep(const QString& statement);
  bool useWriteAheadLog();
  bool createTables();
  bool hasConfig(const QString& param);
  bool run(QSqlQuery& query);
  // Keeps the cause of a failed write for writeProblem.
  void noteWriteFailure(const QSqlError& error);
  // The SQLite code that says why a statement failed: for an open or I/O
  // failure, read-only or full when the file system says so.
  int causeOf(int sqliteCode) const;
  // The cause of an SQLite failure as one sentence, for the messages.
  QString causeText(int sqliteCode, const QString& detail) const;
  // A start-up problem of a library that opened: read-only, or no room.
  QString writeRisk();
  // The rows of the library SELECT `statement`, with `values` bound to its
  // parameters in order.
  QVector<LibraryItemPtr> selectItems(const QString& statement, const QVector<int>& values,
                                      bool* complete = nullptr);
  // The driver's SQLite connection, for the reads Qt's driver makes slow.
  sqlite3* connection() const;

  QSqlDatabase db_;
  // The writes every download makes, prepared once and kept.
  QHash<QString, QSqlQuery> kept_;
  QList<PendingWrite> pending_;
  Write lastTicket_ = 0;
  QTimer retryTimer_;
  int retryAttempts_;
  // Tries since the first waiting write last met the library closed.
  int failedTries_ = 0;
  int ownWork_ = 0;
  // Writes refused since the queue was last empty because it was full.
  int refusedForRoom_ = 0;
  QMutex mutex_;
  QString path_;
  bool usable_ = false;
  bool busy_ = false;
  bool takesNoWrites_ = false;
  QSqlError setUpError_;
  QString problem_;
  QString writeProblem_;
};
