/*
 * Paints one row of the downloaded list from values copied out of a library item, with no child
 * widgets for its texts. setFromItem() fills the row, startThumbnail() asks the shared image tool
 * for a picture, and onUpdateImage() stores its path and repaints. The mouse handlers use only the
 * file id: a right click reports it, a double click looks the item up and plays its file.
 */
#include "ui/vdownloaded_item_wd.h"

#include <QListWidget>
#include <QMouseEvent>
#include <QPainter>

#include "core/data_manage.h"
#include "core/storage_path.h"
#include "core/vimage_tool.h"
#include "ui/vdesktop_open.h"

VDownloadedItemWd::VDownloadedItemWd(QListWidgetItem* listItem, QWidget* parent)
    : QWidget(parent), listItem_(listItem) {
  // The image tool is shared, so this signal also brings the results of other rows;
  // onUpdateImage() sorts them out by task id.
  connect(VImageTool::instance(), SIGNAL(sUpdateImage(int, const QString&)), this,
          SLOT(onUpdateImage(int, const QString&)));
  if (listItem_) listItem_->setSizeHint(QSize(0, 100));
}

void VDownloadedItemWd::setFromItem(const LibraryItem& item) {
  fileId_ = item.fileId;
  duration_ = item.duration;
  title_ = item.title;
  mediaType_ = item.media_type;
  createTime_ = item.createtm;
  fileSize_ = item.filesize;
  quality_ = item.quality;
}

void VDownloadedItemWd::startThumbnail(const QString& link, const QString& targetFile) {
  // A second call replaces the id, so a late result of the earlier task is ignored.
  thumbnailTask_ = VImageTool::instance()->addTask(link, targetFile);
}

// Asked of the list each time, as a row number changes when other rows come or go; -1 without an
// item or a list.
int VDownloadedItemWd::listRow() const {
  return listItem_ && listItem_->listWidget() ? listItem_->listWidget()->row(listItem_) : -1;
}

// The kinds are bits and the first match wins: an item with both video and subtitle bits gets the
// video icon. kindText() must test in the same order, or icon and text would disagree.
QString VDownloadedItemWd::kindIcon() const {
  if (mediaType_ & MEDIA_VIDEO) return QStringLiteral(":/fch/resource/img/video.png");
  if (mediaType_ & MEDIA_MUSIC) return QStringLiteral(":/fch/resource/img/music.png");
  if (mediaType_ & MEDIA_SUBTITLE) return QStringLiteral(":/fch/resource/img/cc.png");
  if (mediaType_ & MEDIA_LYRIC) return QStringLiteral(":/fch/resource/img/lyrics.png");
  return QString();
}

QString VDownloadedItemWd::kindText() const {
  if (mediaType_ & MEDIA_VIDEO) return QStringLiteral("%1 \t\t\t  MP4").arg(quality_);
  if (mediaType_ & MEDIA_MUSIC) return QStringLiteral("%1 \t\t\t  MP3").arg(quality_);
  if (mediaType_ & MEDIA_SUBTITLE) return tr("Subtitle");
  if (mediaType_ & MEDIA_LYRIC) return tr("Lyric");
  return QString();
}

void VDownloadedItemWd::onUpdateImage(int callbackId, const QString& imgpath) {
  if (callbackId != thumbnailTask_ || thumbnailTask_ < 0) return;
  thumbnailPath_ = imgpath;
  if (!VImageTool::isPngFile(imgpath)) VImageTool::composeThumbnail(imgpath, 208, 117, duration_, 10);
  update();
}

void VDownloadedItemWd::paintEvent(QPaintEvent* event) {
  event->accept();
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setRenderHint(QPainter::SmoothPixmapTransform);
  // Null until a thumbnail has arrived, or when its file cannot be loaded; the default picture
  // stands in.
  QPixmap thumb(thumbnailPath_);
  if (thumb.isNull()) thumb.load(QStringLiteral(":/fch/resource/img/default_img.png"));
  painter.drawPixmap(QRect(25, 5, 160, 90), thumb);
  const int a = width() - 285;
  QFont font(StoragePath::uiFontFamily());
  font.setPixelSize(16);
  painter.setFont(font);
  painter.setPen(QColor(15, 15, 15));
  painter.drawText(QRect(210, 13, a, 30), Qt::AlignLeft | Qt::AlignTop, StoragePath::elidedText(title_, font, a));
  font.setPixelSize(14);
  painter.setFont(font);
  painter.setPen(QColor(115, 115, 115));
  const QString icon = kindIcon();
  if (!icon.isEmpty()) painter.drawPixmap(QRect(210, 58, 26, 26), QPixmap(icon));
  painter.drawText(QRect(240, 63, a, 30), Qt::AlignTop, kindText());
  const int b = (a + 240) / 2;
  painter.drawText(QRect(b - 50, 63, a, 30), Qt::AlignLeft | Qt::AlignTop, createTime_);
  // The date starts at b - 50, so the size always follows 25 pixels after its end. With a width of
  // 885, a is 600 and b is 420: a date 80 pixels wide runs from 370 to 450 and the size starts at
  // 475.
  painter.drawText(QRect(b + StoragePath::textWidth(createTime_, font) - 25, 63, a, 30), Qt::AlignLeft | Qt::AlignTop,
                   StoragePath::sizeText(fileSize_, false));
}

void VDownloadedItemWd::resizeEvent(QResizeEvent* event) { event->accept(); }

void VDownloadedItemWd::mouseReleaseEvent(QMouseEvent* event) {
  if (event->button() == Qt::RightButton) emit sRightClicked(fileId_);
  QWidget::mouseReleaseEvent(event);
}

void VDownloadedItemWd::mouseDoubleClickEvent(QMouseEvent* event) {
  event->accept();
  // Looked up at the click, because the row keeps no path; an id no longer found does nothing.
  const LibraryItemPtr item = DataManage::instance()->itemByFileId(fileId_, false);
  if (item) vui::playFile(this, item->filepath);
}
