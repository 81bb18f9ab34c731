/*
 * Decides whether windows can be translucent, then sets up and paints their frames to match. The
 * margin and the translucency both come from compositingActive, which looks at the override before
 * it asks X11.
 */
#include "ui/vui_frame.h"

#include <QGuiApplication>
#include <QPainter>
#include <QWidget>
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
  // Changing the flags of a visible window hides it, so this belongs before show().
  window->setWindowFlags(window->windowFlags() | Qt::FramelessWindowHint);
  window->setAttribute(Qt::WA_TranslucentBackground, compositingActive());
}

void paintFrameShadow(QWidget* window) {
  QPainter painter(window);
  painter.setRenderHint(QPainter::Antialiasing);
  for (int i = 0; i <= 10; ++i) {
    // The outermost outline has grey 170 and alpha 0, so it is invisible; the innermost has grey
    // 70 and alpha 125.
    const int grey = 170 - 10 * i;
    painter.setPen(QColor(grey, grey, grey, static_cast<int>(std::pow(i, 2.1))));
    painter.drawRoundedRect(i, i, window->width() - 2 * i, window->height() - 2 * i, 5, 5, Qt::AbsoluteSize);
  }
}

}  // namespace vui
