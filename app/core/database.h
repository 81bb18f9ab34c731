#pragma once
// The library: one SQLite file per user with a row for every download the
// user started and every finished file still in the library, plus a small
// key/value table. Rows are never deleted; removal marks them filestate 2.
// Only the download model calls it, on the GUI thread.
//
// This class holds the connection, its state and its reads. A write never
// waits for the library: writes go through its queue (LibraryWriteQueue),
// which keeps what the library cannot take now, in order, and makes it
// later on the library's worker; what waits longest is kept in the file of
// kept writes beside the library (KeptWrites), made exactly once by this
// run or the next start.
#include <QHash>
#include <QList>
#include <QMutex>
#include <QSharedPointer>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QString>
#include <QVariant>
#include <QVector>
#include <functional>
#include <initializer_list>
#include <optional>
#include <utility>

#include "core/kept_writes.h"
#include "core/library_item.h"
#include "core/library_write.h"
#include "core/library_write_queue.h"

struct sqlite3;

class Database : private LibraryWriteQueue::Library {
 public:
  // The program's library: the first call opens
  // StoragePath::databaseFile(libraryName()) on the default connection. It
  // is held until endInstance() (the program's quit, or the application
  // object's end), never by a static that outlives the application object;
  // nothing after that.
  static QSharedPointer<Database> instance();
  // The program's library quits and is let go.
  static void endInstance();
  // The library's file name without ".vdb"; the same whatever the
  // configuration holds.
  static QString libraryName();

  // Opens (and creates or repairs) the library at path on the default
  // connection; only one Database may exist at a time.
  explicit Database(const QString& path);
  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  // The program ends (the destructor does it when nobody did): the write
  // queue finishes within its bound, and nothing is written after.
  // Returns what could be neither made nor kept for the next start.
  using Lost = LibraryWriteQueue::Lost;
  Lost quit() { return queue_.finish(); }

  // False when the file could not be opened or given its tables: then
  // openProblem() is the message to show, and new downloads must be refused
  // (libraryInsert returns 0). A file that was only locked by another
  // program is opened again by the next read or insert.
  // A library that opened but cannot take new rows (read-only, or its disk
  // is full) is open with a problem, which names the cause.
  bool isOpen() const override { return usable_; }
  QString openProblem() const override { return problem_; }
  // Whether the open problem is that the file, its folder or its disk takes
  // no writes (read-only, or full): a cause the folder around it may share.
  bool openTakesNoWrites() const { return takesNoWrites_; }
  // Why the last write (or insert) failed, in words that name the cause
  // (locked, read-only, disk full); empty once a write has succeeded.
  QString writeProblem() const { return queue_.writeProblem(); }
  // The kind of that cause (held by another program, read-only, full).
  using Cause = LibraryWriteQueue::Cause;
  Cause writeCause() const { return queue_.writeCause(); }

  // What a write came to: 0 written, a ticket (above 0) while it waits for
  // the library, -1 failed for good.
  using Write = LibraryWriteQueue::Write;
  static constexpr Write kWritten = LibraryWriteQueue::kWritten;
  static constexpr Write kFailed = LibraryWriteQueue::kFailed;
  using Outcome = LibraryWrite::Outcome;
  // How a write ended, once it has: made (with the new row's id for an
  // insert), kept to be made later, or refused. Called at once or from a
  // later try.
  using Settled = LibraryWrite::Settled;
  // The most writes kept waiting in memory; when one more comes, those wait
  // in the file beside the library instead.
  static constexpr int kMostPendingWrites = LibraryWriteQueue::kMostPendingWrites;
  // The most writes that file keeps; a write past them is not made.
  static constexpr int kMostJournaledWrites = KeptWrites::kMostWrites;
  // How many writes wait for the library in memory, and in the file.
  int pendingWrites() const { return queue_.pendingWrites(); }
  int journaledWrites() const { return queue_.journaledWrites(); }
  // Tries the waiting writes, in order, on the library's worker; true when
  // none is left.
  bool retryPending() { return queue_.retryPending(); }
  // The writes the last run kept in the file are being made (and the library
  // is not closed to them): a load waits for them, so that it shows nothing
  // they change.
  bool keptWritesUnderWay() const { return queue_.keptWritesUnderWay(); }
  // The waiting writes are tried every intervalMs; after `attempts` tries
  // that all met the library closed, every waiting write goes to the file
  // beside the library and its caller learns that it is kept once the file
  // holds it.
  void setRetryLimit(int attempts, int intervalMs) { queue_.setRetryLimit(attempts, intervalMs); }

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
                    const QString& quality, const QString& meta, const QString& temp_filename, const QString& filepath,
                    const QString& downloadUrl, const QString& sourceUrl, const QString& thumbnail, int media_type);
  // The row of a new download, stored behind the program's own writes and
  // work: `taken` learns how it ended with its fileId (0 unless made; when
  // refused, writeProblem() says why), at once or once that work is done -
  // the answer is a ticket then. A row kept in the file of kept writes may
  // still be made later in the run (`taken` hears of it again). A row that
  // waits behind other writes waits on with them, however long; one that
  // meets the library closed at once (another program's lock, a library
  // that cannot take the row) is refused. A library that could not be
  // written before is tried afresh.
  Write insertLibraryItem(const LibraryItem& item, Settled taken);
  void removeLibraryItems(const QList<int>& ids) { queue_.removeRows(ids); }
  // Marks every finished row removed, except the rows `keep`, in one
  // transaction, in order with the other writes: on a connection of its own
  // on a worker thread, where waiting for another program's lock holds up no
  // window. The writes and new rows asked meanwhile wait behind it. A
  // clearing that meets the library closed calls `waits` (once) and is tried
  // again like any write; `settled` learns how it ended.
  void clearFinishedRows(const QList<int>& keep, Settled settled, std::function<void()> waits);
  // The waiting write of `ticket` is not made after all (a new row deleted
  // before the library took it): gone from memory and from the file of kept
  // writes; one being made is removed again once made. False when it is
  // not waiting (made already).
  bool withdraw(Write ticket) { return queue_.withdraw(ticket); }
  // Whether a clearing is not made yet.
  bool clearingWaits() const { return queue_.clearingWaits(); }
  // The clearings not made yet, oldest first, for a load to ask of each row
  // it reads whether one takes it (LibraryWrite::clearKeeps): a finished
  // row one of them does not keep is as good as gone. Valid until the
  // library's queue changes.
  QVector<const LibraryWrite*> waitingClearings() const { return queue_.waitingClearings(); }
  // Writes given up on could not be kept in the file beside the library
  // (read-only, full): they wait in memory, tried for the rest of the run,
  // and would be lost if the program ended. `report` runs each time that
  // starts; journalProblem() names the cause, empty while the file holds
  // what it should.
  void setUnsavedReport(std::function<void()> report) { queue_.setUnsavedReport(std::move(report)); }
  QString journalProblem() const { return queue_.journalProblem(); }
  // The tickets of the writes given up on that wait in memory for that
  // reason (their callers were not told they are kept).
  QSet<Write> givenUp() const { return queue_.givenUp(); }
  QString path() const override { return path_; }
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

  // LibraryWriteQueue::Library
  bool ready() override;
  bool heldElsewhere() const override { return busy_; }
  void reopenIfRefused() override;
  bool writeNow(const LibraryWrite& pending, QSqlError* error, int* insertId) override;
  std::optional<QString> config(const QString& param, QSqlError* error) override;
  bool isPassing(int sqliteCode) const override;
  QString causeText(int sqliteCode, const QString& detail) const override;
  // The SQLite code that says why a statement failed: for an open or I/O
  // failure, read-only or full when the file system says so.
  int causeOf(int sqliteCode) const override;
  int openCode() const override { return openCode_; }

  // Every value reaches SQLite as a bound parameter, never as SQL text.
  QSqlQuery prepared(const QString& statement, Bindings values);
  // The plain cause of a failed open, read from the file system: a link
  // loop or a folder at the library's name; empty for other causes.
  QString openCause() const;
  static void bind(QSqlQuery& query, Bindings values);
  // Opens the file when needed and gives it its journal mode and tables;
  // sets usable_, busy_ and problem_.
  void setUp();
  // ready(), keeping the open problem as the write problem when it is not.
  bool readyToWrite();
  bool setUpStep(const QString& statement);
  bool useWriteAheadLog();
  bool createTables();
  bool hasConfig(const QString& param);
  bool run(QSqlQuery& query);
  // A start-up problem of a library that opened: read-only, or no room.
  QString writeRisk();
  // The rows of the library SELECT `statement`, with `values` bound to its
  // parameters in order.
  QVector<LibraryItemPtr> selectItems(const QString& statement, const QVector<int>& values, bool* complete = nullptr);
  // The driver's SQLite connection, for the reads Qt's driver makes slow.
  sqlite3* connection() const;

  QSqlDatabase db_;
  // The writes every download makes, prepared once and kept.
  QHash<QString, QSqlQuery> kept_;
  QMutex mutex_;
  QString path_;
  bool usable_ = false;
  bool busy_ = false;
  bool takesNoWrites_ = false;
  QSqlError setUpError_;
  QString problem_;
  // The SQLite code of what problem_ names (SqliteCause::at); 0 for none.
  int openCode_ = 0;
  // After path_, which it reads when made.
  LibraryWriteQueue queue_;
};
