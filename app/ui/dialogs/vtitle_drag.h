#pragma once
// Dragging a frameless window by its title bar: watches the title bar (and,
// through it, whatever on it leaves the mouse alone, such as the title
// text) and moves the window while the left button is held there. The rest
// of the window never drags it.
#include <QObject>
#include <QPoint>

class QWidget;

class VTitleDrag : public QObject {
  Q_OBJECT

 public:
  // Owned by the title bar.
  VTitleDrag(QWidget* titleBar, QWidget* window);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  QWidget* window_;
  bool dragging_ = false;
  QPoint dragOffset_;
};
