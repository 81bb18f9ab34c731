#include "core/data_manage.h"

#include <QCoreApplication>
#include <QDebug>
#include <QFile>
#include <QFileInfo>
#include <QMutexLocker>
#include <QPointer>
#include <QRegularExpression>
#include <QTimer>
#include <QUuid>
#include <algorithm>
#include <cerrno>
#include <utility>

#include "core/completion_record.h"
#include "core/kill_step.h"
#include "core/storage_path.h"
#include "core/vrelay_util.h"

namespace {

QString decimal(int value) { return QString::number(value); }

// Pictures, subtitles and lyrics are one plain file each, which the engine
// fetches with its single-file task.
bool isSingleFile(const LibraryItem& item) { return item.media_type & (MEDIA_IMAGE | MEDIA_SUBTITLE | MEDIA_LYRIC); }

// The program's model, from its first use to the quit: held here, never by
// a static that outlives the application object and works at exit.
QSharedPointer<DataManage> g_program;
bool g_programEnded = false;

// The quit of the program's model (it has stopped its work on the same
// signal), and its library's after it; what is asked later gets nothing.
void endProgramModel() {
  g_programEnded = true;
  if (const QSharedPointer<DataManage> model = std::exchange(g_program, nullptr)) model->quit();
  Database::endInstance();
}

}  // namespace

QSharedPointer<DataManage> DataManage::instance() {
  if (!g_program && !g_programEnded) {
    g_program.reset(new DataManage(Database::instance()));
    // After the model's own quit, which it connected first; a program that
    // never runs its event loop ends it with the application object.
    if (QCoreApplication* app = QCoreApplication::instance())
      QObject::connect(app, &QCoreApplication::aboutToQuit, app, &endProgramModel);
    qAddPostRoutine(&endProgramModel);
  }
  if (!g_program) qWarning() << "DataManage: the model is asked for after the quit";
  return g_program;
}

DataManage::DataManage(QSharedPointer<Database> database, QObject* parent)
    : QObject(parent),
      db_(std::move(database)),
      engine_(VrelayUtil::instance()),
      fileWork_(engine_, [this](const FinishedFileWork::Job& job) { completeItem(job); }) {
  qRegisterMetaType<LibraryItemPtr>("LibraryItemPtr");
  qRegisterMetaType<QVector<LibraryItemPtr>>("QVector<LibraryItemPtr>");
  qRegisterMetaType<PageTypes>("PageTypes");
  VrelayUtil* engine = engine_.data();
  connect(engine, &VrelayUtil::sDownloading, this, &DataManage::onSDownloading);
  connect(engine, &VrelayUtil::sDownloadBegin, this, &DataManage::onSDownloadBegin);
  connect(engine, &VrelayUtil::sDownloadDone, this, &DataManage::onSDownloadDone);
  connect(engine, &VrelayUtil::sDownloadOperateState, this, &DataManage::onSDownloadOperateState);
  connect(engine, &VrelayUtil::sConvertProgress, this, &DataManage::onlinkConvertProgress);
  connect(engine, &VrelayUtil::sReparseDownloadItem, this, &DataManage::onReparseDownloadItem);
  connect(engine, &VrelayUtil::sRequestFromRemoteWwebServer, this, &DataManage::onRequestFromRemoteWwebServer);
  connect(engine, &VrelayUtil::sConvertSubtitleToLyric, this, &DataManage::onConvertSubtitleToLyric);
  // Every program that runs the model quits it when its event loop ends,
  // while the application object and everything the quit uses live.
  if (QCoreApplication* app = QCoreApplication::instance())
    connect(app, &QCoreApplication::aboutToQuit, this, &DataManage::quit);
  QPointer<DataManage> self(this);
  db_->setUnsavedReport([self] {
    if (self) self->tellUnsaved();
  });
}

DataManage::~DataManage() {
  db_->setUnsavedReport(nullptr);
  waitForFinishing();
}

void DataManage::quit() {
  if (ended_) return;
  ended_ = true;
  KillStep::quitBegins();
  // The file work first: a completion it hands back writes the library.
  waitForFinishing();
  const Database::Lost lost = db_->quit();
  if (lost.any()) tellLostAtQuit(lost);
}

void DataManage::tellLostAtQuit(const Database::Lost& lost) {
  QStringList what;
  if (lost.clearings > 0) what << tr("the cleared list of downloaded files");
  if (lost.inserts > 0) what << (lost.inserts == 1 ? tr("1 new download") : tr("%1 new downloads").arg(lost.inserts));
  if (lost.others > 0)
    what << (lost.others == 1 ? tr("1 other change") : tr("%1 other changes").arg(lost.others));
  QString text = tr("Fetchora is closing without saving %1 in its library, and it could not keep them for its next "
                    "start either, so they are lost.")
                     .arg(what.join(tr(" and ")));
  for (const QString& cause : {lost.libraryProblem, lost.fileProblem})
    if (!cause.isEmpty()) text += ' ' + cause;
  qWarning().noquote() << text;
  emit sShowMessage(text);
}

QString DataManage::safeExtension(int mediaType, const QString& ext) {
  static const QRegularExpression plain(QStringLiteral("^[A-Za-z0-9]{1,8}$"));
  if (plain.match(ext).hasMatch()) return ext;
  return (mediaType & MEDIA_VIDEO) ? QStringLiteral("mp4") : QStringLiteral("mp3");
}

QString DataManage::tempFileNames(int mediaType, const QString& ext) {
  const QString stem = StoragePath::downloadingDir() + QUuid::createUuid().toString();
  QString names = stem + '.' + safeExtension(mediaType, ext);
  if ((mediaType & MEDIA_VIDEO) && (mediaType & MEDIA_MUSIC)) names += ';' + stem + QStringLiteral(".aac");
  return names;
}

DataManage::DownloadArgs DataManage::downloadArgs(LibraryItem& item) {
  DownloadArgs args;
  if (isSingleFile(item)) {
    if (item.media_type & (MEDIA_SUBTITLE | MEDIA_LYRIC)) args.quality = kTextFileCapKiB;
    return args;
  }
  args.extra = item.extra;
  args.segmented = 1;
  args.flags = item.isVideo() ? 2 : 1;
  if (item.isM3u8())
    args.flags += 4;
  else if (item.isMpd())
    args.flags += 8;
  args.quality = item.qualityNumber();
  return args;
}

// ---- rows and their control ----

void DataManage::announceLibraryLoad() {
  if (libraryLoading_) return;
  libraryLoading_ = true;
  emit sLibraryLoading(true);
}

void DataManage::loadLibrary() { startLoad(false); }

void DataManage::startLoad(bool again) {
  announceLibraryLoad();
  loadKept_.clear();
  loadComplete_ = true;
  // A first load cut short by another still completes rows and cleans up.
  reloading_ = again && loadedOnce_;
  loadLibraryAfter(++loadRun_, 0);
}

void DataManage::loadLibraryAfter(int run, int afterFileId) {
  if (run != loadRun_) return;
  // The writes the last run kept are being made: the pages show the rows
  // once they are, not what those writes change.
  if (afterFileId == 0 && db_->keptWritesUnderWay()) {
    QTimer::singleShot(kKeptWritesPollMs, this, [this, run] { loadLibraryAfter(run, 0); });
    return;
  }
  // The first piece comes at once (a screenful, and the whole of a small
  // library); the rest of a large one piece by piece.
  const int piece = afterFileId == 0 ? kLibraryFirstPiece : kLibraryPiece;
  bool complete = false;
  QVector<LibraryItemPtr> items = db_->selectLibraryItems(afterFileId, piece, &complete);
  const bool more = complete && items.size() == piece;
  const int lastRead = items.isEmpty() ? afterFileId : items.last()->fileId;
  // Once the list is cleared, nothing of a load begun before reaches it.
  dropCleared(items);
  // A library that could not be read (held by another program, damaged) is
  // not an empty one: nothing is cleaned up or completed on its word. A
  // second load only shows the rows again.
  loadComplete_ = loadComplete_ && complete;
  if (complete && !reloading_) {
    for (const LibraryItemPtr& item : qAsConst(items)) {
      if (item->isDownloading()) loadKept_ << item;
      completeRecorded(item);
    }
  }
  // The clean-up needs every unfinished row of the library.
  if (!more && loadComplete_ && !reloading_) removeStrayWorkFiles(loadKept_);
  if (!more) loadKept_.clear();
  if (!more && !reloading_) loadedOnce_ = true;
  // Rows started in the first moments are already held: the pages must see
  // the same objects, not a second copy of each.
  for (LibraryItemPtr& item : items) item = adopt(item);
  // A timer, not a queued call: queued calls posted while the queue is
  // being worked run in the same pass, so two pieces could run back to
  // back; between timers the window paints and takes its input.
  if (more) QTimer::singleShot(1, this, [this, run, lastRead] { loadLibraryAfter(run, lastRead); });
  emit sInsertLibraryAllItems(items);
  if (!more) {
    libraryLoading_ = false;
    emit sLibraryLoading(false);
  }
}

void DataManage::dropCleared(QVector<LibraryItemPtr>& rows) const {
  // Looked up once for the piece: the queue of waiting writes can be long.
  const QVector<const LibraryWrite*> clearings = db_->waitingClearings();
  if (clearings.isEmpty()) return;
  const auto cleared = [this, &clearings](const LibraryItemPtr& row) {
    return clearedAfterTheirRecord_.contains(row->fileId) ||
           std::any_of(clearings.cbegin(), clearings.cend(),
                       [&row](const LibraryWrite* clearing) { return !clearing->clearKeeps(*row); });
  };
  rows.erase(std::remove_if(rows.begin(), rows.end(), cleared), rows.end());
}

QString DataManage::qualityText(int number, int mediaType) {
  return QStringLiteral("%1%2").arg(number).arg((mediaType & MEDIA_VIDEO) ? QStringLiteral("p") : QStringLiteral("k"));
}

LibraryItemPtr DataManage::adopt(const LibraryItemPtr& fresh) {
  if (!fresh || fresh->fileId <= 0) return fresh;
  {
    QMutexLocker lock(&mapMutex_);
    if (const LibraryItemPtr held = files_.value(fresh->fileId)) return held;
    if (const LibraryItemPtr shown = known_.value(fresh->fileId).toStrongRef()) return shown;
    if (known_.size() >= sweepKnownAt_) {
      for (auto it = known_.begin(); it != known_.end();) {
        if (it.value().isNull())
          it = known_.erase(it);
        else
          ++it;
      }
      sweepKnownAt_ = qMax(256, known_.size() * 2);
    }
    known_.insert(fresh->fileId, fresh);
  }
  if (fresh->isDownloading() && fresh->callbackId() < 0) showBytesOnDisk(*fresh);
  return fresh;
}

void DataManage::showBytesOnDisk(LibraryItem& item) {
  // A row read back from the library: its download resumes from what the
  // temporary files already hold, so that is what it has, out of the size
  // the library knows (the bar's scale).
  item.fileComplete = item.hasFinishedFile();
  if (item.fileComplete) {
    const qint64 size = QFileInfo(item.firstTempFile()).size();
    item.filesize = size;
    item.setDownloadedSize(size);
  } else {
    item.setDownloadedSize(item.bytesOnDisk());
  }
  item.setTotalSize(item.filesize);
}

void DataManage::forget(int fileId) {
  QMutexLocker lock(&mapMutex_);
  known_.remove(fileId);
}

void DataManage::clearFailure(const LibraryItemPtr& item) {
  item->awaitingLogin = false;
  if (item->state() & FILE_ERROR) db_->updateErrorCode(item->fileId, 0);
}

void DataManage::removeStrayWorkFiles(const QVector<LibraryItemPtr>& rows) {
  // What a killed run left in the downloading folder (a half-joined video,
  // a half-converted song, the files of a row deleted meanwhile) belongs to
  // no unfinished row; the files of unfinished rows stay for their resume.
  QSet<QString> kept;
  const auto keep = [&kept](const LibraryItemPtr& item) {
    if (item->isDownloading())
      for (const QString& stem : item->workStems()) kept.insert(stem);
  };
  for (const LibraryItemPtr& item : rows) keep(item);
  {
    QMutexLocker lock(&mapMutex_);
    for (const LibraryItemPtr& item : qAsConst(files_)) keep(item);
  }
  LibraryItem::removeWorkFilesIf([&kept](const QString& stem) { return !kept.contains(stem); });
}

bool DataManage::storedOrFailed(const LibraryItemPtr& item) {
  if (item->fileId > 0) return true;
  // Nothing was stored: the row cannot be followed or resumed, so it is
  // shown as failed and never started.
  item->setHttpCode(0);
  item->state_ = FILE_ERROR;
  const QString problem = db_->writeProblem();
  const QString refused = tr("The download could not be added to the library.");
  emit sShowMessage(problem.isEmpty() ? refused : refused + ' ' + problem);
  return false;
}

LibraryItemPtr DataManage::addDownload(int mediaType, const QString& filePath, const QString& title,
                                       const QString& meta, const QString& format, const QString& duration,
                                       const QString& quality, const QString& sourceUrl,
                                       const QString& downloadUrl, const QString& extra, const QString& thumbnail) {
  LibraryItemPtr item = LibraryItemPtr::create();
  item->media_type = mediaType | MEDIA_DOWNLOADING;
  item->title = title;
  item->duration = duration;
  item->quality = quality;
  item->meta = meta;
  item->format = safeExtension(mediaType, format);
  item->downloadUrl = downloadUrl;
  item->sourceUrl = sourceUrl;
  item->temp_filename = tempFileNames(mediaType, format);
  item->filepath = filePath;
  item->extra = extra;
  item->thumbnail = thumbnail;
  insertRow(item, [this, item](bool shown) { startDownload(item, shown); });
  return item;
}

void DataManage::insertRow(const LibraryItemPtr& item, std::function<void(bool shown)> stored, bool alreadyShown) {
  // Until the library gives the row its id, the row has one no other row
  // has, so that a row shown meanwhile is told apart from the others.
  if (item->fileId >= -1) item->fileId = --lastProvisionalId_;
  awaitingRow_.insert(item->fileId, item);
  // Taken at once, unless the program's own library work holds the library:
  // then once that is done, while the window goes on.
  QPointer<DataManage> self(this);
  const auto shown = QSharedPointer<bool>::create(alreadyShown);
  const Database::Write answer = db_->insertLibraryItem(
      *item, [self, item, shown, stored = std::move(stored)](Database::Outcome outcome, int fileId) {
        // Kept in the file of kept writes, the row is made once the library
        // takes it: later in this run (its row then starts), or by the next
        // start. Meanwhile it waits.
        if (!self || outcome == Database::Outcome::Kept) return;
        // The library takes rows again: a later wait is told anew.
        if (outcome == Database::Outcome::Made) self->waitTold_ = false;
        self->awaitingTicket_.remove(item->fileId);
        if (!self->awaitingRow_.remove(item->fileId)) {
          // Deleted while it waited: its row is marked removed once made.
          if (fileId > 0) self->db_->removeLibraryItem(fileId);
          return;
        }
        if (outcome == Database::Outcome::Made && fileId > 0) item->fileId = fileId;
        if (!self->storedOrFailed(item)) {
          if (*shown)
            emit self->sUpdateLibraryItem(item);
          else
            emit self->sInsertLibraryItem(item);
          return;
        }
        self->adopt(item);
        stored(*shown);
      });
  if (answer > 0) {
    awaitingTicket_.insert(item->fileId, answer);
    // A click on Download that showed nothing would invite a second one.
    item->state_ = FILE_WAITING;
    tellRowsWait();
    if (*shown) {
      emit sUpdateLibraryItem(item);
      return;
    }
    *shown = true;
    emit sInsertLibraryItem(item);
  }
}

void DataManage::insertAgain(const LibraryItemPtr& item) {
  item->setHttpCode(200);
  item->errorText.clear();
  insertRow(
      item,
      [this, item](bool) {
        {
          QMutexLocker lock(&mapMutex_);
          files_.insert(item->fileId, item);
        }
        startDownload(item, true);
      },
      true);
}

LibraryItemPtr DataManage::addQualityDownload(int mediaType, int qualityNumber, const QString& filePath,
                                              const QString& title, const QString& sourceUrl,
                                              const QString& thumbnail) {
  LibraryItemPtr item = LibraryItemPtr::create();
  item->media_type = mediaType | MEDIA_DOWNLOADING;
  item->title = title;
  item->quality = qualityText(qualityNumber, mediaType);
  item->format = (mediaType & MEDIA_VIDEO) ? QStringLiteral("mp4") : QStringLiteral("mp3");
  item->sourceUrl = sourceUrl;
  item->filepath = filePath;
  item->thumbnail = thumbnail;
  insertRow(item, [this, item](bool shown) {
    if (!shown) emit sInsertLibraryItem(item);
    {
      QMutexLocker lock(&mapMutex_);
      files_.insert(item->fileId, item);
    }
    startDownload(item, true);
  });
  return item;
}

void DataManage::startDownload(const LibraryItemPtr& item, bool update) {
  // A row the library refused before it had an id: started again, it asks
  // the library again.
  if (item && item->fileId < -1 && (item->state() & FILE_ERROR) && !awaitingRow_.contains(item->fileId)) {
    insertAgain(item);
    return;
  }
  if (!item || item->fileId <= 0 || finishing_.contains(item->fileId)) return;
  if (item->state() & (FILE_DOWNLOADING | FILE_CONVERTING | FILE_MERGING | FILE_MOVING)) return;
  if (item->callbackId() >= 0 && (item->state() & FILE_ERROR) && isSingleFile(*item)) {
    // The single-file task runs beside the engine's queue, so the engine
    // cannot start it again: once it has failed, it is over, and the row
    // gets a task of its own as a row without one does.
    unmapTask(item);
    item->setCallbackId(-1);
  }
  clearFailure(item);
  item->errorText.clear();
  if (item->callbackId() < 0 && item->isDownloading() && item->hasFinishedFile()) {
    // The engine finished this file before: the move failed or the program
    // ended during it. Only the move is left to do.
    {
      QMutexLocker lock(&mapMutex_);
      files_.insert(item->fileId, item);
    }
    finishItem(item->fileId);
    return;
  }
  item->fileComplete = false;
  item->state_ = FILE_WAITING;
  if (item->callbackId() >= 0) {
    // The engine reports the task's return to its queue during the call.
    engine_->goonDownload(item->callbackId());
    return;
  }
  if (item->downloadUrl.isEmpty()) {
    if (item->hasPendingRequest())
      emit sUpdateLibraryItem(item);
    else
      requestDownloadInfo(item);
    return;
  }
  const DownloadArgs args = downloadArgs(*item);
  const int id = engine_->downloadFile(item->downloadUrl, item->temp_filename, args.segmented, args.flags,
                                       args.quality, args.extra);
  if (id <= 0) {
    failItem(item, kNotStarted);
    if (!update) emit sInsertLibraryItem(item);
    return;
  }
  item->setCallbackId(id);
  {
    QMutexLocker lock(&mapMutex_);
    files_.insert(item->fileId, item);
    tasks_.insert(id, item);
  }
  item->state_ = FILE_WAITING;
  if (update)
    emit sUpdateLibraryItem(item);
  else
    emit sInsertLibraryItem(item);
}

void DataManage::requestDownloadInfo(const LibraryItemPtr& item) {
  if (!item) return;
  const int id = engine_->parseUrl(item->isAudio() ? 1 : 2, item->sourceUrl, item->qualityNumber(),
                                   QStringLiteral("vtt"), QStringLiteral("en"), QString(), true,
                                   decimal(item->fileId));
  if (id <= 0) {
    failItem(item, kNotStarted);
    return;
  }
  item->setRequestId(id);
  item->state_ = FILE_ANALYZING | FILE_WAITING;
  {
    QMutexLocker lock(&mapMutex_);
    pending_.insert(id, item);
    files_.insert(item->fileId, item);
  }
  emit sUpdateLibraryItem(item);
}

void DataManage::pauseDownload(const LibraryItemPtr& item) {
  if (!item || item->isHttpLive || !item->canPause() || finishing_.contains(item->fileId)) return;
  item->state_ = FILE_PAUSED;
  engine_->pauseDownload(item->callbackId());
  emit sUpdateLibraryItem(item);
}

void DataManage::cancelDownload(const LibraryItemPtr& item) {
  if (!item) return;
  if (item->callbackId() >= 0)
    engine_->cancelDownoad(item->callbackId());
  else if (item->hasPendingRequest())
    engine_->cancelDownoad(item->requestId);
  unmapAll(item);
}

void DataManage::removeItem(const LibraryItemPtr& item) {
  if (!item) return;
  if (awaitingRow_.remove(item->fileId)) {
    // Nothing of it exists yet but its row on the page, and its insert
    // waiting for the library, which is not made now (nor by the next start
    // when it was kept for it).
    db_->withdraw(awaitingTicket_.take(item->fileId));
    emit sRemoveLibraryItem(item);
    return;
  }
  // A DASH task may still write after the cancel call returns; its files go
  // when the engine reports that the task has ended.
  const bool finishing = finishing_.contains(item->fileId);
  const bool afterCancel = !finishing && item->isDownloading() && item->isMpd() && item->callbackId() >= 0;
  if (finishing) removedWhileFinishing_.insert(item->fileId);
  if (afterCancel) {
    QMutexLocker lock(&mapMutex_);
    cancelling_.insert(item->callbackId(), item);
  }
  // The engine has ended the task of a row being completed; its files are
  // the worker's now.
  if (!finishing) cancelDownload(item);
  // A finished row's file is ours and goes before its row: a kill in
  // between leaves a row without its file, never a file no row names. A
  // row being completed loses its row and files once the worker is done
  // with them, for the same reason.
  if (!item->isDownloading()) item->removeFiles();
  if (!finishing && item->fileId > 0) db_->removeLibraryItem(item->fileId);
  unrecorded_.remove(item->fileId);
  unrecordedTicket_.remove(item->fileId);
  unmapAll(item);
  forget(item->fileId);
  emit sRemoveLibraryItem(item);
  // An unfinished row owns only our temporary files; what sits at its
  // target path may be the user's own file.
  if (item->isDownloading() && !afterCancel && !finishing) item->removeTempFiles();
}

bool DataManage::removeAfterCancel(int engineId) {
  LibraryItemPtr item;
  {
    QMutexLocker lock(&mapMutex_);
    item = cancelling_.take(engineId);
  }
  if (!item) return false;
  item->removeTempFiles();
  return true;
}

void DataManage::removeArchivedItems() {
  // The list the user cleared: rows still being worked on (downloading, or
  // their files being put in place) stay, and are recorded after it.
  QList<int> kept;
  {
    QMutexLocker lock(&mapMutex_);
    kept = files_.keys();
  }
  kept += finishing_.keys();
  // Finished rows whose record waits for the library are recorded first,
  // and then cleared with the rest.
  for (auto it = unrecorded_.cbegin(); it != unrecorded_.cend(); ++it) clearedAfterTheirRecord_.insert(it.key());
  QPointer<DataManage> self(this);
  const auto told = QSharedPointer<bool>::create(false);
  const auto waits = [self, told] {
    if (!self || *told) return;
    *told = true;
    self->tellClearingWaits();
  };
  db_->clearFinishedRows(
      kept,
      [self, kept, waits](Database::Outcome outcome, int) {
        if (!self) return;
        if (!self->db_->clearingWaits()) self->clearedAfterTheirRecord_.clear();
        if (outcome == Database::Outcome::Made) {
          // It ends the wait it told of: a later one is told anew.
          self->waitTold_ = false;
          self->archivedItemsRemoved(kept);
        } else if (outcome == Database::Outcome::Kept) {
          waits();
        } else {
          self->clearingRefused();
        }
      },
      waits);
}

QString DataManage::remedy(Database::Cause cause) {
  switch (cause) {
    case Database::Cause::Held:
      return tr("Close the program that uses the library");
    case Database::Cause::ReadOnly:
      return tr("Make its folder writable");
    case Database::Cause::Full:
      return tr("Make room on its disk");
    default:
      return tr("Close the program that uses the library, make room on its disk, or make its folder writable");
  }
}

void DataManage::tellClearingWaits() {
  // The downloads asked while it waits wait with it: this is the one
  // message of the episode.
  waitTold_ = true;
  const QString problem = db_->writeProblem();
  // Nothing is promised for the next start here: the clearing is only
  // kept for it once the file of kept writes holds it.
  emit sShowMessage(tr("The list of downloaded files is not cleared in the library yet.") +
                    (problem.isEmpty() ? QString() : ' ' + problem) + ' ' +
                    tr("%1: Fetchora clears the list as soon as it can write the library again.")
                        .arg(remedy(db_->writeCause())));
}

void DataManage::tellRowsWait() {
  // Rows that wait behind the program's own work say nothing; those that
  // wait for another program are told once, however many are asked.
  if (waitTold_ || db_->writeCause() != Database::Cause::Held) return;
  waitTold_ = true;
  emit sShowMessage(tr("New downloads wait to be added to the library.") + ' ' + db_->writeProblem() + ' ' +
                    tr("%1: Fetchora adds and starts them as soon as it can write the library again.")
                        .arg(remedy(Database::Cause::Held)));
}

void DataManage::tellUnsaved() {
  // A finished row whose write was given up has its completion record,
  // which lets the next start record it whatever becomes of the write: it
  // is told as kept by that record (or as not kept when the record could
  // not be written either). A row whose write is still within its tries is
  // not told yet.
  const QSet<Database::Write> givenUp = db_->givenUp();
  for (const LibraryItemPtr& item : unrecorded_.values())
    if (givenUp.contains(unrecordedTicket_.value(item->fileId))) recordSettled(item, false, {});
  const int asked = awaitingRow_.size();
  QStringList what;
  if (db_->clearingWaits()) what << tr("the cleared list of downloaded files");
  if (asked > 0) what << (asked == 1 ? tr("1 new download") : tr("%1 new downloads").arg(asked));
  if (what.isEmpty()) return;
  const QString problem = db_->writeProblem();
  // A sentence of its own, it goes on after the colon.
  QString fileProblem = db_->journalProblem();
  if (!fileProblem.isEmpty()) fileProblem[0] = fileProblem[0].toLower();
  QString text = tr("Fetchora has not saved %1 in its library yet.").arg(what.join(tr(" and "))) +
                 (problem.isEmpty() ? QString() : ' ' + problem) + ' ' +
                 tr("Nor could it keep them for its next start: %1").arg(fileProblem) + ' ' +
                 tr("They wait while Fetchora runs and are saved as soon as the library can be written, but they "
                    "are lost if Fetchora ends before. Close the program that uses the library, make room on its "
                    "disk, or make its folder writable.");
  // The finished rows given up with them are told in the same message.
  if (!untold_.isEmpty()) {
    text += '\n' + unrecordedText(untold_, QString());
    untold_.clear();
  }
  emit sShowMessage(text);
}

void DataManage::clearingRefused() {
  const QString problem = db_->writeProblem();
  emit sShowMessage(tr("The list of downloaded files could not be cleared, so it is shown again.") +
                    (problem.isEmpty() ? QString() : ' ' + problem));
  // The library still holds the rows: the list shows them again.
  startLoad(true);
}

void DataManage::archivedItemsRemoved(const QList<int>& kept) {
  const QSet<int> stay(kept.begin(), kept.end());
  QMutexLocker lock(&mapMutex_);
  for (auto it = known_.begin(); it != known_.end();) {
    const LibraryItemPtr item = it.value().toStrongRef();
    if (!stay.contains(it.key()) && (!item || !item->isDownloading()))
      it = known_.erase(it);
    else
      ++it;
  }
}

LibraryItemPtr DataManage::itemByFileId(int fileId, bool memoryOnly) {
  {
    QMutexLocker lock(&mapMutex_);
    const LibraryItemPtr held = files_.value(fileId);
    if (held || memoryOnly) return held;
  }
  // A row not held by the model may still be shown by a page: that object,
  // not a second copy read from the library.
  return adopt(db_->selectLibraryItem(fileId));
}

LibraryItemPtr DataManage::itemByTaskId(int engineId) {
  QMutexLocker lock(&mapMutex_);
  const LibraryItemPtr task = tasks_.value(engineId);
  return task ? task : pending_.value(engineId);
}

void DataManage::setDownloadingCount(int count) { emit sDownloadintCountUpdated(count); }

void DataManage::showParsedArrayResult(const QString& sourceUrl, const QJsonObject& dataobj) {
  emit sShowParsedArrayResult(sourceUrl, dataobj);
  emit sSwitchMainwindowPage(SearchPage);
}

void DataManage::showBallAnimation(const QPoint& globalPt) { emit sShowBallAnimation(globalPt); }

void DataManage::viewSourceLink(const QString& link) {
  emit sViewSourceLink(link);
  emit sSwitchMainwindowPage(OnlinePage);
}

void DataManage::unmapTask(const LibraryItemPtr& item) {
  QMutexLocker lock(&mapMutex_);
  tasks_.remove(item->callbackId());
}

void DataManage::unmapAll(const LibraryItemPtr& item) {
  QMutexLocker lock(&mapMutex_);
  if (item->hasPendingRequest()) pending_.remove(item->requestId);
  if (item->callbackId() >= 0) tasks_.remove(item->callbackId());
  files_.remove(item->fileId);
}

// ---- completion ----

LibraryItemPtr DataManage::finishItem(int fileId) {
  const LibraryItemPtr item = itemByFileId(fileId, true);
  if (!item || item->media_type == 0 || !item->isDownloading() || finishing_.contains(fileId)) return item;
  FinishedFileWork::Job job;
  job.fileId = fileId;
  job.finishedType = LibraryItem::finishedType(item->media_type);
  job.tempNames = item->temp_filename;
  job.target = item->filepath;
  job.numberFrom = StoragePath::numberingBase(item->filepath, item->title);
  job.meta = item->meta;
  job.duration = item->duration;
  finishing_.insert(fileId, item);
  fileWork_.start(job);
  // Until the file is at its name the row is not complete: a copy to a slow
  // disk shows as such.
  item->state_ = FILE_MOVING;
  item->setSpeed(0);
  emit sUpdateLibraryItem(item);
  return item;
}

void DataManage::completeItem(const FinishedFileWork::Job& job) {
  const LibraryItemPtr item = finishing_.take(job.fileId);
  if (!item) return;
  if (removedWhileFinishing_.remove(job.fileId)) {
    // Deleted while its file was put in place: the finished file is ours.
    // The row goes only after its files, so that a kill in between never
    // leaves a file that no row names.
    if (job.moved.ok()) QFile::remove(job.moved.path);
    LibraryItem::removeTempFiles(job.tempNames, job.target);
    db_->removeLibraryItem(job.fileId);
    return;
  }
  if (job.moved.error == ECANCELED) {
    // The program is ending: the file stays at its temporary name, marked
    // finished, and the next start moves it.
    unmapAll(item);
    return;
  }
  const int runningType = item->media_type;
  item->media_type = job.finishedType;
  if (job.seconds >= 1) item->duration = StoragePath::durationText(job.seconds);
  if (job.size > 0) item->setFileSize(job.size);
  if (!job.moved.ok()) {
    // The file stays where the engine left it, marked finished, and the row
    // stays on the Downloading page; starting it again only moves it.
    item->media_type = runningType;
    unmapTask(item);
    failItem(item, kMoveFailed, job.moved.errorText());
    return;
  }
  item->filepath = job.moved.path;
  recordFinished(item, [this, tempNames = job.tempNames] { fileWork_.removeRecord(tempNames); });
  unmapAll(item);
  item->state_ = FILE_DOWNLOADED;
  emit sArchivesLibraryItem(item);
  emit sDownloadComplete(item);
}

void DataManage::recordFinished(const LibraryItemPtr& item, std::function<void()> written) {
  unrecorded_.insert(item->fileId, item);
  QPointer<DataManage> self(this);
  const Database::Write ticket = db_->updateFileInfoAndPath(
      item->fileId, item->filesize, item->media_type, item->duration, item->filepath,
      [self, item, written = std::move(written)](Database::Outcome outcome, int) {
        if (self) self->recordSettled(item, outcome == Database::Outcome::Made, written);
      });
  if (ticket > 0 && unrecorded_.value(item->fileId) == item) unrecordedTicket_.insert(item->fileId, ticket);
}

void DataManage::setRecordRetry(int attempts, int intervalMs) { db_->setRetryLimit(attempts, intervalMs); }

void DataManage::recordSettled(const LibraryItemPtr& item, bool written, const std::function<void()>& then) {
  // Kept for the next start and then made in this run after all: its
  // completion record is no longer needed.
  if (written && keptForNextStart_.remove(item->fileId)) {
    then();
    return;
  }
  // A row deleted meanwhile is no longer ours to record or to tell of.
  if (unrecorded_.value(item->fileId) != item) return;
  unrecorded_.remove(item->fileId);
  unrecordedTicket_.remove(item->fileId);
  if (written) {
    then();
    return;
  }
  keptForNextStart_.insert(item->fileId);
  // The file is in place but the library still holds the row as
  // downloading: the record lets the next start complete the row instead of
  // downloading it again. The worker wrote it before the move; writing it
  // again here would wait for the disk on the window's thread.
  const bool kept =
      QFileInfo::exists(CompletionRecord::pathFor(item->temp_filename)) ||
      CompletionRecord{item->filepath, item->filesize, item->media_type, item->duration}.save(item->temp_filename);
  untold_.append({item, kept});
  // The writes the library gives up end together: one message for them.
  if (!tellScheduled_) {
    tellScheduled_ = true;
    QTimer::singleShot(0, this, &DataManage::tellUnrecorded);
  }
}

void DataManage::tellUnrecorded() {
  tellScheduled_ = false;
  if (untold_.isEmpty()) return;
  const QVector<Untold> rows = std::move(untold_);
  untold_.clear();
  const QString problem = db_->writeProblem();
  emit sShowMessage(unrecordedText(rows, problem.isEmpty() ? QString() : ' ' + problem));
}

QString DataManage::unrecordedText(const QVector<Untold>& rows, const QString& why) const {
  QString text;
  if (rows.size() == 1) {
    const Untold& row = rows.first();
    text = tr("\"%1\" is downloaded and saved as %2, but Fetchora could not record it in its library.")
               .arg(row.item->title, row.item->filepath) +
           why + ' ' +
           (row.kept ? tr("Fetchora records it when it starts next time.")
                     : tr("Fetchora could not keep a note of it either: the next start shows it as unfinished."));
  } else {
    QStringList kept, lost;
    for (const Untold& row : rows)
      (row.kept ? kept : lost) << tr("\"%1\" as %2").arg(row.item->title, row.item->filepath);
    text = tr("%1 downloads are saved, but Fetchora could not record them in its library.").arg(rows.size()) + why;
    if (!kept.isEmpty()) text += '\n' + tr("Fetchora records these when it starts next time:") + '\n' + kept.join('\n');
    if (!lost.isEmpty())
      text += '\n' + tr("Fetchora could not keep a note of these either: the next start shows them as unfinished:") +
              '\n' + lost.join('\n');
  }
  return text;
}

void DataManage::completeRecorded(const LibraryItemPtr& item) {
  if (!item->isDownloading()) return;
  const std::optional<CompletionRecord> record = CompletionRecord::load(*item);
  if (!record) return;
  // The last run finished this row's file but could not record it.
  item->filepath = record->filepath;
  item->filesize = record->filesize;
  item->media_type = record->media_type;
  item->duration = record->duration;
  item->setHttpCode(200);
  item->state_ = FILE_DOWNLOADED;
  recordFinished(item, [item] { LibraryItem::removeTempFiles(item->temp_filename, item->filepath); });
}

void DataManage::waitForFinishing() {
  // A copy to a slow disk would hold the end of the program: it stops, and
  // the next start moves the file again.
  fileWork_.stop();
  fileWork_.waitForDone();
}
