/*
 * The stored count drives both the badge's visibility and the text painted on its red disc.
 */
#include "ui/shell/vcount_tip_wd.h"

#include <QPainter>

#include "core/storage_path.h"

VCountTipWd::VCountTipWd(QWidget* parent) : QWidget(parent) {}

void VCountTipWd::setCount(int n) {
  count_ = n;
  setVisible(n > 0);
  // A badge already visible is not repainted by setVisible, so a change from 3 to 4 needs this.
  update();
}

QString VCountTipWd::countText() const {
  return count_ < 100 ? QString::number(count_) : tr("99+");
}

void VCountTipWd::paintEvent(QPaintEvent* event) {
  if (count_ <= 0) {
    QWidget::paintEvent(event);
    return;
  }
  QPainter painter(this);
  QFont font(StoragePath::uiFontFamily());
  font.setPixelSize(10);
  painter.setFont(font);
  painter.setRenderHints(QPainter::Antialiasing | QPainter::SmoothPixmapTransform);
  painter.setPen(QColor(QStringLiteral("#ff0000")));
  painter.setBrush(QColor(QStringLiteral("#ff0000")));
  // In a 25 by 25 badge the centre is (12, 12) and the radius 11, which leaves a pixel for the
  // smoothed edge.
  const int d = qMin(width(), height());
  painter.drawEllipse(QPoint(d / 2, d / 2), d / 2 - 1, d / 2 - 1);
  painter.setPen(QColor(QStringLiteral("#ffffff")));
  painter.drawText(rect(), Qt::AlignCenter, countText());
}
