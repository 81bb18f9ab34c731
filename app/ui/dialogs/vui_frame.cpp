/*
 * Gives a frameless window a shadow, a place on the screen and edges to resize by. Whether a
 * compositor runs decides both the translucency and the shadow band, and the edge grip widens with
 * that band. The resizer filters the application's events: a move with no button held picks the
 * cursor, and a left press on an edge offers the resize to the system. Only when that is declined
 * do later mouse moves set the geometry, until a release.
 */
#include "ui/dialogs/vui_frame.h"

#include <QApplication>
#include <QGuiApplication>
#include <QMouseEvent>
#include <QPainter>
#include <QScreen>
#include <QWidget>
#include <QWindow>
#include <QX11Info>
#include <cmath>

namespace vui {

namespace {
int& compositingOverride() {
  static int value = -1;
  return value;
}
}  // namespace

bool compositingActive() {
  if (compositingOverride() >= 0) return compositingOverride() == 1;
  return QX11Info::isPlatformX11() && QX11Info::isCompositingManagerRunning();
}

void setCompositingOverride(int value) { compositingOverride() = value; }

int frameMargin() { return compositingActive() ? 10 : 0; }

void applyFrame(QWidget* window) {
  // Changing the flags of a visible window hides it, so this belongs before the window is shown;
  // otherwise it must be shown again.
  window->setWindowFlags(window->windowFlags() | Qt::FramelessWindowHint);
  window->setAttribute(Qt::WA_TranslucentBackground, compositingActive());
}

void paintFrameShadow(QWidget* window) {
  QPainter painter(window);
  painter.setRenderHint(QPainter::Antialiasing);
  for (int i = 0; i <= 10; ++i) {
    const int grey = 170 - 10 * i;
    // From the outside in, the outlines darken from grey 170 to 70 while their alpha grows as i to
    // the power 2.1: 0 at i = 0, 29 at 5 and 125 at 10, so the shadow fades out towards the
    // window's edge.
    painter.setPen(QColor(grey, grey, grey, static_cast<int>(std::pow(i, 2.1))));
    painter.drawRoundedRect(i, i, window->width() - 2 * i, window->height() - 2 * i, 5, 5, Qt::AbsoluteSize);
  }
}

QRect screenRoom(const QWidget* window) {
  QScreen* screen = window->screen();
  if (!screen) screen = QGuiApplication::primaryScreen();
  return screen ? screen->availableGeometry() : QRect();
}

namespace {

// Qt's scaling follows the screen's density, so a screen of 1024 x 600
// pixels may offer fewer logical pixels than a window's minimum: the
// screen wins, or the title bar's buttons would lie off it.
void boundMinimumTo(QWidget* window, const QRect& room) {
  window->setMinimumSize(window->minimumSize().boundedTo(room.size()));
}

}  // namespace

void fitToScreen(QWidget* window, const QSize& wanted) {
  const QRect room = screenRoom(window);
  if (room.isEmpty()) {
    window->resize(wanted);
    return;
  }
  // The minimum gives way first: the size below is raised to it again, and a minimum larger than
  // the room would undo the shrinking.
  boundMinimumTo(window, room);
  const QSize size = wanted.boundedTo(room.size()).expandedTo(window->minimumSize());
  window->setGeometry(QRect(QPoint(room.x() + qMax(0, (room.width() - size.width()) / 2),
                                   room.y() + qMax(0, (room.height() - size.height()) / 2)),
                            size));
}

void keepOnScreen(QWidget* window) {
  const QRect room = screenRoom(window);
  if (room.isEmpty()) return;
  boundMinimumTo(window, room);
  QRect placed = window->geometry();
  placed.setSize(placed.size().boundedTo(room.size()));
  // right() is left plus width minus 1, hence the + 1. In a room from 0 to 1023, a window 800 wide
  // at 300 moves to 1024 - 800 = 224. The size was cut to the room beforehand, so the upper bound
  // cannot fall below the lower one.
  placed.moveLeft(qBound(room.left(), placed.left(), room.right() + 1 - placed.width()));
  placed.moveTop(qBound(room.top(), placed.top(), room.bottom() + 1 - placed.height()));
  if (placed != window->geometry()) window->setGeometry(placed);
}

namespace {

// How far inside the window's edge a press still grabs the edge; the
// shadow band, when drawn, counts as edge too.
int gripWidth() { return frameMargin() + 5; }

Qt::CursorShape shapeFor(Qt::Edges edges) {
  const bool horizontal = edges & (Qt::LeftEdge | Qt::RightEdge);
  const bool vertical = edges & (Qt::TopEdge | Qt::BottomEdge);
  if (horizontal && vertical) {
    const bool falling = (edges & Qt::LeftEdge) == bool(edges & Qt::TopEdge);
    return falling ? Qt::SizeFDiagCursor : Qt::SizeBDiagCursor;
  }
  return horizontal ? Qt::SizeHorCursor : Qt::SizeVerCursor;
}

}  // namespace

EdgeResizer::EdgeResizer(QWidget* window) : QObject(window), window_(window) {
  // The application sees the window's events before any child widget, and
  // the platform window's moves even where no widget tracks the mouse.
  qApp->installEventFilter(this);
}

// The point is in window coordinates. With a grip of 15 and a width of 800, x from 0 to 14 is the
// left edge and 785 to 799 the right; near a corner two edges are set together. A maximized or
// full screen window has none.
Qt::Edges EdgeResizer::edgesAt(const QPoint& p) const {
  Qt::Edges edges;
  if (window_->isMaximized() || window_->isFullScreen() || !window_->rect().contains(p)) return edges;
  const int grip = gripWidth();
  if (p.x() < grip) edges |= Qt::LeftEdge;
  if (p.x() >= window_->width() - grip) edges |= Qt::RightEdge;
  if (p.y() < grip) edges |= Qt::TopEdge;
  if (p.y() >= window_->height() - grip) edges |= Qt::BottomEdge;
  return edges;
}

void EdgeResizer::setHoverCursor(Qt::Edges edges) {
  if (edges == hovered_) return;
  // Override cursors form a stack: the old one is taken off before another is put on, so this
  // object holds at most one there.
  if (hovered_) QGuiApplication::restoreOverrideCursor();
  hovered_ = edges;
  if (hovered_) QGuiApplication::setOverrideCursor(shapeFor(hovered_));
}

void EdgeResizer::follow(const QPoint& globalPos) {
  const QPoint d = globalPos - pressGlobal_;
  const QSize least = window_->minimumSize();
  // Each move starts from the geometry at the press, not the current one, so steps do not add up
  // and an edge held back by the minimum size meets the pointer again when it returns.
  QRect r = pressGeometry_;
  // The opposite edge stays put. With left 100, right 499 and a minimum width of 300, the left
  // edge stops at 499 + 1 - 300 = 200.
  if (dragging_ & Qt::LeftEdge) r.setLeft(qMin(r.left() + d.x(), r.right() + 1 - least.width()));
  if (dragging_ & Qt::RightEdge) r.setRight(qMax(r.right() + d.x(), r.left() - 1 + least.width()));
  if (dragging_ & Qt::TopEdge) r.setTop(qMin(r.top() + d.y(), r.bottom() + 1 - least.height()));
  if (dragging_ & Qt::BottomEdge) r.setBottom(qMax(r.bottom() + d.y(), r.top() - 1 + least.height()));
  window_->setGeometry(r);
}

bool EdgeResizer::eventFilter(QObject* watched, QEvent* event) {
  const QEvent::Type type = event->type();
  if (type == QEvent::Leave && watched == window_->windowHandle()) setHoverCursor(Qt::Edges());
  if (type != QEvent::MouseMove && type != QEvent::MouseButtonPress && type != QEvent::MouseButtonRelease)
    return false;
  QPoint inWindow;
  auto* mouse = static_cast<QMouseEvent*>(event);
  if (watched == window_->windowHandle()) {
    inWindow = mouse->pos();
  } else if (auto* widget = qobject_cast<QWidget*>(watched)) {
    if (widget->window() != window_) return false;
    // Positions in a child's events are relative to that child, while the edges are measured in
    // the window.
    inWindow = widget->mapTo(window_, mouse->pos());
  } else {
    return false;
  }

  if (dragging_) {
    if (type == QEvent::MouseButtonRelease) dragging_ = Qt::Edges();
    else follow(mouse->globalPos());
    return true;
  }
  const Qt::Edges edges = edgesAt(inWindow);
  if (type == QEvent::MouseMove && mouse->buttons() == Qt::NoButton) setHoverCursor(edges);
  if (type != QEvent::MouseButtonPress || mouse->button() != Qt::LeftButton || !edges) return false;
  QWindow* handle = window_->windowHandle();
  // When the system takes the resize, dragging_ stays empty and this filter leaves the geometry
  // alone.
  system_ = handle && handle->startSystemResize(edges);
  if (!system_) {
    dragging_ = edges;
    pressGlobal_ = mouse->globalPos();
    pressGeometry_ = window_->geometry();
  }
  return true;
}

}  // namespace vui
