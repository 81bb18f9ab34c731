#pragma once
// Thumbnails: VImageTool downloads each picture once through the engine into
// its cache file on a worker thread of its own and tells the rows that asked
// when the file is ready; the rows turn it into a rounded thumbnail with a
// duration badge (composeThumbnail). VLoadingImageManage draws the frames of
// the rotating-dots loading animation.
#include <QList>
#include <QMap>
#include <QMutex>
#include <QObject>
#include <QPixmap>
#include <QSharedPointer>
#include <QString>
#include <QThread>
#include <QVector>
#include <QWaitCondition>

class VImageTool : public QThread {
  Q_OBJECT

 public:
  struct ImageTask {
    QString url;
    QString imgpath;
    int attempts = 0;
    int id = 0;
  };
  using ImageTaskPtr = QSharedPointer<ImageTask>;

  static VImageTool* instance(QObject* parent = nullptr);

  int addTask(const QString& url, const QString& imgpath);
  void stop();

  static bool composeThumbnail(const QString& path, int width, int height, const QString& text, int radius);
  static bool isPngFile(const QString& path);

 signals:
  void sUpdateImage(int callbackId, const QString& imgpath);

 public slots:
  void onDownloadBegin(int callbackId, int httpCode, qlonglong totoalSize, bool isHttpLive);
  void onDownloadDone(int callbackId, int threadIdx);

 protected:
  void run() override;

 private:
  explicit VImageTool(QObject* parent);

  QMutex mutex_;
  QWaitCondition wake_;
  QList<ImageTaskPtr> queue_;
  QMap<int, ImageTaskPtr> running_;
  int nextId_ = 0;
  bool active_ = false;
};

class VLoadingImageManage : public QObject {
  Q_OBJECT

 public:
  static VLoadingImageManage* instance();

  void loadingFrames(int key);
  QPixmap frame(int key, int index) const;
  int frameCount(int key) const { return frames_.value(key).size(); }

 private:
  VLoadingImageManage();

  QMap<int, QVector<QPixmap>> frames_;
  QPixmap default_;
};
