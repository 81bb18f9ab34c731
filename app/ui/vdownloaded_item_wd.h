#pragma once
// One row of the Downloaded page: a copy of what it shows, taken when the
// row is made; only the thumbnail changes later.
#include <QString>
#include <QWidget>

#include "core/library_item.h"

class QListWidgetItem;

class VDownloadedItemWd : public QWidget {
  Q_OBJECT

 public:
  VDownloadedItemWd(QListWidgetItem* listItem, QWidget* parent = nullptr);

  void setFromItem(const LibraryItem& item);
  void startThumbnail(const QString& link, const QString& targetFile);
  int listRow() const;
  int fileId() const { return fileId_; }
  QString kindText() const;

 signals:
  void sItemRomove(int row);
  void sRightClicked(int fileId);

 private slots:
  void onUpdateImage(int callbackId, const QString& imgpath);

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void mouseDoubleClickEvent(QMouseEvent* event) override;

 private:
  QString kindIcon() const;

  int fileId_ = -1;
  int mediaType_ = 0;
  qint64 fileSize_ = 0;
  int thumbnailTask_ = -1;
  QString thumbnailPath_ = QStringLiteral(":/fch/resource/img/default_img.png");
  QString duration_;
  QString title_;
  QString createTime_;
  QString quality_;
  QListWidgetItem* listItem_;
};
