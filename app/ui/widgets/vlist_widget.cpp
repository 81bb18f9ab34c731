/*
 * Emits mousePressed after the base class has handled the press, so listeners see the resulting
 * selection.
 */
#include "ui/widgets/vlist_widget.h"

VListWidget::VListWidget(QWidget* parent) : QListWidget(parent) {
  setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
}

void VListWidget::mousePressEvent(QMouseEvent* event) {
  QAbstractItemView::mousePressEvent(event);
  emit mousePressed();
}
