#pragma once
// The painted soft shadow of our frameless windows (main window, About,
// site login). The band needs a compositor: without one a translucent
// window shows black where the shadow would be, so the band is dropped.
#include <QObject>
#include <QPoint>
#include <QRect>
#include <QSize>

class QWidget;

namespace vui {

// True when windows can be translucent (an X11 compositing manager runs).
bool compositingActive();
// Tests replace the probe; 1 forces yes, 0 forces no, -1 asks the system.
void setCompositingOverride(int value);
// The shadow band's width for the current display: 10 or 0.
int frameMargin();
// Makes a window frameless, and translucent when the band is drawn.
void applyFrame(QWidget* window);
// The eleven grey outlines of the shadow, drawn over the band.
void paintFrameShadow(QWidget* window);

// The available area of the screen the window is on, or opens on; empty
// without a screen.
QRect screenRoom(const QWidget* window);
// The window's first size: the wanted size, shrunk to the available area
// of its screen and centred there, so no part starts off screen. A minimum
// size larger than that area gives way to it.
void fitToScreen(QWidget* window, const QSize& wanted);
// The window as it is about to show, shrunk to the available area of its
// screen (its minimum size too) and moved inside it.
void keepOnScreen(QWidget* window);

// Lets a frameless window be resized from its edges. The window manager
// does it where it offers to (it then also snaps and shows its outline);
// elsewhere the window follows the mouse itself.
class EdgeResizer : public QObject {
  Q_OBJECT

 public:
  // Watches the window's mouse events; owned by the window.
  explicit EdgeResizer(QWidget* window);
  // Whether the last press on an edge was handed to the window manager.
  bool lastPressWentToSystem() const { return system_; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  Qt::Edges edgesAt(const QPoint& windowPos) const;
  void setHoverCursor(Qt::Edges edges);
  void follow(const QPoint& globalPos);

  QWidget* window_;
  Qt::Edges dragging_;
  Qt::Edges hovered_;
  QPoint pressGlobal_;
  QRect pressGeometry_;
  bool system_ = false;
};

}  // namespace vui
