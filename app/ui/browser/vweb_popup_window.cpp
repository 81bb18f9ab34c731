/*
 * Puts a page made elsewhere into a view inside a dialog frame and fits the window around it. The
 * constructor applies the default size, and each geometry request from the page runs fitPage()
 * again. Closing deletes the window.
 */
#include "ui/browser/vweb_popup_window.h"

#include <QGuiApplication>
#include <QScreen>
#include <QVBoxLayout>
#include <QWebEnginePage>
#include <QWebEngineView>

#include "ui/dialogs/vdialog_frame.h"

VWebPopupWindow::VWebPopupWindow(QWebEnginePage* page, QWidget* over) : QDialog(over) {
  setObjectName(QStringLiteral("popupWindow"));
  setAttribute(Qt::WA_DeleteOnClose);
  setWindowTitle(QString());
  auto* column = new QVBoxLayout(this);
  column->setSpacing(0);
  column->setContentsMargins(0, 0, 0, 0);
  view_ = new QWebEngineView(this);
  view_->setPage(page);
  column->addWidget(view_);
  frame_ = new VDialogFrame(this, page->title());
  connect(page, &QWebEnginePage::windowCloseRequested, this, &QWidget::close);
  // The site's wish comes after the window exists, and again on resizeTo.
  connect(page, &QWebEnginePage::geometryChangeRequested, this,
          [this](const QRect& wanted) { fitPage(wanted.size()); });
  // Has to come after frame_ is made, since fitPage() reads the frame's extent.
  fitPage(kDefaultPageSize);
}

void VWebPopupWindow::setTitle(const QString& title) { frame_->setTitle(title); }

void VWebPopupWindow::fitPage(const QSize& pageSize) {
  QWidget* owner = parentWidget() ? parentWidget()->window() : nullptr;
  QScreen* screen = owner ? owner->screen() : QGuiApplication::primaryScreen();
  const QRect room = screen ? screen->availableGeometry() : QRect(QPoint(0, 0), pageSize + frame_->extent());
  // With an extent of 20 by 50 (say), a page of 800 by 600 needs 820 by 650. Bounding by the room
  // here also keeps the upper limits of the qBound() calls below from falling under the lower
  // ones.
  const QSize size = (pageSize.expandedTo(QSize(1, 1)) + frame_->extent()).boundedTo(room.size());
  QRect placed(QPoint(0, 0), size);
  placed.moveCenter(owner ? owner->frameGeometry().center() : room.center());
  // Inside the screen, whatever part of it the main window is on.
  placed.moveLeft(qBound(room.left(), placed.left(), room.right() + 1 - size.width()));
  placed.moveTop(qBound(room.top(), placed.top(), room.bottom() + 1 - size.height()));
  setGeometry(placed);
}
