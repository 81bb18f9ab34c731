/*
 * Gives a dialog a frameless window with a shadow band and lets the user drag it by its title
 * widget. applyDialogFrame stores the band's width in margin_, which painting and resizing then
 * read. It uses bgWd_ unchecked, so that widget must exist first.
 */
#include "ui/vframed_dialog.h"

#include <QMouseEvent>
#include <QPaintEvent>

#include "ui/vui_frame.h"

void VFramedDialog::applyDialogFrame() {
  vui::applyFrame(this);
  margin_ = vui::frameMargin();
  bgWd_->setGeometry(rect().adjusted(margin_, margin_, -margin_, -margin_));
}

void VFramedDialog::paintEvent(QPaintEvent* event) {
  QDialog::paintEvent(event);
  if (margin_ > 0 && isActiveWindow()) {
    event->accept();
    vui::paintFrameShadow(this);
  }
}

void VFramedDialog::resizeEvent(QResizeEvent* event) {
  QDialog::resizeEvent(event);
  if (bgWd_) bgWd_->setGeometry(rect().adjusted(margin_, margin_, -margin_, -margin_));
}

void VFramedDialog::mousePressEvent(QMouseEvent* event) {
  if (!titleWd_ || !titleWd_->rect().contains(titleWd_->mapFromGlobal(event->globalPos()))) return;
  dragging_ = true;
  // Pressed at 130,60 in a window at 100,50 this stores 30,10; a move to 200,100 then puts the
  // window at 170,90.
  dragOffset_ = event->globalPos() - frameGeometry().topLeft();
  QDialog::mousePressEvent(event);
}

void VFramedDialog::mouseMoveEvent(QMouseEvent* event) {
  if (dragging_) move(event->globalPos() - dragOffset_);
  QDialog::mouseMoveEvent(event);
}

void VFramedDialog::mouseReleaseEvent(QMouseEvent* event) {
  QDialog::mouseReleaseEvent(event);
  dragging_ = false;
}
