#include "core/kept_writes.h"

#include <QDebug>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonValue>
#include <QSqlQuery>
#include <QStorageInfo>
#include <QVariant>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

#include "core/storage_path.h"

namespace {

// Numbers start at 1 and grow by one per kept write: no program's life
// comes near 2^52 of them. A record of made writes above it, or in another
// form than the program writes it, is not the program's; and numbers given
// from below it stay far below what the file holds exactly.
constexpr qint64 kMostTrustedNumber = qint64(1) << 52;

// The library's record of the last kept write made, when the program could
// have written it (none yet: 0).
std::optional<qint64> trustedRecord(const QString& stored) {
  if (stored.isEmpty()) return 0;
  bool ok = false;
  const qint64 made = stored.toLongLong(&ok);
  if (!ok || made < 0 || made > kMostTrustedNumber || QString::number(made) != stored) return std::nullopt;
  return made;
}

}  // namespace

KeptWrites::KeptWrites(const QString& libraryPath, Listener& listener)
    : listener_(listener), file_(libraryPath, [this] { idle(); }) {
  file_.setSaveReport([this](int error) { saved(error); });
}

const QString& KeptWrites::madeParam() {
  static const QString param = QStringLiteral("keptwritesmade");
  return param;
}

void KeptWrites::readFile(QThreadPool& worker) {
  // Parsing a large file holds whoever does it: the worker reads it, and
  // every write waits behind it meanwhile.
  if (file_.path().isEmpty() || !StoragePath::isTaken(file_.path())) return;
  auto read = std::make_shared<QList<LibraryWrite>>();
  read_ = read;
  const QString path = file_.path();
  const WriteJournal* file = &file_;
  worker.start([this, read, path, file] {
    *read = readKept(*file, path);
    QMetaObject::invokeMethod(
        &reports_, [this, read] { readEnded(read); }, Qt::QueuedConnection);
  });
}

void KeptWrites::takeWhatWasRead() {
  if (reading()) readEnded(read_);
}

QList<LibraryWrite> KeptWrites::readKept(const WriteJournal& file, const QString& path) {
  QList<LibraryWrite> kept;
  QString problem;
  int held = 0;
  // The file never holds more than the program keeps there.
  const QJsonArray entries = file.read(kMostWrites, &held, &problem);
  if (!problem.isEmpty()) qWarning().noquote() << "Database:" << path << "is not read:" << problem;
  const int taken = qMin(entries.size(), int(kMostWrites));
  if (held > taken)
    qWarning().noquote() << "Database:" << held - taken << "writes kept in" << path
                         << "are not made: the file holds more than" << kMostWrites;
  int refused = 0;
  QString firstWhy;
  for (int i = 0; i < taken; ++i) {
    QString why;
    if (std::optional<LibraryWrite> write = LibraryWrite::fromJson(entries.at(i).toObject(), &why)) {
      kept.append(write->detached());
    } else if (refused++ == 0) {
      firstWhy = why;
    }
  }
  if (refused > 0)
    qWarning().noquote() << "Database:" << refused << (refused == 1 ? "write" : "writes") << "kept in" << path
                         << "is not made:" << firstWhy;
  return kept;
}

void KeptWrites::readEnded(std::shared_ptr<QList<LibraryWrite>> read) {
  if (!reading() || read != read_) return;
  read_.reset();
  // Ahead of what waited in the file's place meanwhile.
  writes_ = *read + writes_;
  listener_.keptWritesRead();
}

void KeptWrites::save() {
  // Not over the file before it is read: saved once it is.
  if (!changed_ || reading()) return;
  changed_ = false;
  // A run under way from the file is not made yet: the file keeps it. The
  // lists are copied as they are now (shared until this thread changes
  // them) and turned into the file's text on its worker.
  const QList<LibraryWrite> flying = listener_.runFromFile() ? listener_.writesInRun() : QList<LibraryWrite>();
  ++savesAsked_;
  // Writes from memory saved before the library's record was read go
  // without numbers; once such a save lands, the file holds them as an
  // older version's file would (numbersLanded).
  const auto unmarked = [](const LibraryWrite& w) { return w.number() == 0 && !w.readBack() && w.savedUnnumbered == 0; };
  if (std::any_of(writes_.cbegin(), writes_.cend(), unmarked))
    for (LibraryWrite& pending : writes_)
      if (unmarked(pending)) pending.savedUnnumbered = savesAsked_;
  const QList<LibraryWrite> kept = writes_;
  file_.replace([left = leftInFile_, flying, kept] {
    QJsonArray entries;
    for (const LibraryWrite& pending : left) entries.append(pending.toJson());
    for (const LibraryWrite& pending : flying)
      if (!pending.withdrawn) entries.append(pending.toJson());
    for (const LibraryWrite& pending : kept) entries.append(pending.toJson());
    return entries;
  });
}

void KeptWrites::saveGivenUp() {
  save();
  givenUpAt_ = savesAsked_;
}

void KeptWrites::saved(int error) {
  lastSaveFailed_ = error != 0;
  // Reports come in the order the replacements were asked; one asked before
  // the last give-up does not hold what was given up then.
  ++savesReported_;
  if (error == 0) lastLanded_ = savesReported_;
  if (savesReported_ < givenUpAt_) return;
  // A run under way from the file is still in the file.
  QList<LibraryWrite>* const queues[] = {&listener_.writesInRun(), &writes_};
  const auto givenUp = [&queues] {
    for (const QList<LibraryWrite>* queue : queues)
      if (std::any_of(queue->cbegin(), queue->cend(), [](const LibraryWrite& w) { return w.givenUp; })) return true;
    return false;
  };
  if (error != 0) {
    if (!givenUp()) return;
    const bool starts = problem_.isEmpty();
    problem_ = cause(error);
    // Nothing is kept for the next start: the writes wait in memory and
    // the library is tried for the rest of the run (given up again, the
    // file is tried again too).
    listener_.keptWritesUnsaved(starts);
    return;
  }
  // A file that could not be written before takes them now: the library
  // beside it may take them too, and is tried again.
  const bool mended = !std::exchange(problem_, QString()).isEmpty();
  if (mended) listener_.keptWritesMended();
  // Told, not settled: a kept write may still be made later in the run,
  // and its caller then hears of that too.
  QVector<LibraryWrite::Settled> kept;
  for (QList<LibraryWrite>* queue : queues)
    for (LibraryWrite& pending : *queue) {
      if (!std::exchange(pending.givenUp, false) || !pending.settled) continue;
      pending.keptTold = true;
      kept.append(pending.settled);
    }
  for (const LibraryWrite::Settled& settled : kept) settled(LibraryWrite::Outcome::Kept, 0);
}

QString KeptWrites::cause(int error) const {
  const QString folder = QFileInfo(file_.path()).absolutePath();
  if (error == ENOSPC || error == EDQUOT)
    return QStringLiteral("The disk holding %1 (%2) is full.").arg(folder, QStorageInfo(folder).rootPath());
  if (error == EROFS || error == EACCES || error == EPERM)
    return QStringLiteral("The folder %1 cannot be written.").arg(folder);
  return QStringLiteral("%1 could not be written (%2).")
      .arg(file_.path(), QString::fromLocal8Bit(std::strerror(error)));
}

void KeptWrites::idle() {
  const bool landing = !unlanded_.isEmpty();
  numbersLanded();
  listener_.keptWritesIdle(landing);
}

void KeptWrites::learnMade(const QString& record, const QList<LibraryWrite>& memory) {
  const std::optional<qint64> made = trustedRecord(record);
  // Taken at its word, such a record would skip every write kept from now
  // on as made before: none of the file's writes is taken as made instead.
  if (!made)
    qWarning().noquote() << "Database: the library's record of the kept writes made," << record
                         << "is not one this program writes; no write kept in" << file_.path()
                         << "is taken as made";
  made_ = made.value_or(0);
  madeKnown_ = true;
  dropMade();
  const QList<LibraryWrite>& kept = writes_;
  const auto highest = [this, &kept, &memory] {
    qint64 most = made_;
    for (const QList<LibraryWrite>* queue : {&kept, &memory})
      for (const LibraryWrite& pending : *queue) most = qMax(most, pending.number());
    return most;
  };
  // The file's writes numbered above what the program gives are numbered
  // anew (in the file first, numberAll), above the record: the numbers given
  // from here on stay far below what the file holds exactly.
  if (highest() > kMostTrustedNumber) {
    qWarning().noquote() << "Database: the writes kept in" << file_.path() << "are numbered anew";
    for (LibraryWrite& pending : writes_) pending.setNumber(0);
  }
  nextNumber_ = highest() + 1;
}

void KeptWrites::madeUpTo(qint64 number) { made_ = qMax(made_, number); }

void KeptWrites::numberIfKnown(LibraryWrite& write) {
  if (madeKnown_ && !reading() && write.number() == 0) write.setNumber(nextNumber_++);
}

void KeptWrites::number(LibraryWrite& write) {
  if (write.number() == 0) write.setNumber(nextNumber_++);
}

void KeptWrites::dropMade() {
  const int before = writes_.size();
  writes_.erase(
      std::remove_if(writes_.begin(), writes_.end(),
                     [this](const LibraryWrite& kept) { return kept.number() > 0 && kept.number() <= made_; }),
      writes_.end());
  if (writes_.size() == before) return;
  qInfo().noquote() << "Database:" << before - writes_.size() << "writes kept in" << file_.path() << "were made before";
  changed_ = true;
  save();
}

bool KeptWrites::numberAll() {
  if (!unlanded_.isEmpty()) return false;
  qint64 last = made_;
  bool renumbered = false;
  for (LibraryWrite& kept : writes_) {
    if (kept.number() <= last) {
      kept.setNumber(nextNumber_++);
      unlanded_.insert(kept.number());
      renumbered = true;
    }
    last = kept.number();
  }
  if (!renumbered) return true;
  // Numbered only in memory, a write of the file made now would be made
  // again by a start that reads the file as it is: the file gets the
  // numbers first.
  changed_ = true;
  save();
  if (file_.busy()) return false;
  return numbersLanded();
}

bool KeptWrites::numbersLanded() {
  if (unlanded_.isEmpty()) return true;
  if (lastSaveFailed_) {
    // The file keeps them without numbers: they wait there for a start that
    // can rewrite it, rather than be made by every start. Only what the file
    // holds: writes read from it, and writes from memory a landed save
    // held; the others are in memory alone, and are made by this run.
    const auto inTheFile = [this](const LibraryWrite& kept) {
      return unlanded_.contains(kept.number()) &&
             (kept.readBack() || (kept.savedUnnumbered > 0 && kept.savedUnnumbered <= lastLanded_));
    };
    // Until then every save keeps them, as the file holds them.
    const int before = writes_.size();
    for (auto it = writes_.begin(); it != writes_.end();) {
      if (!inTheFile(*it)) {
        ++it;
        continue;
      }
      LibraryWrite left = it->detached();
      left.setNumber(0);
      leftInFile_.append(std::move(left));
      it = writes_.erase(it);
    }
    qWarning().noquote() << "Database:" << before - writes_.size() << "writes kept in" << file_.path()
                         << "are left there: the file cannot be rewritten";
  }
  unlanded_.clear();
  return true;
}

bool KeptWrites::recordMade(QSqlDatabase& db, qint64 number, QSqlError* error) {
  QSqlQuery record(db);
  record.prepare(QStringLiteral("UPDATE config SET value = :value WHERE param = :param"));
  record.bindValue(QStringLiteral(":value"), QString::number(number));
  record.bindValue(QStringLiteral(":param"), madeParam());
  bool recorded = record.exec();
  if (recorded && record.numRowsAffected() == 0) {
    record.prepare(QStringLiteral("INSERT INTO config(param, value) VALUES(:param, :value)"));
    record.bindValue(QStringLiteral(":param"), madeParam());
    record.bindValue(QStringLiteral(":value"), QString::number(number));
    recorded = record.exec();
  }
  if (!recorded) *error = record.lastError();
  return recorded;
}
