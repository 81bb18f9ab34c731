#include "core/library_write_queue.h"

#include <QDebug>
#include <QMetaObject>
#include <algorithm>
#include <utility>

#include "core/sqlite_cause.h"

namespace {

// Kept writes are tried for about five minutes: a program holding the
// library (a backup, a browser) mostly lets go within that time, and a
// full or read-only disk that stays so is not tried for ever.
constexpr int kRetryIntervalMs = 2000;
constexpr int kRetryAttempts = 150;
// A run of waiting writes: one transaction, on the worker, short enough
// that the window takes its outcome in one turn.
constexpr int kMostWritesPerRun = 500;
// How long one run waits for another program's lock; the timer tries again.
constexpr int kMostLockWaitMs = 1000;
// The quit's last try of the writes that wait: the user waits for it.
constexpr int kMostLastTryMs = 500;

// The kind of cause an SQLite code (as SqliteCause::at gives it) names.
LibraryWriteQueue::Cause causeKind(int code) {
  switch (code & 0xff) {
    case 0:
      return LibraryWriteQueue::Cause::None;
    case SqliteCause::kBusy:
    case SqliteCause::kLocked:
      return LibraryWriteQueue::Cause::Held;
    case SqliteCause::kReadOnly:
      return LibraryWriteQueue::Cause::ReadOnly;
    case SqliteCause::kFull:
      return LibraryWriteQueue::Cause::Full;
    default:
      return LibraryWriteQueue::Cause::Other;
  }
}

}  // namespace

LibraryWriteQueue::LibraryWriteQueue(Library& library)
    : library_(library), retryAttempts_(kRetryAttempts), keptWrites_(library.path(), *this) {
  retryTimer_.setInterval(kRetryIntervalMs);
  QObject::connect(&retryTimer_, &QTimer::timeout, [this] { retryPending(); });
  // One run of writes at a time, in the order of the writes.
  writeWork_.setMaxThreadCount(1);
}

LibraryWriteQueue::~LibraryWriteQueue() { writeWork_.waitForDone(); }

void LibraryWriteQueue::start() { keptWrites_.readFile(writeWork_); }

LibraryWriteQueue::Lost LibraryWriteQueue::finish() {
  Lost lost;
  if (ended_) return lost;
  ended_ = true;
  // What cannot be kept is told as lost at the quit, not as waiting for the
  // rest of the run.
  unsavedReport_ = nullptr;
  for (QList<LibraryWrite>* queue : {&flight_, &keptWrites_.writes(), &pending_})
    for (LibraryWrite& pending : *queue) pending.waits = nullptr;
  stopping_ = true;
  retryTimer_.stop();
  // A run under way stops at its next step (its transaction goes back); a
  // file being read is read.
  const bool cutShort = run_ != nullptr;
  writeWork_.waitForDone();
  keptWrites_.takeWhatWasRead();
  if (run_) runEnded(run_);
  keptWrites_.endWorker();
  keptWrites_.numbersLanded();
  // A run cut short (a clearing of many rows, a piece of the start-up
  // replay) is left for the next start, with what waits behind it.
  if (!cutShort) {
    const QDeadlineTimer deadline(kMostLastTryMs);
    while (!deadline.hasExpired() && next() && library_.ready() && knowMade() && keptWrites_.numberAll()) {
      if (!startRun(true, deadline)) break;
    }
    if (waiting() && deadline.hasExpired())
      writeProblem_ = QStringLiteral("Fetchora's library database took longer than the quit allows.");
  }
  // A file that could not take its writes during the run is tried once
  // more; one that holds them is left as it is.
  if (!keptWrites_.problem().isEmpty()) keptWrites_.changed();
  if (pending_.isEmpty() && keptWrites_.problem().isEmpty()) {
    keptWrites_.save();
    return lost;
  }
  qWarning().noquote() << "Database: library writes not made at exit:" << keptWrites_.writes().size() + pending_.size();
  giveUp(&lost);
  // The file's saves are made here now: its problem is known.
  lost.fileProblem = keptWrites_.problem();
  if (!lost.fileProblem.isEmpty()) {
    // Read back from the file, or told kept once a save held them, a write
    // is still in the file the last save left.
    for (const LibraryWrite& kept : keptWrites_.writes())
      if (!kept.keptTold && !kept.readBack()) lost.count(kept);
  }
  if (lost.any()) lost.libraryProblem = writeProblem_.isEmpty() ? library_.openProblem() : writeProblem_;
  return lost;
}

LibraryWriteQueue::Write LibraryWriteQueue::refuseAfterTheEnd(LibraryWrite& pending) {
  qWarning().noquote() << "Database: a library write asked after the quit is not made:" << pending.sql();
  settle(pending, Outcome::Refused);
  return kFailed;
}

void LibraryWriteQueue::Lost::count(const LibraryWrite& write) {
  if (write.withdrawn) return;
  if (write.kind() == LibraryWrite::ClearFinished)
    ++clearings;
  else if (write.kind() == LibraryWrite::Insert)
    ++inserts;
  else
    ++others;
}

void LibraryWriteQueue::keptWritesRead() {
  knowMade();
  retryPending();
}

void LibraryWriteQueue::keptWritesIdle(bool numbersLanded) {
  if (numbersLanded || !retryTimer_.isActive()) retryPending();
}

void LibraryWriteQueue::keptWritesUnsaved(bool first) {
  tryLater();
  if (first && unsavedReport_) unsavedReport_();
}

void LibraryWriteQueue::keptWritesMended() { tryLater(); }

void LibraryWriteQueue::tryLater() {
  if (!retryTimer_.isActive() && !run_ && !stopping_) retryTimer_.start();
}

void LibraryWriteQueue::noteWriteFailure(const QSqlError& error) {
  noteFailure(error.nativeErrorCode().toInt(), error.text());
}

void LibraryWriteQueue::noteFailure(int sqliteCode, const QString& detail) {
  writeProblem_ = library_.causeText(sqliteCode, detail);
  writeCause_ = causeKind(library_.causeOf(sqliteCode));
  if (writeCause_ == Cause::None) writeCause_ = Cause::Other;
}

void LibraryWriteQueue::noteOpenProblem() {
  writeProblem_ = library_.openProblem();
  writeCause_ = writeProblem_.isEmpty() ? Cause::None : causeKind(library_.openCode());
  if (!writeProblem_.isEmpty() && writeCause_ == Cause::None) writeCause_ = Cause::Other;
}

void LibraryWriteQueue::clearWriteProblem() {
  writeProblem_.clear();
  writeCause_ = Cause::None;
}

QSet<LibraryWriteQueue::Write> LibraryWriteQueue::givenUp() const {
  QSet<Write> tickets;
  for (const QList<LibraryWrite>* queue : {&flight_, &keptWrites_.writes()})
    for (const LibraryWrite& pending : *queue)
      if (pending.givenUp && pending.ticket > 0) tickets.insert(pending.ticket);
  return tickets;
}

int LibraryWriteQueue::journaledWrites() const {
  // A run under way from the file is still in the file.
  const int flying =
      runFromFile()
          ? int(std::count_if(flight_.cbegin(), flight_.cend(), [](const LibraryWrite& w) { return !w.withdrawn; }))
          : 0;
  return keptWrites_.writes().size() + flying;
}

bool LibraryWriteQueue::waiting() const {
  return keptWrites_.reading() || !keptWrites_.writes().isEmpty() || !pending_.isEmpty() || run_;
}

bool LibraryWriteQueue::keptWritesUnderWay() const {
  return keptWrites_.reading() ||
         ((!keptWrites_.writes().isEmpty() || runFromFile()) && failedTries_ == 0 && writeProblem_.isEmpty());
}

bool LibraryWriteQueue::waitsForOwnWork() const { return run_ || keptWritesUnderWay() || clearingWaits(); }

LibraryWriteQueue::Write LibraryWriteQueue::write(LibraryWrite pending) {
  if (ended_) return refuseAfterTheEnd(pending);
  // Behind a waiting write, a later one waits too: it must not land first.
  if (!waiting()) {
    if (!library_.ready()) {
      noteOpenProblem();
      if (!library_.heldElsewhere()) {
        settle(pending, Outcome::Refused);
        return kFailed;
      }
    } else if (pending.kind() == LibraryWrite::ClearFinished) {
      // A clearing may take long, or wait for another program's lock: it is
      // made on the worker even when nothing waits before it.
      pending_.append(std::move(pending));
      retryPending();
      return ++lastTicket_;
    } else {
      QSqlError error;
      int insertId = 0;
      if (library_.writeNow(pending, &error, &insertId)) {
        clearWriteProblem();
        settle(pending, Outcome::Made, insertId);
        return kWritten;
      }
      qWarning().noquote() << "Database::exec failed" << pending.sql() << error.text();
      noteWriteFailure(error);
      if (!library_.isPassing(error.nativeErrorCode().toInt())) {
        settle(pending, Outcome::Refused);
        return kFailed;
      }
    }
  }
  return keep(std::move(pending));
}

LibraryWriteQueue::Write LibraryWriteQueue::keep(LibraryWrite pending) {
  // Memory keeps a bounded number: the ones kept so far then wait in the
  // file, still ahead of this one.
  if (pending_.size() >= kMostPendingWrites) spill();
  pending_.append(std::move(pending));
  pending_.last().ticket = lastTicket_ + 1;
  tryLater();
  // A clearing behind writes that meet the library closed waits with them.
  LibraryWrite& kept = pending_.last();
  if (kept.kind() == LibraryWrite::ClearFinished && !writeProblem_.isEmpty() && kept.waits)
    std::exchange(kept.waits, nullptr)();
  return ++lastTicket_;
}

LibraryWrite* LibraryWriteQueue::next() {
  QList<LibraryWrite>& journal = keptWrites_.writes();
  if (!journal.isEmpty()) return &journal.first();
  return pending_.isEmpty() ? nullptr : &pending_.first();
}

void LibraryWriteQueue::settle(LibraryWrite& pending, Outcome outcome, int insertId) {
  if (pending.settled) std::exchange(pending.settled, nullptr)(outcome, insertId);
}

bool LibraryWriteQueue::knowMade() {
  if (keptWrites_.madeKnown()) return true;
  QSqlError error;
  const std::optional<QString> made = library_.config(KeptWrites::madeParam(), &error);
  if (!made) {
    if (error.type() != QSqlError::NoError) noteWriteFailure(error);
    return false;
  }
  keptWrites_.learnMade(*made, pending_);
  return true;
}

QList<LibraryWrite> LibraryWriteQueue::moveToJournal() {
  QList<LibraryWrite> refused;
  QList<LibraryWrite>& journal = keptWrites_.writes();
  int journaled = journaledWrites();
  for (LibraryWrite& pending : pending_) {
    if (pending.keptPastTheRun() && journaled < KeptWrites::kMostWrites) {
      ++journaled;
      keptWrites_.numberIfKnown(pending);
      journal.append(std::move(pending));
    } else {
      refused.append(std::move(pending));
    }
  }
  pending_.clear();
  keptWrites_.changed();
  return refused;
}

void LibraryWriteQueue::spill() {
  QList<LibraryWrite> refused = moveToJournal();
  keptWrites_.save();
  if (!refused.isEmpty())
    qWarning().noquote() << "Database:" << refused.size() << "waiting writes are not made: too many waited";
  for (LibraryWrite& pending : refused) settle(pending, Outcome::Refused);
}

void LibraryWriteQueue::giveUp(Lost* lost) {
  QList<LibraryWrite>& journal = keptWrites_.writes();
  if (journal.isEmpty() && pending_.isEmpty()) return;
  qWarning().noquote() << "Database: the library stayed closed;" << journal.size() + pending_.size()
                       << "waiting writes are kept in" << keptWrites_.path() << "for later:" << writeProblem_;
  retryTimer_.stop();
  failedTries_ = 0;
  // The callers learn once the queue is as it stays: they may write again.
  for (LibraryWrite& pending : pending_) pending.waits = nullptr;
  QList<LibraryWrite> notKept = moveToJournal();
  // Kept only once the file holds them (KeptWrites::saved): until then, and
  // when it cannot be written, they wait here.
  for (LibraryWrite& pending : journal) pending.givenUp = !pending.keptTold;
  QVector<Settled> refused;
  for (LibraryWrite& pending : notKept) {
    if (lost) lost->count(pending);
    if (pending.settled) refused.append(std::exchange(pending.settled, nullptr));
  }
  keptWrites_.saveGivenUp();
  for (const Settled& settled : refused) settled(Outcome::Refused, 0);
}

bool LibraryWriteQueue::retryPending() {
  if (run_ || keptWrites_.reading()) return false;
  if (!waiting()) {
    retryTimer_.stop();
    failedTries_ = 0;
    return true;
  }
  if (stopping_) return false;
  // A library opened read-only keeps every connection of this process
  // from writing it, also once its disk takes writes again.
  library_.reopenIfRefused();
  if (!library_.ready() || !knowMade()) {
    if (!library_.isOpen()) noteOpenProblem();
    triedInVain();
    return false;
  }
  if (!keptWrites_.numberAll()) return false;
  startRun(false);
  return !waiting();
}

void LibraryWriteQueue::triedInVain() {
  if (++failedTries_ >= retryAttempts_)
    giveUp();
  else if (!retryTimer_.isActive() && !stopping_)
    retryTimer_.start();
}

void LibraryWriteQueue::setRetryLimit(int attempts, int intervalMs) {
  retryAttempts_ = qMax(1, attempts);
  retryTimer_.setInterval(intervalMs);
}

bool LibraryWriteQueue::startRun(bool now, QDeadlineTimer deadline) {
  runFromJournal_ = !keptWrites_.writes().isEmpty();
  QList<LibraryWrite>& from = runFromJournal_ ? keptWrites_.writes() : pending_;
  auto run = std::make_shared<LibraryWriteRun>();
  run->path = library_.path();
  // One try of the queue: the timer tries again after it. The last try at
  // exit waits for nobody.
  run->waitMs = now ? 0 : qMin(retryTimer_.interval(), kMostLockWaitMs);
  run->stop = now ? &lastRunStops_ : &stopping_;
  run->deadline = deadline;
  run->told = lockWaitTold_;
  const int count = qMin(from.size(), kMostWritesPerRun);
  for (int i = 0; i < count; ++i) {
    LibraryWrite pending = from.takeFirst();
    keptWrites_.number(pending);
    run->writes.append(pending.detached());
    flight_.append(std::move(pending));
  }
  run_ = run;
  retryTimer_.stop();
  if (now) {
    run->make();
    runEnded(run);
    return run->code == 0;
  }
  writeWork_.start([this, run] {
    run->make();
    QMetaObject::invokeMethod(
        &retryTimer_, [this, run] { runEnded(run); }, Qt::QueuedConnection);
  });
  return true;
}

void LibraryWriteQueue::runEnded(std::shared_ptr<LibraryWriteRun> run) {
  if (run != run_) return;
  run_.reset();
  lockWaitTold_ = run->told;
  QList<LibraryWrite> flown = std::move(flight_);
  flight_.clear();
  const bool fromJournal = runFromJournal_;
  if (run->code == 0) {
    keptWrites_.madeUpTo(run->made);
    failedTries_ = 0;
    clearWriteProblem();
    QList<int> withdrawnRows;
    for (int i = 0; i < flown.size(); ++i) {
      const LibraryWriteRun::Result& result = run->results[i];
      if (!result.why.isEmpty())
        qWarning().noquote() << "Database: a write kept in" << keptWrites_.path() << "is not made:" << result.why;
      if (result.code != 0) {
        // Refused for good (a constraint, a damaged page): it is not made,
        // and its caller learns so; the writes behind it went on.
        qWarning().noquote() << "Database::exec failed" << flown[i].sql() << result.detail;
        noteFailure(result.code, QString());
      }
      // Withdrawn while it was being made: the row goes again at once.
      if (flown[i].withdrawn && result.outcome == Outcome::Made && result.insertId > 0)
        withdrawnRows.append(result.insertId);
      settle(flown[i], result.outcome, result.insertId);
    }
    // The library records the last kept write it made, so the file need
    // not follow each run: a start skips what the library has made. It goes
    // once the last of it is made.
    if (fromJournal && keptWrites_.writes().isEmpty()) keptWrites_.changed();
    keptWrites_.save();
    if (!withdrawnRows.isEmpty()) removeRows(withdrawnRows);
    if (!stopping_) retryPending();
    return;
  }
  putBack(flown, fromJournal);
  noteFailure(run->code, QString());
  if (!clearingWaits()) refuseWaitingStatements();
  for (QList<LibraryWrite>* queue : {&keptWrites_.writes(), &pending_})
    for (LibraryWrite& pending : *queue)
      if (pending.kind() == LibraryWrite::ClearFinished && pending.waits) std::exchange(pending.waits, nullptr)();
  if (!stopping_) triedInVain();
}

void LibraryWriteQueue::putBack(QList<LibraryWrite>& flown, bool fromJournal) {
  // Nothing of it was made: it waits again, first in the queue.
  QList<LibraryWrite>& journal = keptWrites_.writes();
  QList<LibraryWrite>& to = fromJournal || !journal.isEmpty() ? journal : pending_;
  QList<LibraryWrite> refused;
  for (int i = flown.size() - 1; i >= 0; --i) {
    if (flown[i].withdrawn) continue;
    if (&to == &journal && !flown[i].keptPastTheRun())
      refused.prepend(std::move(flown[i]));
    else
      to.prepend(std::move(flown[i]));
  }
  // Written to the file meanwhile, the writes behind them are there: only
  // those that may outlive the run can go before them.
  if (&to == &journal && !fromJournal) keptWrites_.changed();
  for (LibraryWrite& pending : refused) settle(pending, Outcome::Refused);
}

void LibraryWriteQueue::refuseWaitingStatements() {
  // Statements that waited behind a run the library was closed to are
  // refused, as they are when it is closed at once: they cannot wait past
  // the run. New rows wait on like the other writes, and go to the file
  // with them when the tries are over: a download the user asked for is
  // not dropped, nor told of once per row.
  QList<LibraryWrite> refused;
  for (auto it = pending_.begin(); it != pending_.end();) {
    if (it->keptPastTheRun()) {
      ++it;
    } else {
      refused.append(std::move(*it));
      it = pending_.erase(it);
    }
  }
  for (LibraryWrite& pending : refused) settle(pending, Outcome::Refused);
}

int LibraryWriteQueue::insertNow(const LibraryWrite& pending) {
  if (!library_.ready()) {
    noteOpenProblem();
    return 0;
  }
  QSqlError error;
  int fileId = 0;
  if (library_.writeNow(pending, &error, &fileId) && fileId > 0) {
    clearWriteProblem();
    return fileId;
  }
  qWarning().noquote() << pending.sql();
  qWarning().noquote() << "Database::libraryInsert SQL exec Error:" << error.text();
  noteWriteFailure(error);
  return 0;
}

LibraryWriteQueue::Write LibraryWriteQueue::insert(LibraryWrite pending) {
  if (ended_) return refuseAfterTheEnd(pending);
  // A folder or disk that could not be written at start may be writable now.
  library_.reopenIfRefused();
  // The writes kept before it go first; what keeps them waiting now (another
  // program's lock, a full or read-only disk) would refuse this row too.
  if (waiting() && !waitsForOwnWork()) retryPending();
  // Behind the program's own work the row waits, while the window goes on;
  // behind another program's lock too, like the writes before it, rather
  // than be refused row by row: that lock ends on its own.
  if (waitsForOwnWork() || (waiting() && writeCause_ == Cause::Held)) return keep(std::move(pending));
  if (waiting()) {
    settle(pending, Outcome::Refused);
    return kFailed;
  }
  const int fileId = insertNow(pending);
  if (fileId == 0 && writeCause_ == Cause::Held) return keep(std::move(pending));
  settle(pending, fileId > 0 ? Outcome::Made : Outcome::Refused, fileId);
  return fileId > 0 ? kWritten : kFailed;
}

void LibraryWriteQueue::removeRows(const QList<int>& ids) {
  for (int start = 0; start < ids.size(); start += LibraryWrite::kMostIdsPerWrite) {
    const QList<int> chunk = ids.mid(start, LibraryWrite::kMostIdsPerWrite);
    write(LibraryWrite::remove(QVector<int>(chunk.cbegin(), chunk.cend())));
  }
}

bool LibraryWriteQueue::withdraw(Write ticket) {
  if (ticket <= 0) return false;
  for (QList<LibraryWrite>* queue : {&keptWrites_.writes(), &pending_}) {
    for (int i = 0; i < queue->size(); ++i) {
      if ((*queue)[i].ticket != ticket) continue;
      queue->removeAt(i);
      if (queue == &keptWrites_.writes()) {
        keptWrites_.changed();
        keptWrites_.save();
      }
      return true;
    }
  }
  // A run under way on the worker may make it whatever is asked now: its
  // caller hears no more of it, and a row it made goes again once the run
  // ends (runEnded); one the run did not make is not put back.
  for (LibraryWrite& flying : flight_) {
    if (flying.ticket != ticket || flying.withdrawn) continue;
    flying.withdrawn = true;
    flying.settled = nullptr;
    if (runFromJournal_) {
      keptWrites_.changed();
      keptWrites_.save();
    }
    return true;
  }
  return false;
}

bool LibraryWriteQueue::clearingWaits() const {
  for (const QList<LibraryWrite>* queue : {&flight_, &keptWrites_.writes(), &pending_})
    for (const LibraryWrite& pending : *queue)
      if (pending.kind() == LibraryWrite::ClearFinished) return true;
  return false;
}

QVector<const LibraryWrite*> LibraryWriteQueue::waitingClearings() const {
  QVector<const LibraryWrite*> clearings;
  for (const QList<LibraryWrite>* queue : {&flight_, &keptWrites_.writes(), &pending_})
    for (const LibraryWrite& pending : *queue)
      if (pending.kind() == LibraryWrite::ClearFinished) clearings.append(&pending);
  return clearings;
}
