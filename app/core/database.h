#pragma once
// The library: one SQLite file per user with a row for every download the
// user started and every finished file still in the library, plus a small
// key/value table. Rows are never deleted; removal marks them filestate 2.
// Only the download model calls it, on the GUI thread.
//
// A write never waits for the library: one that finds it held by another
// program (a backup, an SQLite browser) or unable to take data (full,
// read-only) is kept, in order, and tried again from a timer; the writes
// after it wait behind it, so that none overtakes an earlier one.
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
#include <initializer_list>
#include <optional>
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
  // Why the last write (or insert) failed, in words that name the cause
  // (locked, read-only, disk full); empty once a write has succeeded.
  QString writeProblem() const { return writeProblem_; }

  // What a write came to: 0 written, a ticket (above 0) while it waits for
  // the library (isPending), -1 failed for good.
  using Write = qint64;
  static constexpr Write kWritten = 0;
  static constexpr Write kFailed = -1;
  bool isPending(Write ticket) const;
  // Tries the waiting writes now, in order; true when none is left.
  bool retryPending();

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
  void removeLibraryItems(const QList<int>& ids);
  // Marks every finished row removed, except the rows `keep`, in one
  // transaction on a connection of its own to the library at `path`: for a
  // worker thread, where waiting for another program's lock holds up no
  // window. Empty, or why nothing was removed.
  static QString removeFinishedRows(const QString& path, const QList<int>& keep);
  QString path() const { return path_; }
  void removeLibraryItem(int fileId);
  void updateDownloadInfo(int fileId, int media_type, const QString& meta, const QString& duration,
                          const QString& quality, const QString& downloadUrl, const QString& temp_filename);
  Write updateFileInfoAndPath(int fileId, qint64 filesize, int media_type, const QString& duration,
                              const QString& filepath);
  void updateFileInfo(int fileId, qint64 filesize, int media_type, const QString& duration);
  // The code a download failed with, kept across restarts; 0 when it has not
  // failed (or is being tried again).
  void updateErrorCode(int fileId, int code);
  void setConfig(const QString& param, const QString& value);

 private:
  using Bindings = std::initializer_list<std::pair<const char*, QVariant>>;
  struct PendingWrite {
    Write ticket = 0;
    QString statement;
    QVector<QPair<QString, QVariant>> named;
    QVariantList positional;
  };

  // Every value reaches SQLite as a bound parameter, never as SQL text.
  QSqlQuery prepared(const QString& statement, Bindings values);
  // A write, now or (when the library cannot take it now) later.
  Write write(const QString& statement, Bindings values);
  Write write(PendingWrite pending);
  // One write, without waiting; the failure in *error.
  bool runWrite(const PendingWrite& pending, QSqlError* error);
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
  std::optional<QSqlQuery> insertQuery_;
  // The writes every download makes, prepared once and kept.
  QHash<QString, QSqlQuery> kept_;
  QList<PendingWrite> pending_;
  Write lastTicket_ = 0;
  QTimer retryTimer_;
  QMutex mutex_;
  QString path_;
  bool usable_ = false;
  bool busy_ = false;
  QSqlError setUpError_;
  QString problem_;
  QString writeProblem_;
};
