/*
 * Draws the site tiles and arranges them in a scrolling grid. The home view builds its tiles once,
 * in its constructor, from the sites in AppConfig, and only moves them afterwards, on each resize.
 * A click travels from the tile's sclicked signal through onItemclicked to DataManage, so nothing
 * here touches the browser itself.
 */
#include "ui/browser/vonline_home_wd.h"

#include <QGraphicsDropShadowEffect>
#include <QMouseEvent>
#include <QPainter>
#include <QScrollArea>

#include "core/app_config.h"
#include "core/data_manage.h"
#include "core/storage_path.h"

VOnlineSiteItemWd::VOnlineSiteItemWd(QWidget* parent) : QWidget(parent) {
  // Rules without a selector would reach the tile's tooltip too (it is the
  // tile's child) and paint it transparent: black without a compositor.
  setStyleSheet(QStringLiteral("VOnlineSiteItemWd{border-radius:10px;\nmargin:4px;}"));
  auto* shadow = new QGraphicsDropShadowEffect(this);
  shadow->setOffset(0, 0);
  shadow->setColor(QColor(QStringLiteral("#444444")));
  shadow->setBlurRadius(10);
  setGraphicsEffect(shadow);
  setCursor(Qt::PointingHandCursor);
}

void VOnlineSiteItemWd::setInfo(const QString& name, const QString& link, const QString& iconPath,
                                const QString& bgColor) {
  name_ = name;
  link_ = link;
  iconPath_ = iconPath;
  bgColor_ = bgColor;
  setToolTip(StoragePath::richText(name));
}

void VOnlineSiteItemWd::mouseReleaseEvent(QMouseEvent* event) {
  // The widget that took the press also gets the release, even when the pointer has left it. The
  // rect test lets a user cancel a click by dragging off the tile before letting go.
  if (event->button() == Qt::LeftButton && rect().contains(event->pos())) emit sclicked(link_);
  QWidget::mouseReleaseEvent(event);
}

void VOnlineSiteItemWd::enterEvent(QEvent* event) {
  hover_ = true;
  update();
  QWidget::enterEvent(event);
}

void VOnlineSiteItemWd::leaveEvent(QEvent* event) {
  hover_ = false;
  update();
  QWidget::leaveEvent(event);
}

void VOnlineSiteItemWd::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setRenderHint(QPainter::SmoothPixmapTransform);
  // The 4 px inset leaves a margin inside the widget around the drawn frame. A 235 x 141 tile gets
  // a 227 x 133 frame, and 15 px more on each side leaves 197 x 103 for the icon.
  const QRect frame = rect().adjusted(4, 4, -4, -4);
  if (hover_)
    painter.setPen(QPen(QColor(QStringLiteral("#A1A1A1")), 2, Qt::SolidLine, Qt::SquareCap, Qt::BevelJoin));
  else
    painter.setPen(QColor(QStringLiteral("#E1E1E1")));
  painter.setBrush(QColor(bgColor_));
  painter.drawRoundedRect(frame, 8, 8);
  const QRect area = frame.adjusted(15, 15, -15, -15);
  QPixmap icon(iconPath_);
  if (icon.isNull() || area.width() <= 0 || area.height() <= 0) return;
  const double rx = double(icon.width()) / area.width();
  const double ry = double(icon.height()) / area.height();
  if (rx > 1.0001 || ry > 1.0001) {
    // The larger ratio decides, so both sides fit and the proportions hold. A 394 x 103 icon in a
    // 197 x 103 area has rx 2 and ry 1, is scaled by 0.5 and becomes 197 x 51. Icons that already
    // fit are never enlarged.
    const double scale = (rx - ry > 0.00001) ? 1 / rx : 1 / ry;
    icon = icon.scaled(int(icon.width() * scale), int(icon.height() * scale), Qt::IgnoreAspectRatio,
                       Qt::SmoothTransformation);
  }
  painter.drawPixmap((width() - icon.width()) / 2, (height() - icon.height()) / 2, icon);
}

VOnlineHomeWd::VOnlineHomeWd(QWidget* parent) : QWidget(parent) {
  scroll_ = new QScrollArea(this);
  // Made without a parent because setWidget() below takes ownership; the tiles are its children
  // and go with it.
  inner_ = new QWidget();
  inner_->setObjectName(QStringLiteral("online_home_inner"));
  scroll_->setStyleSheet(QStringLiteral(
      "QScrollArea, QWidget#qt_scrollarea_viewport, QWidget#online_home_inner"
      "{border: 0; background-color: transparent;}"
      // The area takes the focus so the arrow keys scroll the tiles.
      "QScrollArea:focus{border: 1px solid #009ffb;}"));
  scroll_->setWidget(inner_);
  QSharedPointer<AppConfig> config = AppConfig::instance();
  for (const SiteInfo& site : config->sites) {
    auto* tile = new VOnlineSiteItemWd(inner_);
    connect(tile, SIGNAL(sclicked(const QString&)), this, SLOT(onItemclicked(const QString&)));
    tile->setInfo(site.name, site.url, StoragePath::imagesDir() + site.icon, config->site_bg_color);
    tiles_.append(tile);
  }
}

void VOnlineHomeWd::onItemclicked(const QString& url) { DataManage::instance()->viewSourceLink(url); }

void VOnlineHomeWd::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  const int w = width();
  const int h = height();
  scroll_->setGeometry(rect());
  // A column is 260 px: a 235 px tile and a 25 px gap. Below a width of 285 this gives 0, and the
  // return keeps the divisions by columns further down from dividing by zero.
  const int columns = (w - 25) / 260;
  if (columns <= 0) return;
  // The last column needs no gap, hence the 25 added back. At a width of 1000 there are 3 columns
  // and left is 122; the last tile ends at 877, leaving 123 on the right.
  const int left = (w - columns * 260 + 25) / 2;
  // Rounds up, so a partly filled row counts: 10 tiles in 3 columns need 4 rows, 664 px at 166
  // each.
  const int rowsNeeded = (tiles_.size() + columns - 1) / columns;
  const int total = rowsNeeded * 166;
  const int top = total < h ? (h - total) / 4 : 10;
  int x = left;
  int y = top;
  for (int i = 0; i < tiles_.size(); ++i) {
    if (i % columns == 0) {
      x = left;
      y = (i == 0) ? top + 25 : y + 166;
    } else {
      x += 260;
    }
    tiles_[i]->setGeometry(x, y, 235, 141);
  }
  // The scroll area does not resize its widget here, so the size is set by hand. y is the top of
  // the last row, and 166 covers its 141 px tiles and a 25 px gap.
  inner_->setFixedWidth(w - 2);
  inner_->setFixedHeight(y + 166);
}
