#pragma once
// The library: one SQLite file per user with a row for every download the
// user started and every finished file still in the library, plus a small
// key/value table. Rows are never deleted; removal marks them filestate 2.
// Only the download model calls it, on the GUI thread.
//
// A write never waits for the library: one that finds it held by another
// program (a backup, an SQLite browser) or unable to take data (full,
// read-only) is kept, in order, and tried again from a timer; the writes
// after it wait behind it, so that none overtakes an earlier one. Memory
// keeps a bounded number of them; past the bound, and when the tries are
// over, they go to a file beside the library (WriteJournal), still in
// order, and are made from there once the library can be written: by this
// run, or by the next start. Their callers learn how each ended (Settled),
// on the window's thread; that a write is kept, only once the file holds
// it. When the file cannot be written they wait in memory for the rest of
// the run, and setUnsavedReport's report says so once.
//
// Waiting writes (and the file at start) are made on the library's worker,
// on a connection of its own, many in one transaction. Each carries a
// number that only grows, and the transaction that makes writes records in
// the library the number of the last one: a write of the file at or below
// it is never made again, whatever became of the file (a kill before it was
// rewritten, a folder that cannot be written).
#include <QHash>
#include <QSet>
#include <QList>
#include <QMutex>
#include <QThreadPool>
#include <QSharedPointer>
#include <QSqlDatabase>
#include <QSqlError>
#include <QString>
#include <QTimer>
#include <QVariant>
#include <QVector>
#include <QSqlQuery>
#include <atomic>
#include <functional>
#include <initializer_list>
#include <memory>
#include <utility>

#include "core/library_item.h"
#include "core/library_write.h"
#include "core/write_journal.h"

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
  using Outcome = LibraryWrite::Outcome;
  // How a write ended, once it has: made (with the new row's id for an
  // insert), kept to be made later, or refused. Called at once or from a
  // later try.
  using Settled = LibraryWrite::Settled;
  // The most writes kept waiting in memory; when one more comes, those wait
  // in the file beside the library instead.
  static constexpr int kMostPendingWrites = 1000;
  // The most writes that file keeps; a write past them is not made.
  static constexpr int kMostJournaledWrites = 10 * kMostPendingWrites;
  // How many writes wait for the library in memory, and in the file.
  int pendingWrites() const { return pending_.size(); }
  int journaledWrites() const;
  // Tries the waiting writes, in order, on the library's worker; true when
  // none is left.
  bool retryPending();
  // The writes the last run kept in the file are being made (and the library
  // is not closed to them): a load waits for them, so that it shows nothing
  // they change.
  bool keptWritesUnderWay() const;
  // The waiting writes are tried every intervalMs; after `attempts` tries
  // that all met the library closed, every waiting write goes to the file
  // beside the library and its caller learns that it is kept once the file
  // holds it.
  void setRetryLimit(int attempts, int intervalMs);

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
  // work: `taken` learns how it ended with its fileId (0 unless made; when
  // refused, writeProblem() says why), at once or once that work is done -
  // the answer is a ticket then. A row kept in the file of kept writes may
  // still be made later in the run (`taken` hears of it again). A row that
  // waits behind other writes waits on with them, however long; one that
  // meets the library closed at once (another program's lock, a library
  // that cannot take the row) is refused. A library that could not be
  // written before is tried afresh.
  Write insertLibraryItem(const LibraryItem& item, Settled taken);
  void removeLibraryItems(const QList<int>& ids);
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
  bool withdraw(Write ticket);
  // Whether a clearing is not made yet.
  bool clearingWaits() const;
  // The clearings not made yet, oldest first, for a load to ask of each row
  // it reads whether one takes it (LibraryWrite::clearKeeps): a finished
  // row one of them does not keep is as good as gone. Valid until the
  // library's queue changes.
  QVector<const LibraryWrite*> waitingClearings() const;
  // Writes given up on could not be kept in the file beside the library
  // (read-only, full): they wait in memory, tried for the rest of the run,
  // and would be lost if the program ended. `report` runs each time that
  // starts; journalProblem() names the cause, empty while the file holds
  // what it should.
  void setUnsavedReport(std::function<void()> report) { unsavedReport_ = std::move(report); }
  QString journalProblem() const { return journalProblem_; }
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
  // A run of waiting writes on the worker - one transaction on a
  // connection of its own - and what it came to.
  struct WriteRun {
    QString path;
    QVector<LibraryWrite> writes;
    int waitMs = 0;
    const std::atomic<bool>* stop = nullptr;
    bool told = false;  // the worker said in the log that it waits
    // Filled by the worker: 0 when the transaction was made, else SQLite's
    // code (nothing of it was made then).
    int code = 0;
    QString detail;
    // The highest number of the writes it made or refused.
    qint64 made = 0;
    struct Result {
      Outcome outcome = Outcome::Refused;
      int insertId = 0;
      // Refused: why it may not be made on its row, or the code the
      // library refused it with for good.
      QString why;
      int code = 0;
      QString detail;
    };
    QVector<Result> results;
  };

  // Every value reaches SQLite as a bound parameter, never as SQL text.
  QSqlQuery prepared(const QString& statement, Bindings values);
  // A write, now or (when the library cannot take it now) later.
  Write write(LibraryWrite pending);
  // One write, without waiting; the failure in *error, the new row's id in
  // *insertId.
  bool runWrite(const LibraryWrite& pending, QSqlError* error, int* insertId = nullptr);
  // Keeps a write for a later try.
  Write keep(LibraryWrite pending);
  // Writes are waiting (or being made): a new one waits behind them.
  bool waiting() const;
  // What keeps writes waiting is the program's own work: a run of writes
  // the library is not closed to, the file's writes, or a clearing.
  bool waitsForOwnWork() const;
  // The write to make next: the oldest kept in the file, else the oldest in
  // memory.
  LibraryWrite* next();
  // Gives a write its number when the library's record of them is known.
  void number(LibraryWrite& pending);
  // Moves the writes waiting in memory that may outlive the run to the
  // writes kept in the file beside the library (as many as it keeps);
  // returns the others, out of the queue.
  QList<LibraryWrite> moveToJournal();
  // The writes waiting in memory move to the file beside the library.
  void spill();
  // Every waiting write goes to that file: the library stayed closed to it.
  void giveUp();
  // Writes the file anew when the writes it keeps changed.
  void saveJournal();
  // A replacement of the file ended (errno, 0 when it landed): the writes
  // given up on are told kept, or wait in memory when it failed.
  void journalSaved(int error);
  // The cause of a failed replacement of the file, as one sentence.
  QString journalCause(int error) const;
  // The plain cause of a failed open, read from the file system: a link
  // loop or a folder at the library's name; empty for other causes.
  QString openCause() const;
  // Reads the file the last run left (at start), on the worker.
  void readJournal();
  static QList<LibraryWrite> readKept(const WriteJournal& file, const QString& path);
  void journalReadEnded(std::shared_ptr<QList<LibraryWrite>> read);
  // The file's work asked so far is done.
  void journalIdle();
  // Reads the number of the last kept write the library made; false when
  // the library cannot be read now.
  bool knowMade();
  // Drops the file's writes the library has made already.
  void dropMade();
  // Gives the file's writes that have none (an older version's file) their
  // numbers, in the file first; true when they may be made now.
  bool numberJournal();
  // The file with those numbers has been written, or could not be.
  bool numbersLanded();
  // A try met the library closed: the timer tries again, or the writes are
  // given up.
  void triedInVain();
  // Makes the next writes in one run: on the worker, or here and now (the
  // program ends); false when the run was not made.
  bool startRun(bool now);
  void runEnded(std::shared_ptr<WriteRun> run);
  // The statements waiting behind a run the library was closed to are
  // refused.
  void refuseWaitingStatements();
  // The writes of a run that was not made wait again, first in the queue.
  void putBack(QList<LibraryWrite>& flown, bool fromJournal);
  // A run on a connection of its own, for the worker thread.
  static void makeWrites(WriteRun& run);
  // Why a write read back from the file may not be made on its row (empty
  // when it may).
  static QString refusal(const LibraryWrite& read, const LibraryItemPtr& row);
  // The same for a new row, which has none yet.
  // Why a row's working names (';' between them) are not ours; empty when
  // they are.
  static QString tempNamesRefusal(const QString& tempNames);
  static QString insertRefusal(const LibraryWrite& read);
  static void settle(LibraryWrite& pending, Outcome outcome, int insertId = 0);
  // The insert of a new row, now; its fileId, or 0.
  int insertNow(const LibraryWrite& pending);
  // A library that could not be opened, or was opened read-only (its
  // folder or disk could not be written then), is opened afresh.
  void reopenIfRefused();
  // Failures that end on their own (another program's lock, a full disk).
  bool isPassing(const QSqlError& error) const;
  bool isPassing(int sqliteCode) const;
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
  static QVector<LibraryItemPtr> rowsOf(sqlite3* connection, const QString& statement, const QVector<int>& values,
                                        bool* complete = nullptr);
  // The driver's SQLite connection, for the reads Qt's driver makes slow.
  sqlite3* connection() const;

  QSqlDatabase db_;
  // The writes every download makes, prepared once and kept.
  QHash<QString, QSqlQuery> kept_;
  // Waiting writes, oldest first: a run under way, those in the file beside
  // the library, then those in memory.
  QList<LibraryWrite> flight_;
  QList<LibraryWrite> journal_;
  QList<LibraryWrite> pending_;
  bool journalChanged_ = false;
  // Replacements of the file asked and reported, and the first that held
  // the writes last given up on.
  int savesAsked_ = 0;
  int savesReported_ = 0;
  int givenUpAt_ = 0;
  // The last replacement of the file that has ended failed: the file still
  // holds what it held before.
  bool lastSaveFailed_ = false;
  QString journalProblem_;
  std::function<void()> unsavedReport_;
  Write lastTicket_ = 0;
  QTimer retryTimer_;
  int retryAttempts_;
  // Tries since the first waiting write last met the library closed.
  int failedTries_ = 0;
  std::shared_ptr<WriteRun> run_;
  // What the file the last run left holds, once read; set while it is
  // being read.
  std::shared_ptr<QList<LibraryWrite>> journalRead_;
  bool journalLoading() const { return journalRead_ != nullptr; }
  // The run under way came from the file (else from memory).
  bool runFromJournal_ = false;
  // The library's record of the kept writes: the number of the last one it
  // made, once read; the next number to give.
  bool madeKnown_ = false;
  qint64 made_ = 0;
  qint64 nextNumber_ = 1;
  // The file's writes that were numbered and wait for the file to hold
  // their numbers.
  QSet<qint64> unlanded_;
  // A worker's run said in the log that it waits for another program.
  bool lockWaitTold_ = false;
  std::atomic<bool> stopping_{false};
  // Never set: the last run at exit is not stopped.
  std::atomic<bool> lastRunStops_{false};
  QThreadPool writeWork_;
  QMutex mutex_;
  QString path_;
  bool usable_ = false;
  bool busy_ = false;
  bool takesNoWrites_ = false;
  QSqlError setUpError_;
  QString problem_;
  QString writeProblem_;
  // Declared last, so gone first: its worker ends before the queue it
  // reports to.
  WriteJournal journalFile_;
};
