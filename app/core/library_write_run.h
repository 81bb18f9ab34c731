#pragma once
// A run of waiting writes on the library's worker: one transaction, on a
// connection of its own, that makes the writes in order, checks each write
// read back from the file of kept writes against its row first, and records
// the number of the last kept write it made (KeptWrites::recordMade) in the
// same transaction. It waits for another program's lock for at most waitMs,
// and stops between two of SQLite's steps once `stop` is set or its
// deadline has passed; nothing of it is made then.
#include <QDeadlineTimer>
#include <QString>
#include <QVector>
#include <atomic>

#include "core/library_write.h"

class LibraryWriteRun {
 public:
  QString path;
  QVector<LibraryWrite> writes;
  int waitMs = 0;
  const std::atomic<bool>* stop = nullptr;
  // The last try at the quit has a bound of its own.
  QDeadlineTimer deadline{QDeadlineTimer::Forever};
  bool stopped() const { return stop->load() || deadline.hasExpired(); }
  bool told = false;  // the worker said in the log that it waits
  // Filled by make(): 0 when the transaction was made, else SQLite's code
  // (nothing of it was made then).
  int code = 0;
  QString detail;
  // The highest number of the writes it made or refused.
  qint64 made = 0;
  struct Result {
    LibraryWrite::Outcome outcome = LibraryWrite::Outcome::Refused;
    int insertId = 0;
    // Refused: why it may not be made on its row, or the code the
    // library refused it with for good.
    QString why;
    int code = 0;
    QString detail;
  };
  QVector<Result> results;

  // Makes the run; for the worker thread (or the program's end).
  void make();
};
