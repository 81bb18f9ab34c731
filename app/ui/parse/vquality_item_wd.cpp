/*
 * Draws one format as an icon and three texts painted straight onto the widget; only the button
 * and the bit-rate box are child controls. setData stores what paintEvent later draws and decides
 * whether the row is video or music. A click sends back the index given to setData, so the
 * receiver can look the format up in its own list.
 */
#include "ui/parse/vquality_item_wd.h"

#include <QComboBox>
#include <QListView>
#include <QPainter>
#include <QPushButton>

#include "core/storage_path.h"
#include "ui/widgets/vui_styles.h"

namespace {
// Same order as the entries of bitRates_, because the click handler indexes this array with the
// box's current index.
const int kBitRates[] = {128, 192, 320};
}

VQualityItemWd::VQualityItemWd(QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("qualityItemWd"));
  resize(600, 40);
  button_ = new QPushButton(tr("Download"), this);
  button_->setObjectName(QStringLiteral("quality_download_btn"));
  button_->setGeometry(390, 4, 110, 30);
  button_->setCursor(Qt::PointingHandCursor);
  bitRates_ = new QComboBox(this);
  bitRates_->setObjectName(QStringLiteral("music_combx"));
  bitRates_->setGeometry(34, 7, 81, 25);
  bitRates_->addItems({QStringLiteral("128k"), QStringLiteral("192k"), QStringLiteral("320k")});
  bitRates_->setView(new QListView(bitRates_));
  // The box sits left of the button it sets the rate for, so Tab reaches
  // it first although it is made second.
  setTabOrder(bitRates_, button_);
  setStyleSheet(vui::orangeButtonStyle(QStringLiteral("QPushButton"), 14, 7, QStringLiteral("download.png"),
                                       QStringLiteral("download_hover.png"),
                                       QStringLiteral("padding:4px;padding-left:-65px;padding-right:12px;")));
  connect(button_, &QPushButton::clicked, this, &VQualityItemWd::onDownloadBtnClicked);
}

void VQualityItemWd::setData(int idx, const QString& qualityText, const QString& ext, const QString& sizeText,
                             bool isVideo) {
  idx_ = idx;
  quality_ = qualityText;
  size_ = sizeText;
  isVideo_ = isVideo;
  format_ = ext;
  // A playlist extension, in any letter case, is shown as a plain file type: "M3U8" reads mp4 on a
  // video row and mp3 on a music row. The click signal does not carry this text.
  if (ext.compare(QLatin1String("m3u8"), Qt::CaseInsensitive) == 0 ||
      ext.compare(QLatin1String("mpd"), Qt::CaseInsensitive) == 0)
    format_ = isVideo ? QStringLiteral("mp4") : QStringLiteral("mp3");
  icon_ = isVideo ? QStringLiteral(":/fch/resource/img/video.png") : QStringLiteral(":/fch/resource/img/music.png");
  // The box starts at x 34, over the spot where paintEvent writes the quality text, so on a music
  // row it covers that text.
  bitRates_->setVisible(!isVideo);
  update();
}

void VQualityItemWd::onDownloadBtnClicked() {
  if (isVideo_)
    emit sDownloadClicked(idx_, true, -1);
  else
    emit sDownloadClicked(idx_, false, kBitRates[qBound(0, bitRates_->currentIndex(), 2)]);
}

void VQualityItemWd::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHints(QPainter::Antialiasing | QPainter::SmoothPixmapTransform);
  QFont font(StoragePath::uiFontFamily());
  font.setPixelSize(14);
  painter.setFont(font);
  painter.setPen(QColor(QStringLiteral("#585858")));
  if (!icon_.isEmpty()) painter.drawPixmap(QRect(0, 6, 26, 26), QPixmap(icon_));
  const int h = height() - 1;
  painter.drawText(QRect(35, 0, 65, h), Qt::AlignLeft | Qt::AlignVCenter, quality_);
  painter.drawText(QRect(175, 0, 45, h), Qt::AlignCenter, format_);
  painter.drawText(QRect(305, 0, 200, h), Qt::AlignLeft | Qt::AlignVCenter, size_);
}
