/*
 * Turns the JSON of a parsed page into lists of formats and subtitles, and a click on one of them
 * into a DownloadRequest for DataManage. The load methods for the lists append, so clear has to
 * run before another answer is read. qualityRequest and subtitleRequest only build a request;
 * startDownload checks it, asks for a path and adds the download. The thumbnail comes later
 * through onUpdateImage, matched by its task id.
 */
#include "ui/parse/vparse_result_container.h"

#include <QCursor>
#include <QJsonArray>
#include <QJsonDocument>
#include <QWidget>

#include "core/data_manage.h"
#include "core/library_item.h"
#include "core/storage_path.h"
#include "core/vimage_tool.h"
#include "ui/dialogs/vdialogs.h"

namespace {

bool isExt(const QString& ext, const char* name) { return ext.compare(QLatin1String(name), Qt::CaseInsensitive) == 0; }

// The result is OR-ed into a media type, so 0 for other extensions leaves the type as it was.
int streamBits(const QString& ext) {
  if (isExt(ext, "m3u8")) return MEDIA_M3U8;
  if (isExt(ext, "mpd")) return MEDIA_MPD;
  return 0;
}

// A missing key or a value that is not a string gives an empty text; a JSON number is not
// converted.
QString text(const QJsonObject& obj, const char* key) { return obj.value(QLatin1String(key)).toString(); }

// Elements that are not non-empty objects are skipped; the order stays.
template <typename Fn>
void forEachObject(const QJsonObject& data, const char* key, Fn fn) {
  for (const QJsonValue& value : data.value(QLatin1String(key)).toArray()) {
    const QJsonObject obj = value.toObject();
    if (!obj.isEmpty()) fn(obj);
  }
}

FormatEntry readFormat(const QJsonObject& obj) {
  FormatEntry entry;
  entry.ext = text(obj, "ext");
  entry.fileSize = text(obj, "fileSize");
  entry.url = text(obj, "url");
  entry.formatNote = text(obj, "formatNote");
  entry.hd = obj.value(QStringLiteral("hd")).toBool();
  return entry;
}

}  // namespace

VParseResultContainer::VParseResultContainer(QWidget* view, QObject* parent) : QObject(parent), view_(view) {
  // VImageTool is shared, so images requested elsewhere are reported here too; onUpdateImage sorts
  // them out by id.
  connect(VImageTool::instance(), &VImageTool::sUpdateImage, this, &VParseResultContainer::onUpdateImage);
}

// "1200" and "today" give "1200 views  - today"; with one part empty the dash is left out, and
// with both empty the result is empty.
QString VParseResultContainer::viewText(const QString& viewCount, const QString& publishedAt) {
  QString result = viewCount;
  if (!result.isEmpty()) result += QStringLiteral(" views ");
  if (!publishedAt.isEmpty()) {
    if (!result.isEmpty()) result += QStringLiteral(" - ");
    result += publishedAt;
  }
  return result;
}

void VParseResultContainer::readInfo(const QJsonObject& info) {
  title = text(info, "title");
  thumbnail = text(info, "thumbnail");
  description = text(info, "description");
  duration = text(info, "duration");
  viewText_ = viewText(text(info, "view_count"), text(info, "publishedAt"));
}

// An empty object changes nothing. Otherwise the url is set before requestThumbnail, which derives
// the file name from it.
void VParseResultContainer::loadInfo(const QJsonObject& obj) {
  if (obj.isEmpty()) return;
  readInfo(obj);
  url = text(obj, "url");
  requestThumbnail();
}

// Unlike loadInfo this leaves url alone, so the caller sets it beforehand. An empty "info" blanks
// the texts but keeps meta.
void VParseResultContainer::loadDataInfo(const QJsonObject& data) {
  const QJsonObject info = data.value(QStringLiteral("info")).toObject();
  readInfo(info);
  if (!info.isEmpty() && data.contains(QStringLiteral("meta")))
    meta = QString::fromUtf8(QJsonDocument(data.value(QStringLiteral("meta")).toObject()).toJson());
  requestThumbnail();
}

void VParseResultContainer::loadAudios(const QJsonObject& data) {
  forEachObject(data, "audios", [this](const QJsonObject& obj) { audios_.append(readFormat(obj)); });
}

void VParseResultContainer::loadVideos(const QJsonObject& data) {
  forEachObject(data, "videos", [this](const QJsonObject& obj) {
    FormatEntry entry = readFormat(obj);
    entry.originAudioUrl = text(obj, "origin_audio_url");
    QStringList standby;
    for (const QJsonValue& item : obj.value(QStringLiteral("standby_items")).toArray())
      standby.append(item.toObject().value(QStringLiteral("url")).toString());
    // Addresses "a" and "b" become "a;b"; an item without a url leaves an empty piece between the
    // separators.
    entry.standbyUrls = standby.join(QLatin1Char(';'));
    videos_.append(entry);
  });
}

void VParseResultContainer::loadSubtitles(const QJsonObject& data) {
  forEachObject(data, "subtitles", [this](const QJsonObject& obj) {
    subtitles_.append(SubtitleEntry{text(obj, "abbr"), text(obj, "showname"), text(obj, "url")});
  });
}

// fileName_ has to go with the title, or suggestedFileName would keep offering the previous
// medium's name.
void VParseResultContainer::clear() {
  title.clear();
  thumbnail.clear();
  description.clear();
  duration.clear();
  viewText_.clear();
  url.clear();
  meta.clear();
  fileName_.clear();
  audios_.clear();
  videos_.clear();
  subtitles_.clear();
  thumbnailPath_.clear();
}

QString VParseResultContainer::suggestedFileName() {
  if (fileName_.isEmpty()) fileName_ = StoragePath::safeFileName(title);
  return fileName_;
}

void VParseResultContainer::requestThumbnail() {
  // Keeping just the newest id makes onUpdateImage ignore the images of earlier requests.
  thumbnailTask_ = VImageTool::instance()->addTask(thumbnail, StoragePath::thumbnailFile(url));
}

void VParseResultContainer::onUpdateImage(int callbackId, const QString& imgpath) {
  if (callbackId != thumbnailTask_) return;
  thumbnailPath_ = imgpath;
  if (!VImageTool::isPngFile(imgpath)) VImageTool::composeThumbnail(imgpath, 208, 117, duration, 10);
  if (view_) view_->update();
}

// "720p" and "720P" give 720. Whatever is not a plain number after that, such as "1080p60", gives
// 0 and so ranks as the lowest quality.
int VParseResultContainer::formatNoteNumber(const QString& note) {
  QString digits = note;
  if (digits.endsWith(QLatin1Char('p'), Qt::CaseInsensitive)) digits.chop(1);
  bool ok = false;
  const int number = digits.toInt(&ok, 10);
  return ok ? number : 0;
}

// A video index out of range returns before `valid` is set, and startDownload then does nothing.
// For audio the index is not used.
DownloadRequest VParseResultContainer::qualityRequest(int idx, bool isVideo, int quality) const {
  DownloadRequest request;
  if (isVideo) {
    if (idx < 0 || idx >= videos_.size()) return request;
    const FormatEntry& e = videos_[idx];
    request.format = QStringLiteral("mp4");
    request.link = e.url;
    request.quality = e.formatNote;
    request.standby = e.standbyUrls;
    request.dialogKind = MEDIA_VIDEO;
    request.mediaType = MEDIA_VIDEO;
    if (!e.originAudioUrl.isEmpty()) {
      request.mediaType = MEDIA_VIDEO | MEDIA_MUSIC;
      // Picture and sound travel in one link, "video;audio", and the type carries both bits to
      // match.
      request.link = e.url + QLatin1Char(';') + e.originAudioUrl;
    }
    request.mediaType |= streamBits(e.ext);
  } else {
    request.quality = QStringLiteral("%1k").arg(quality);
    request.dialogKind = MEDIA_MUSIC;
    request.mediaType = MEDIA_MUSIC;
    // The user chose an MP3 bit rate: the file is always converted to MP3
    // at that rate, whatever the site's own audio format is (the engine
    // keeps an "m4a" as it comes).
    request.format = QStringLiteral("mp3");
    if (!audios_.isEmpty()) {
      request.link = audios_.first().url;
      request.mediaType |= streamBits(audios_.first().ext);
    } else {
      // The sound of the lowest video quality; a separate audio stream met
      // on the way down wins over a plain link.
      int best = 10000;
      const FormatEntry* chosen = nullptr;
      QString audioLink;
      // For 720p, 360p and 480p the loop takes 720, then 360, and skips 480. Of equal qualities
      // the first stays, and a list with nothing below 10000 leaves `chosen` null.
      for (const FormatEntry& e : videos_) {
        const int n = formatNoteNumber(e.formatNote);
        if (n >= best) continue;
        best = n;
        chosen = &e;
        if (!e.originAudioUrl.isEmpty())
          audioLink = e.originAudioUrl;
        else
          request.link = e.url;
      }
      if (!audioLink.isEmpty()) request.link = audioLink;
      if (chosen) request.mediaType |= streamBits(chosen->ext);
    }
  }
  request.valid = true;
  return request;
}

// The same address serves both kinds; `isSubtitle` only picks the format, "vtt" or "lrc", and the
// matching type.
DownloadRequest VParseResultContainer::subtitleRequest(bool isSubtitle, int subtitleIdx) const {
  DownloadRequest request;
  if (subtitleIdx < 0 || subtitleIdx >= subtitles_.size()) return request;
  request.format = isSubtitle ? QStringLiteral("vtt") : QStringLiteral("lrc");
  request.mediaType = isSubtitle ? MEDIA_SUBTITLE : MEDIA_LYRIC;
  request.dialogKind = request.mediaType;
  request.link = subtitles_[subtitleIdx].url;
  request.valid = true;
  return request;
}

void VParseResultContainer::startDownload(const DownloadRequest& request) {
  if (!request.valid) return;
  // Read before the dialog opens, because the mouse moves while the user picks a path and the
  // animation should start at the click.
  const QPoint cursor = QCursor::pos();
  const QString path = VDialogs::saveFileDialog(view_, suggestedFileName(), request.dialogKind);
  // An empty path means the dialog was cancelled, so nothing is added.
  if (path.isEmpty()) return;
  DataManage* model = DataManage::instance().data();
  model->showBallAnimation(cursor);
  model->addDownload(request.mediaType, path, title, meta, request.format, duration, request.quality, url,
                     request.link, request.standby, thumbnail);
}

void VParseResultContainer::onItemDownloadClicked(int idx, bool isVideo, int _quality) {
  startDownload(qualityRequest(idx, isVideo, _quality));
}

void VParseResultContainer::onSubtitleDownload(bool isSubtitle, int subtitleIdx) {
  startDownload(subtitleRequest(isSubtitle, subtitleIdx));
}

// The video bit decides for mp4, anything else becomes mp3. `savedir` is joined directly to the
// name, so it must end with a separator: "d/" and "clip" give "d/clip.mp4". The three-argument
// arg() replaces all markers at once, so a "%1" within a title stays as it is. The page's url is
// passed on here, not a stream's link.
void VParseResultContainer::batchDownload(int filetype, int quality, const QString& savedir) {
  const QString ext = (filetype & MEDIA_VIDEO) ? QStringLiteral("mp4") : QStringLiteral("mp3");
  const QString path =
      QStringLiteral("%1%2.%3").arg(savedir, StoragePath::safeFileName(suggestedFileName(), '.' + ext), ext);
  DataManage::instance()->addQualityDownload(filetype, quality, path, title, url, thumbnail);
}
