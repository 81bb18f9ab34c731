/*
 * Keeps a dialog's body inset by the shadow band: the margin is read once, when the frame is
 * applied, and each later resize and paint works from that value.
 */
#include "ui/dialogs/vframed_dialog.h"

#include <QPaintEvent>

#include "ui/dialogs/vtitle_drag.h"
#include "ui/dialogs/vui_frame.h"

void VFramedDialog::applyDialogFrame() {
  vui::applyFrame(this);
  margin_ = vui::frameMargin();
  bgWd_->setGeometry(rect().adjusted(margin_, margin_, -margin_, -margin_));
  new VTitleDrag(titleWd_, this);
}

void VFramedDialog::paintEvent(QPaintEvent* event) {
  QDialog::paintEvent(event);
  if (margin_ > 0 && isActiveWindow()) {
    event->accept();
    vui::paintFrameShadow(this);
  }
}

void VFramedDialog::showEvent(QShowEvent* event) {
  vui::keepOnScreen(this);
  QDialog::showEvent(event);
}

void VFramedDialog::resizeEvent(QResizeEvent* event) {
  QDialog::resizeEvent(event);
  // A resize can come while bgWd_ is still null, before the form is built.
  if (bgWd_) bgWd_->setGeometry(rect().adjusted(margin_, margin_, -margin_, -margin_));
}
