#pragma once
// The library's waiting writes. A write never waits for the library: one
// that finds it held by another program (a backup, an SQLite browser) or
// unable to take data (full, read-only) is kept, in order, and tried again
// from a timer; the writes after it wait behind it, so that none overtakes
// an earlier one. Memory keeps a bounded number of them; past the bound,
// and when the tries are over, they go to the file of kept writes
// (KeptWrites), still in order, and are made from there once the library
// can be written: by this run, or by the next start. Their callers learn
// how each ended (Settled), on the window's thread; that a write is kept,
// only once the file holds it. When the file cannot be written they wait in
// memory for the rest of the run, and setUnsavedReport's report says so
// once.
//
// Waiting writes (and the file at start) are made on the library's worker,
// on a connection of its own, many in one transaction (LibraryWriteRun).
// The library itself - its connection, its state and its messages - is the
// Library this queue writes to. Window's thread only.
#include <QDeadlineTimer>
#include <QList>
#include <QSet>
#include <QSqlError>
#include <QString>
#include <QThreadPool>
#include <QTimer>
#include <QVector>
#include <atomic>
#include <functional>
#include <memory>
#include <optional>

#include "core/kept_writes.h"
#include "core/library_write.h"
#include "core/library_write_run.h"

class LibraryWriteQueue : private KeptWrites::Listener {
 public:
  // What the queue asks of the library it writes to.
  class Library {
   public:
    // The library's file, which a run opens on a connection of its own.
    virtual QString path() const = 0;
    // The library is open and takes statements (a lock of another program
    // is tried again first).
    virtual bool ready() = 0;
    virtual bool isOpen() const = 0;
    // It is not open because another program holds it: that ends on its own.
    virtual bool heldElsewhere() const = 0;
    virtual QString openProblem() const = 0;
    // A library that could not be opened, or was opened read-only (its
    // folder or disk could not be written then), is opened afresh.
    virtual void reopenIfRefused() = 0;
    // One write on the library's connection, now, without waiting; the
    // failure in *error, the new row's id in *insertId.
    virtual bool writeNow(const LibraryWrite& write, QSqlError* error, int* insertId) = 0;
    // The value of a config parameter (empty when there is none); nothing
    // when the library cannot be read now, with SQLite's word in *error
    // when it said one.
    virtual std::optional<QString> config(const QString& param, QSqlError* error) = 0;
    // Failures that end on their own (another program's lock, a full disk).
    virtual bool isPassing(int sqliteCode) const = 0;
    // The cause of an SQLite failure as one sentence, for the messages.
    virtual QString causeText(int sqliteCode, const QString& detail) const = 0;
    // The SQLite code that says why a statement failed (SqliteCause::at).
    virtual int causeOf(int sqliteCode) const = 0;
    // The same for what openProblem() names; 0 when there is none.
    virtual int openCode() const = 0;

   protected:
    ~Library() = default;
  };

  // What a write came to: 0 written, a ticket (above 0) while it waits for
  // the library, -1 failed for good.
  using Write = qint64;
  static constexpr Write kWritten = 0;
  static constexpr Write kFailed = -1;
  using Outcome = LibraryWrite::Outcome;
  using Settled = LibraryWrite::Settled;
  // The most writes kept waiting in memory; when one more comes, those wait
  // in the file of kept writes instead.
  static constexpr int kMostPendingWrites = 1000;

  explicit LibraryWriteQueue(Library& library);
  // finish() must have run.
  ~LibraryWriteQueue();
  LibraryWriteQueue(const LibraryWriteQueue&) = delete;
  LibraryWriteQueue& operator=(const LibraryWriteQueue&) = delete;

  // Reads the file of kept writes the last run left (at start), on the
  // worker: the window does not wait for it; it is made first.
  void start();
  // What the quit could neither make nor keep for the next start: it is
  // lost, and the user must hear of it.
  struct Lost {
    int clearings = 0;
    int inserts = 0;
    int others = 0;
    // Why the library did not take them, and why the file did not.
    QString libraryProblem;
    QString fileProblem;
    bool any() const { return clearings + inserts + others > 0; }
    void count(const LibraryWrite& write);
  };
  // The program ends (once; nothing is made after it), within a bound: a
  // run under way stops (its transaction goes back) and waits with the
  // rest, so that a clearing of many rows or the replay of a large file is
  // left for the next start; when no run was cut short, a last try is made
  // here and now, without waiting for another program; what the library
  // still refuses is kept in the file for the next start, and what the
  // file cannot take either is lost.
  Lost finish();

  // A write, now or (when the library cannot take it now) later.
  Write write(LibraryWrite pending);
  // The row of a new download (see Database::insertLibraryItem).
  Write insert(LibraryWrite pending);
  // A new row now, on the library's connection; its fileId, or 0.
  int insertNow(const LibraryWrite& pending);
  // Marks the rows removed, in writes of at most LibraryWrite::kMostIdsPerWrite.
  void removeRows(const QList<int>& ids);
  bool withdraw(Write ticket);

  int pendingWrites() const { return pending_.size(); }
  int journaledWrites() const;
  bool retryPending();
  bool keptWritesUnderWay() const;
  void setRetryLimit(int attempts, int intervalMs);
  bool clearingWaits() const;
  QVector<const LibraryWrite*> waitingClearings() const;
  void setUnsavedReport(std::function<void()> report) { unsavedReport_ = std::move(report); }
  QString journalProblem() const { return keptWrites_.problem(); }
  // Why the last write failed, in words that name the cause; empty once a
  // write has succeeded.
  QString writeProblem() const { return writeProblem_; }
  // The kind of that cause, for what the user can do about it.
  enum class Cause { None, Held, ReadOnly, Full, Other };
  Cause writeCause() const { return writeCause_; }
  // The library's open problem is the write problem.
  void noteOpenProblem();
  void clearWriteProblem();
  void noteWriteFailure(const QSqlError& error);
  // The tickets of the writes given up on that wait in memory, the file of
  // kept writes being unable to hold them.
  QSet<Write> givenUp() const;

 private:
  // KeptWrites::Listener
  QList<LibraryWrite>& writesInRun() override { return flight_; }
  bool runFromFile() const override { return run_ && runFromJournal_; }
  void keptWritesRead() override;
  void keptWritesIdle(bool numbersLanded) override;
  void keptWritesUnsaved(bool first) override;
  void keptWritesMended() override;

  // A write asked once the queue has finished.
  Write refuseAfterTheEnd(LibraryWrite& pending);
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
  // Reads the number of the last kept write the library made; false when
  // the library cannot be read now.
  bool knowMade();
  // Moves the writes waiting in memory that may outlive the run to the
  // writes kept in the file (as many as it keeps); returns the others, out
  // of the queue.
  QList<LibraryWrite> moveToJournal();
  // The writes waiting in memory move to the file of kept writes.
  void spill();
  // Every waiting write goes to that file: the library stayed closed to it.
  // Those the file never keeps are refused (and counted in *lost).
  void giveUp(Lost* lost = nullptr);
  // A try met the library closed: the timer tries again, or the writes are
  // given up.
  void triedInVain();
  // Starts the timer when it is not running and nothing else tries.
  void tryLater();
  // Makes the next writes in one run: on the worker, or here and now (the
  // program ends, until `deadline`); false when the run was not made.
  bool startRun(bool now, QDeadlineTimer deadline = QDeadlineTimer(QDeadlineTimer::Forever));
  void runEnded(std::shared_ptr<LibraryWriteRun> run);
  // The statements waiting behind a run the library was closed to are
  // refused.
  void refuseWaitingStatements();
  // The writes of a run that was not made wait again, first in the queue.
  void putBack(QList<LibraryWrite>& flown, bool fromJournal);
  static void settle(LibraryWrite& pending, Outcome outcome, int insertId = 0);
  // A failure with that SQLite code (and the driver's words) is the write
  // problem.
  void noteFailure(int sqliteCode, const QString& detail);

  Library& library_;
  QString writeProblem_;
  Cause writeCause_ = Cause::None;
  // Waiting writes, oldest first: a run under way, those in the file of
  // kept writes (keptWrites_), then those in memory.
  QList<LibraryWrite> flight_;
  QList<LibraryWrite> pending_;
  std::function<void()> unsavedReport_;
  Write lastTicket_ = 0;
  QTimer retryTimer_;
  int retryAttempts_;
  // Tries since the first waiting write last met the library closed.
  int failedTries_ = 0;
  std::shared_ptr<LibraryWriteRun> run_;
  // The run under way came from the file (else from memory).
  bool runFromJournal_ = false;
  // A worker's run said in the log that it waits for another program.
  bool lockWaitTold_ = false;
  std::atomic<bool> stopping_{false};
  // finish() has run: nothing more is made.
  bool ended_ = false;
  // Never set: the last try at exit stops only at its deadline.
  std::atomic<bool> lastRunStops_{false};
  QThreadPool writeWork_;
  // Declared last, so gone first: its worker ends before the queue it
  // reports to.
  KeptWrites keptWrites_;
};
