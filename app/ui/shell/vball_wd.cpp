/*
 * A single animation object moves and resizes the widget through its geometry property; it is made
 * once and reused for each flight.
 */
#include "ui/shell/vball_wd.h"

#include <QPainter>
#include <QPropertyAnimation>
#include <QTimer>

VBallWd::VBallWd(QWidget* parent) : QWidget(parent) {
  setWindowFlags(Qt::SubWindow | Qt::FramelessWindowHint | Qt::WindowMinimizeButtonHint);
  setAttribute(Qt::WA_TranslucentBackground);
  reset();
}

VBallWd::~VBallWd() {
  // The animation has this widget as its target, not its parent, so Qt would not delete it.
  if (animation_) {
    animation_->stop();
    delete animation_;
  }
}

void VBallWd::reset() {
  setGeometry(0, 0, 0, 0);
  if (!animation_) animation_ = new QPropertyAnimation(this, "geometry");
}

void VBallWd::animation(const QPoint& fromPt, const QPoint& targetPt) {
  QWidget* host = parentWidget();
  // Callers pass screen positions, while geometry counts from the parent's corner.
  const QPoint from = host ? host->mapFromGlobal(fromPt) : fromPt;
  const QPoint target = host ? host->mapFromGlobal(targetPt) : targetPt;
  move(from);
  reset();
  show();
  raise();
  animation_->setDuration(1800);
  animation_->setStartValue(QRect(from.x(), from.y(), 15, 15));
  animation_->setEndValue(QRect(target.x(), target.y(), 10, 10));
  animation_->setEasingCurve(QEasingCurve::OutInSine);
  animation_->start(QAbstractAnimation::KeepWhenStopped);
  // The flight takes 1800 ms, so the ball rests 300 ms at the target before it is hidden.
  QTimer::singleShot(2100, this, &QWidget::hide);
}

void VBallWd::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setPen(QPen(QBrush(Qt::white), 1, Qt::SolidLine, Qt::SquareCap, Qt::BevelJoin));
  painter.setBrush(QColor(255, 0, 0, 255));
  // The smaller rectangle keeps the outline inside the widget.
  painter.drawEllipse(rect().adjusted(0, 0, -2, -2));
}
