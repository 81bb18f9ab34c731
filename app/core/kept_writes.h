#pragma once
// The library's kept writes: the writes that wait in the file beside the
// library (WriteJournal) rather than in memory, oldest first, and the rule
// that makes each of them exactly once. Each kept write carries a number
// that only grows; the transaction that makes writes records in the library
// the number of the last one (recordMade), and a write of the file at or
// below it is never made again, whatever became of the file (a kill before
// it was rewritten, a folder that cannot be written). A file of an older
// version, without numbers, gets them in the file before any of it is made.
//
// A write given up on is told kept to its caller only once a replacement of
// the file that holds it has landed; when the file cannot be written, the
// listener hears so. Window's thread only, but for the static parts a run
// uses on the library's worker.
#include <QList>
#include <QObject>
#include <QSet>
#include <QSqlDatabase>
#include <QSqlError>
#include <QString>
#include <QThreadPool>
#include <memory>

#include "core/library_write.h"
#include "core/write_journal.h"

class KeptWrites {
 public:
  // The one who makes the kept writes (the write queue): told what becomes
  // of the file, asked what of it a run is making.
  class Listener {
   public:
    // The writes of the run under way (none when there is none); while
    // runFromFile(), they are still in the file until the run ends.
    virtual QList<LibraryWrite>& writesInRun() = 0;
    virtual bool runFromFile() const = 0;
    // The file the last run left has been read: its writes wait first.
    virtual void keptWritesRead() = 0;
    // The file's work asked so far is done; `numbersLanded`: writes waited
    // for the file to hold their numbers.
    virtual void keptWritesIdle(bool numbersLanded) = 0;
    // The file could not take the writes given up on: they wait in memory.
    // `first` when the file could be written before.
    virtual void keptWritesUnsaved(bool first) = 0;
    // The file takes writes again after it could not.
    virtual void keptWritesMended() = 0;

   protected:
    ~Listener() = default;
  };

  // The most writes the file keeps; a write past them is not made.
  static constexpr int kMostWrites = 10000;

  KeptWrites(const QString& libraryPath, Listener& listener);
  KeptWrites(const KeptWrites&) = delete;
  KeptWrites& operator=(const KeptWrites&) = delete;

  QString path() const { return file_.path(); }
  // Reads the file the last run left (at start) on `worker`, ahead of the
  // runs it makes; the listener hears when it is read.
  void readFile(QThreadPool& worker);
  // The file is being read: nothing is made nor saved before it is.
  bool reading() const { return read_ != nullptr; }
  // The worker that read the file has ended (the program ends): what it
  // read is taken now.
  void takeWhatWasRead();

  // The writes the file keeps (or will keep once saved), oldest first,
  // after those of a run under way from the file. A change to them is
  // saved by save() once changed() is called.
  QList<LibraryWrite>& writes() { return writes_; }
  const QList<LibraryWrite>& writes() const { return writes_; }
  void changed() { changed_ = true; }
  // Writes the file anew when the writes it keeps changed.
  void save();
  // The same, for writes just given up on: their callers are told kept once
  // a save that holds them lands.
  void saveGivenUp();
  // Why the file cannot be written, as one sentence; empty while it holds
  // what it should.
  QString problem() const { return problem_; }
  // The program ends: the file work under way is waited for, and every
  // later save is made before it returns.
  void endWorker() { file_.endWorker(); }

  // The numbers. The library's record is read by the caller.
  bool madeKnown() const { return madeKnown_; }
  // `record`: the number of the last kept write the library made, as it
  // records it (empty when it has none); the file's writes at or below it
  // are dropped. A record the program could not have written is not
  // trusted: nothing of the file is taken as made. `memory`: writes waiting
  // elsewhere, which may carry numbers already.
  void learnMade(const QString& record, const QList<LibraryWrite>& memory);
  // A run made (or refused for good) the writes up to `number`.
  void madeUpTo(qint64 number);
  // Gives a write its number, when the library's record of them is known.
  void numberIfKnown(LibraryWrite& write);
  // Gives a write that has none its number, now: numbered in the queue's
  // order, so that the library's record of the last one made covers exactly
  // those before it.
  void number(LibraryWrite& write);
  // Gives the file's writes that have none (an older version's file) their
  // numbers, in the file first; true when they may be made now.
  bool numberAll();
  // The file with those numbers has been written, or could not be.
  bool numbersLanded();
  // The config parameter that holds the number of the last kept write the
  // library has made.
  static const QString& madeParam();
  // Records `number` as made, on `db` inside the transaction that made the
  // writes (a run on the library's worker); false with *error when it fails.
  static bool recordMade(QSqlDatabase& db, qint64 number, QSqlError* error);

 private:
  static QList<LibraryWrite> readKept(const WriteJournal& file, const QString& path);
  void readEnded(std::shared_ptr<QList<LibraryWrite>> read);
  // Drops the file's writes the library has made already.
  void dropMade();
  // A replacement of the file ended (errno, 0 when it landed): the writes
  // given up on are told kept, or wait in memory when it failed.
  void saved(int error);
  // The cause of a failed replacement of the file, as one sentence.
  QString cause(int error) const;
  // The file's work asked so far is done.
  void idle();

  Listener& listener_;
  QList<LibraryWrite> writes_;
  bool changed_ = false;
  // Replacements of the file asked and reported, and the first that held
  // the writes last given up on.
  int savesAsked_ = 0;
  int savesReported_ = 0;
  // The last replacement that landed.
  int lastLanded_ = 0;
  int givenUpAt_ = 0;
  // The last replacement of the file that has ended failed: the file still
  // holds what it held before.
  bool lastSaveFailed_ = false;
  QString problem_;
  // What the file the last run left holds, once read; set while it is
  // being read.
  std::shared_ptr<QList<LibraryWrite>> read_;
  // The library's record of the kept writes: the number of the last one it
  // made, once read; the next number to give.
  bool madeKnown_ = false;
  qint64 made_ = 0;
  qint64 nextNumber_ = 1;
  // The file's writes that were numbered and wait for the file to hold
  // their numbers.
  QSet<qint64> unlanded_;
  // The file's writes whose numbers it could not take: this run does not
  // make them, and every save keeps them first, without numbers, for a
  // start that can number them in the file.
  QList<LibraryWrite> leftInFile_;
  // Receives the worker's end of the read on this object's thread.
  QObject reports_;
  // Declared last, so gone first: its worker ends before the list it
  // reports to.
  WriteJournal file_;
};
