#pragma once
// One parsed medium (its texts, video and audio formats, subtitles, meta and
// thumbnail) and the download actions of the rows that show it.
#include <QJsonObject>
#include <QObject>
#include <QVector>

class QWidget;

struct FormatEntry {
  QString ext;
  QString fileSize;
  QString url;
  QString originAudioUrl;  // video only: the separate audio stream, if any
  QString formatNote;
  QString standbyUrls;  // video only: the standby links joined with ';'
  bool hd = false;
};

struct SubtitleEntry {
  QString abbr;
  QString showname;
  QString url;
};

// What one click on a quality or subtitle row asks the download model for.
struct DownloadRequest {
  bool valid = false;
  int mediaType = 0;   // MEDIA_TYPE bits
  int dialogKind = 0;  // the save dialog's kind
  QString format;
  QString link;
  QString quality;
  QString standby;
};

class VParseResultContainer : public QObject {
  Q_OBJECT

 public:
  VParseResultContainer(QWidget* view, QObject* parent);

  void loadInfo(const QJsonObject& obj);
  void loadDataInfo(const QJsonObject& data);
  void loadAudios(const QJsonObject& data);
  void loadVideos(const QJsonObject& data);
  void loadSubtitles(const QJsonObject& data);
  void batchDownload(int filetype, int quality, const QString& savedir);
  QString suggestedFileName();

  // The request of a quality row (music rows pass their bit rate) or of a
  // subtitle row; invalid when the index is outside its list.
  DownloadRequest qualityRequest(int idx, bool isVideo, int quality) const;
  DownloadRequest subtitleRequest(bool isSubtitle, int subtitleIdx) const;
  // A formatNote as a number: "720p", "720P" and "720" read 720; else 0.
  static int formatNoteNumber(const QString& note);
  static QString viewText(const QString& viewCount, const QString& publishedAt);

  QString title, thumbnail, description, duration, viewText_, url, meta;
  const QVector<FormatEntry>& audios() const { return audios_; }
  const QVector<FormatEntry>& videos() const { return videos_; }
  const QVector<SubtitleEntry>& subtitles() const { return subtitles_; }
  QString thumbnailPath() const { return thumbnailPath_; }
  void clear();

 public slots:
  void onItemDownloadClicked(int idx, bool isVideo, int _quality);
  void onSubtitleDownload(bool isSubtitle, int subtitleIdx);
  void onUpdateImage(int callbackId, const QString& imgpath);

 private:
  void readInfo(const QJsonObject& info);
  void requestThumbnail();
  void startDownload(const DownloadRequest& request);

  QWidget* view_;
  QString fileName_;
  QVector<FormatEntry> audios_;
  QVector<FormatEntry> videos_;
  QVector<SubtitleEntry> subtitles_;
  int thumbnailTask_ = -1;
  QString thumbnailPath_;
};
