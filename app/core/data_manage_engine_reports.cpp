// The download model's side of the engine's reports: download information
// and format answers, begin, progress, state, done and conversion reports,
// each applied to its row on the GUI thread. The rows themselves, their
// control and their completion are in data_manage.cpp.
#include <QFileInfo>
#include <QJsonDocument>
#include <QMutexLocker>

#include "core/data_manage.h"
#include "core/cookies_manage.h"
#include "core/failure_reason.h"
#include "core/storage_path.h"
#include "core/vrelay_util.h"

namespace {

// Engine states of DownloadOperateStateCallback.
constexpr int kEnginePaused = 2;

}  // namespace

LibraryItemPtr DataManage::takePendingRequest(int requestId) {
  QMutexLocker lock(&mapMutex_);
  LibraryItemPtr item = pending_.take(requestId);
  if (item) {
    item->requestId = -1;
    item->setCallbackId(-1);
  }
  return item;
}

void DataManage::failItem(const LibraryItemPtr& item, int code, const QString& text) {
  if (!item) return;
  item->requestId = -1;
  item->setCallbackId(-1);
  item->setHttpCode(code);
  item->errorText = text;
  item->setSpeed(0);
  item->state_ = FILE_ERROR;
  db_->updateErrorCode(item->fileId, code);
  emit sUpdateLibraryItem(item);
}

void DataManage::failDownload(const LibraryItemPtr& item, int code) {
  item->setHttpCode(code);
  // What was measured before the failure is no speed any more.
  item->setSpeed(0);
  item->state_ = FILE_ERROR;
  item->errorText = FailureReason::ofDownload(code, QFileInfo(item->firstTempFile()).absolutePath(),
                                              item->media_type & (MEDIA_SUBTITLE | MEDIA_LYRIC));
  db_->updateErrorCode(item->fileId, code);
  emit sUpdateLibraryItem(item);
}

void DataManage::onLoginAbandoned() {
  QVector<LibraryItemPtr> waiting;
  {
    QMutexLocker lock(&mapMutex_);
    for (const LibraryItemPtr& item : qAsConst(files_))
      if (item->awaitingLogin) waiting << item;
  }
  for (const LibraryItemPtr& item : waiting) {
    item->awaitingLogin = false;
    emit sUpdateLibraryItem(item);
  }
}

void DataManage::onRequestFromRemoteWwebServer(int callbackId, int httperror, const QString& response) {
  const LibraryItemPtr item = takePendingRequest(callbackId);
  if (!item) return;  // cancelled, removed, or not ours
  if (httperror != 200) {
    failItem(item, httperror);
    return;
  }
  QJsonObject answer;
  if (!StoragePath::parseJsonObject(response, answer)) {
    failItem(item, kAnswerUnreadable);
    return;
  }
  if (answer.value("ext").toString().isEmpty()) {
    const QJsonObject code = answer.value("downloadInfo").toObject().value("code").toObject();
    const QString error = code.value("error").toString();
    if (error == QLatin1String("10003")) {
      item->setHttpCode(10003);
      item->state_ = FILE_ERROR;
      item->awaitingLogin = true;
      item->redirectUrl = code.value("redirect_url").toString();
      db_->updateErrorCode(item->fileId, 10003);
      emit sUpdateLibraryItem(item);
      QString param;
      CookiesManage::appendParam(item->fileId, param);
      CookiesManage::instance()->requestWebLogin(item->redirectUrl, item->sourceUrl, param,
                                                 CookiesManage::RelayReparseItem);
      return;
    }
    // "100031" (a second login case) fails like any other code; starting the
    // row again asks anew.
    bool numeric = false;
    const int number = error.toInt(&numeric);
    failItem(item, numeric ? number : kAnswerUnreadable);
    return;
  }
  if (!applyDownloadFormat(item, answer)) return;
  // A row paused while it was being analysed keeps its new link and waits
  // for the user's start.
  if (item->state() & FILE_PAUSED) {
    emit sUpdateLibraryItem(item);
    return;
  }
  startDownload(item, true);
}

bool DataManage::applyDownloadFormat(const LibraryItemPtr& item, const QJsonObject& answer) {
  const QJsonObject info = answer.value("downloadInfo").toObject();
  if (info.isEmpty()) {
    failItem(item, 0);
    return false;
  }
  const QString ext = info.value("ext").toString();
  const int bit = info.value("bit").toInt();
  QString link;
  int qualityNumber = 0;
  int mediaType = 0;
  if (bit & 2) {
    const QJsonObject video = info.value("video").toObject();
    link = video.value("link").toString();
    qualityNumber = video.value("quality").toInt();
    mediaType = MEDIA_VIDEO;
  }
  if (bit & 1) {
    const QJsonObject audio = info.value("audio").toObject();
    if (!link.isEmpty()) link += ';';
    link += audio.value("link").toString();
    mediaType |= MEDIA_MUSIC;
    if (!(bit & 2)) qualityNumber = audio.value("quality").toInt();
  }
  // Without a link the same request would only repeat forever.
  if (link.isEmpty() || link == QLatin1String(";")) {
    failItem(item, kAnswerUnreadable);
    return false;
  }
  if (ext.compare(QLatin1String("m3u8"), Qt::CaseInsensitive) == 0)
    mediaType |= MEDIA_M3U8;
  else if (ext.compare(QLatin1String("mpd"), Qt::CaseInsensitive) == 0)
    mediaType |= MEDIA_MPD;
  mediaType |= MEDIA_DOWNLOADING;
  // A music row is the MP3 the user chose, at the bit rate chosen: the
  // site's own audio format ("m4a", which the engine keeps as it is) and
  // quality only describe the source.
  const bool mp3 = (mediaType & 3) == MEDIA_MUSIC && item->format == QLatin1String("mp3");
  if (mp3 && item->qualityNumber() > 0) qualityNumber = item->qualityNumber();

  item->downloadUrl = link;
  item->qualityNumber_ = qualityNumber;
  item->quality = qualityText(qualityNumber, mediaType);
  item->duration = answer.value("duration").toString();
  item->meta = info.value("meta").toString();
  if (mediaType != item->media_type || item->temp_filename.isEmpty()) {
    item->media_type = mediaType;
    item->temp_filename = tempFileNames(mediaType, mp3 ? item->format : answer.value("ext").toString());
  }
  db_->updateDownloadInfo(item->fileId, item->media_type, item->meta, item->duration, item->quality,
                          item->downloadUrl, item->temp_filename);
  return true;
}

void DataManage::onSDownloadBegin(int callbackId, int httpCode, qlonglong totoalSize, bool isHttpLive) {
  if (httpCode != 200 && httpCode != 206 && removeAfterCancel(callbackId)) return;
  const LibraryItemPtr item = itemByTaskId(callbackId);
  if (!item) return;
  item->isHttpLive = isHttpLive;
  if (httpCode == 403 && item->mayRetry()) {
    reparseItem(item);
    return;
  }
  if (httpCode != 200 && httpCode != 206) {
    failDownload(item, httpCode);
    return;
  }
  item->setHttpCode(httpCode);
  item->state_ = FILE_DOWNLOADING;
  if (totoalSize > 0) item->setFileSize(totoalSize);
  emit sUpdateLibraryItem(item);
  if (totoalSize > 0) db_->updateFileInfo(item->fileId, totoalSize, item->media_type, item->duration);
}

void DataManage::reparseItem(const LibraryItemPtr& item) {
  if (!item) return;
  const int oldTask = item->callbackId();
  unmapTask(item);
  // Unmapped first, so the cancel's own report finds nothing.
  if (oldTask >= 0) engine_->cancelDownoad(oldTask);
  clearFailure(item);
  item->setRetried();
  item->setCallbackId(-1);
  item->downloadUrl.clear();
  requestDownloadInfo(item);
}

void DataManage::onReparseDownloadItem(int fileId) { reparseItem(itemByFileId(fileId, false)); }

void DataManage::onSDownloading(int callbackId, int /*threadbits*/, int threadIdx, qlonglong totoalSize,
                                qlonglong /*threadBlocksize*/, qlonglong downloadedSize, int downloadSpeed) {
  const LibraryItemPtr item = itemByTaskId(callbackId);
  if (!item) return;
  item->setHttpCode(200);
  item->state_ = FILE_DOWNLOADING;
  item->setTotalSize(totoalSize);
  // An HLS task reports its start once, before it can estimate a size: the
  // estimate arrives with the progress, and the first one is kept in the
  // library so that the bar still has a scale after a restart.
  if ((item->media_type & MEDIA_M3U8) && threadIdx == -1 && totoalSize > 0) {
    const bool first = item->filesize <= 0;
    item->setFileSize(totoalSize);
    if (first) db_->updateFileInfo(item->fileId, item->filesize, item->media_type, item->duration);
  }
  if (threadIdx == -1) {
    item->setDownloadedSize(downloadedSize);
    item->setSpeed(downloadSpeed);
  }
  emit sUpdateLibraryItem(item);
  if (!highSpeed_.contains(callbackId)) {
    highSpeed_.insert(callbackId);
    engine_->setHightSpeedDownload(callbackId, 1);
  }
}

void DataManage::onSDownloadOperateState(int callbackId, int operatecode) {
  if (operatecode == FILE_CANCELLED) removeAfterCancel(callbackId);
  const LibraryItemPtr item = itemByTaskId(callbackId);
  if (!item) return;
  if (operatecode == kEnginePaused && item->isHttpLive) return;
  // The engine may follow its failure report with a cancel: the row shows
  // the failure, once.
  if (operatecode == FILE_CANCELLED && (item->state() & FILE_ERROR)) return;
  item->state_ = operatecode;
  if (operatecode == kEnginePaused) item->state_ |= item->isAudioDownload() ? FILE_CONVERT_PAUSED : FILE_MERGE_PAUSED;
  emit sUpdateLibraryItem(item);
}

void DataManage::onlinkConvertProgress(int callbackId, int filetype, int progress) {
  const LibraryItemPtr item = itemByTaskId(callbackId);
  if (!item) return;
  item->state_ = (filetype & 1) ? FILE_CONVERTING : FILE_MERGING;
  item->setProgress(progress);
  emit sUpdateLibraryItem(item);
}

void DataManage::onSDownloadDone(int callbackId, int threadIdx) {
  if (threadIdx != -1 || removeAfterCancel(callbackId)) return;
  const LibraryItemPtr item = itemByTaskId(callbackId);
  if (!item || item->isLyric()) return;
  finishItem(item->fileId);
}

void DataManage::onConvertSubtitleToLyric(int callbackId, const QString& /*resultLyricFile*/) {
  const LibraryItemPtr item = itemByTaskId(callbackId);
  if (!item || !item->isLyric()) return;
  finishItem(item->fileId);
}

void DataManage::onConvertForWaiting(int fileId) {
  const LibraryItemPtr item = itemByFileId(fileId, true);
  if (!item) return;
  item->state_ = item->isAudioDownload() ? (FILE_CONVERT_WAITING | FILE_CONVERTING) : (FILE_MERGE_WAITING | FILE_MERGING);
  emit sUpdateLibraryItem(item);
}

void DataManage::onConvertProgress(int fileId, int progress) {
  const LibraryItemPtr item = itemByFileId(fileId, true);
  if (!item) return;
  item->state_ = item->isAudioDownload() ? FILE_CONVERTING : FILE_MERGING;
  item->setProgress(progress);
  emit sUpdateLibraryItem(item);
}

void DataManage::onConvertMusicProgress(int fileId, int progress) {
  const LibraryItemPtr item = itemByFileId(fileId, true);
  if (!item) return;
  item->state_ = FILE_CONVERTING;
  item->setProgress(progress);
  emit sUpdateLibraryItem(item);
}

void DataManage::onConvertFinish(int fileId, const QString& /*resultfile*/) {
  const LibraryItemPtr item = itemByFileId(fileId, true);
  if (!item) return;
  finishItem(fileId);
  emit sUpdateLibraryItem(item);
}

void DataManage::onConvertPause(int fileId) {
  const LibraryItemPtr item = itemByFileId(fileId, true);
  if (!item) return;
  item->state_ |= item->isAudio() ? FILE_CONVERT_PAUSED : FILE_MERGE_PAUSED;
  emit sUpdateLibraryItem(item);
}
