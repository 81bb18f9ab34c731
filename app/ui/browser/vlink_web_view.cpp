/*
 * Refuses dropped links, and context menus while suppression is on, by ignoring the event instead
 * of letting QWebEngineView act on it; the rest stays with the base class.
 */
#include "ui/browser/vlink_web_view.h"

#include <QContextMenuEvent>
#include <QCoreApplication>
#include <QDropEvent>

VLinkWebView::VLinkWebView(QWidget* parent) : QWebEngineView(parent) {
  if (objectName().isEmpty()) setObjectName(QStringLiteral("VWebView"));
  resize(400, 300);
  setWindowTitle(QCoreApplication::translate("VWebView", "LinkWebView"));
}

void VLinkWebView::setPage(QWebEnginePage* page) { QWebEngineView::setPage(page); }

// Suppression starts out on, so the standard menu needs setSuppressContextMenu(false).
void VLinkWebView::contextMenuEvent(QContextMenuEvent* event) {
  if (suppressContextMenu_) {
    event->ignore();
    return;
  }
  QWebEngineView::contextMenuEvent(event);
}

void VLinkWebView::dropEvent(QDropEvent* event) { event->ignore(); }
