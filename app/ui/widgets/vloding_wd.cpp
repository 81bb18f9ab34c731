/*
 * Animates by letting a timer request repaints; each paint draws the frame for counter_ and
 * advances it. A repaint with another cause, such as uncovering the widget, therefore also moves
 * the animation on.
 */
#include "ui/widgets/vloding_wd.h"

#include <QPainter>
#include <QPaintEvent>

#include "core/vimage_tool.h"

VLodingWd::VLodingWd(QWidget* parent, Qt::WindowFlags f) : QWidget(parent, f) {
  connect(&timer_, &QTimer::timeout, this, &VLodingWd::onTimeout);
}

void VLodingWd::setFrameSet(int set) {
  frameSet_ = set;
  VLoadingImageManage::instance()->loadingFrames(set);
}

void VLodingWd::start() {
  // A running timer keeps its interval; a changed value applies from the next start after a stop.
  if (timer_.isActive()) return;
  timer_.setInterval(interval);
  timer_.start();
}

// counter_ is kept, so a later start continues from the same frame.
void VLodingWd::stop() { timer_.stop(); }

void VLodingWd::onTimeout() { update(); }

void VLodingWd::paintEvent(QPaintEvent* event) {
  QPainter painter(this);
  painter.setRenderHints(QPainter::Antialiasing | QPainter::SmoothPixmapTransform);
  const QPixmap picture = VLoadingImageManage::instance()->frame(frameSet_, counter_);
  painter.drawPixmap(0, 0, picture.width(), picture.height(), picture);
  ++counter_;
  event->accept();
}
