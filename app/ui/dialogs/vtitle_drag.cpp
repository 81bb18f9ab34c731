/*
 * Moves a window by keeping the pointer at the same distance from its top left corner from press
 * to release.
 */
#include "ui/dialogs/vtitle_drag.h"

#include <QEvent>
#include <QMouseEvent>
#include <QWidget>

VTitleDrag::VTitleDrag(QWidget* titleBar, QWidget* window) : QObject(titleBar), window_(window) {
  titleBar->installEventFilter(this);
}

bool VTitleDrag::eventFilter(QObject* /*watched*/, QEvent* event) {
  switch (event->type()) {
    case QEvent::MouseButtonPress: {
      const auto* mouse = static_cast<QMouseEvent*>(event);
      if (mouse->button() == Qt::LeftButton) {
        dragging_ = true;
        // Pressed at (500, 300) with the frame at (400, 280), the offset is (100, 20); a move to
        // (510, 300) puts the window at (410, 280).
        dragOffset_ = mouse->globalPos() - window_->frameGeometry().topLeft();
      }
      break;
    }
    case QEvent::MouseMove:
      if (dragging_) window_->move(static_cast<QMouseEvent*>(event)->globalPos() - dragOffset_);
      break;
    case QEvent::MouseButtonRelease:
      dragging_ = false;
      break;
    default:
      break;
  }
  return false;
}
