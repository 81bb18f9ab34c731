#include "core/finished_file_work.h"

#include <QDebug>
#include <QDir>
#include <QFileInfo>
#include <QMutexLocker>
#include <cerrno>

#include "core/completion_record.h"
#include "core/library_item.h"
#include "core/storage_path.h"
#include "core/vrelay_util.h"

namespace {
// The engine runs at most three downloads at once, so at most three files
// finish together.
constexpr int kWorkers = 3;
}  // namespace

FinishedFileWork::FinishedFileWork(QSharedPointer<VrelayUtil> engine, Done done, QObject* parent)
    : QObject(parent), engine_(std::move(engine)), done_(std::move(done)) {
  workers_.setMaxThreadCount(kWorkers);
}

FinishedFileWork::~FinishedFileWork() {
  stop();
  workers_.waitForDone();
}

void FinishedFileWork::stop() { stopping_.store(true); }

void FinishedFileWork::start(const Job& job) {
  workers_.start([this, work = job]() mutable {
    run(work);
    QMutexLocker lock(&finishedMutex_);
    finished_.append(work);
    // One call takes every completion handed back until it runs.
    if (finished_.size() == 1) QMetaObject::invokeMethod(this, &FinishedFileWork::handBack, Qt::QueuedConnection);
  });
}

void FinishedFileWork::removeRecord(const QString& tempNames) {
  QMutexLocker lock(&finishedMutex_);
  unrecorded_ << tempNames;
  // One job removes every record asked until it runs.
  if (unrecorded_.size() > 1) return;
  workers_.start([this] {
    QStringList names;
    {
      QMutexLocker taken(&finishedMutex_);
      names.swap(unrecorded_);
    }
    for (const QString& name : qAsConst(names)) CompletionRecord::remove(name);
  });
}

void FinishedFileWork::waitForDone() {
  workers_.waitForDone();
  handBack();
}

void FinishedFileWork::run(Job& job) const {
  const QString path = LibraryItem::firstTempFile(job.tempNames);
  job.seconds = engine_->getMediaDuration(path);
  job.size = QFileInfo(path).size();
  job.moved = moveToFinalFile(job);
  // Tags change the size: the row records the file as it is at its name.
  if (job.moved.ok()) job.size = QFileInfo(job.moved.path).size();
}

FileMove::Result FinishedFileWork::moveToFinalFile(const Job& job) const {
  const QString path = LibraryItem::firstTempFile(job.tempNames);
  FileMove::Result result;
  if (!QFileInfo::exists(path) || job.target.isEmpty()) {
    qWarning() << "finished download has no file to move:" << job.fileId;
    result.error = ENOENT;
    return result;
  }
  // The mark tells a later run that only the move is left. It is needed
  // once the file has changed (tags, written once: a move that is retried
  // later finds them in place) or may stay at its temporary name (a copy to
  // another file system, a failed move); a rename either happens or not.
  bool marked = LibraryItem::hasFinishedFile(path);
  const auto mark = [&] {
    if (!marked) LibraryItem::markFileFinished(path);
    marked = true;
  };
  if (!marked && job.finishedType == MEDIA_MUSIC) {
    engine_->setMediaMetadatas(path, job.meta);
    mark();
  }
  QDir().mkpath(QFileInfo(job.target).absolutePath());
  FileMove::Steps steps;
  steps.beforeCopy = mark;
  // A kill right after the file takes its name must not leave the row to
  // download it again: the record says where it went before it goes there.
  const QString duration = job.seconds >= 1 ? StoragePath::durationText(job.seconds) : job.duration;
  steps.beforeName = [&](const QString& name) {
    CompletionRecord{name, QFileInfo(path).size(), job.finishedType, duration}.save(job.tempNames);
  };
  steps.stop = &stopping_;
  result = FileMove::toFreeName(path, job.target, steps, job.numberFrom);
  if (!result.ok()) {
    mark();
    CompletionRecord::remove(job.tempNames);
    qWarning() << "finished download could not be moved to its name:" << job.fileId << result.errorText();
    return result;
  }
  // The mark and whatever the engine left beside its file; the record
  // stays until the library holds the row.
  LibraryItem::removeTempFiles(job.tempNames, result.path, CompletionRecord::pathFor(job.tempNames));
  return result;
}

void FinishedFileWork::handBack() {
  QVector<Job> done;
  {
    QMutexLocker lock(&finishedMutex_);
    done.swap(finished_);
  }
  for (const Job& job : qAsConst(done)) done_(job);
}
