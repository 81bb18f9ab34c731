#include "ui/search/vline_edit.h"

#include <QApplication>
#include <QMouseEvent>

VLineEdit::VLineEdit(QWidget* parent) : QLineEdit(parent) {}

void VLineEdit::setFocusCompanion(QWidget* companion) { companion_ = companion; }

void VLineEdit::mousePressEvent(QMouseEvent* event) {
  QLineEdit::mousePressEvent(event);
  if (event->button() == Qt::LeftButton) emit focusIn();
}

void VLineEdit::focusOutEvent(QFocusEvent* event) {
  QLineEdit::focusOutEvent(event);
  // Qt has already made the new widget the focus widget when this runs.
  QWidget* next = QApplication::focusWidget();
  if (next && companion_ && (next == companion_ || companion_->isAncestorOf(next))) return;
  emit focusOut();
}
