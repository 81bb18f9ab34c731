/*
 * Emits clicked with the label's current text on a left-button release, then lets QLabel handle
 * the event.
 */
#include "ui/widgets/vlabel.h"

#include <QMouseEvent>

VLabel::VLabel(const QString& text, QWidget* parent, Qt::WindowFlags f) : QLabel(text, parent, f) {}

VLabel::VLabel(QWidget* parent, Qt::WindowFlags f) : QLabel(parent, f) {}

void VLabel::mouseReleaseEvent(QMouseEvent* event) {
  if (event->button() == Qt::LeftButton) emit clicked(text());
  QLabel::mouseReleaseEvent(event);
}
