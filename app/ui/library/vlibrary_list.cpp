#include "ui/library/vlibrary_list.h"

#include <QContextMenuEvent>
#include <QItemSelectionModel>
#include <QKeyEvent>
#include <QMouseEvent>

VLibraryList::VLibraryList(QWidget* parent) : QListView(parent) {
  setUniformItemSizes(true);
  setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
  setAlternatingRowColors(true);
  setSelectionMode(QAbstractItemView::SingleSelection);
  setEditTriggers(QAbstractItemView::NoEditTriggers);
  setFocusPolicy(Qt::StrongFocus);
}

int VLibraryList::count() const { return model() ? model()->rowCount() : 0; }

bool VLibraryList::viewportEvent(QEvent* event) {
  switch (event->type()) {
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonRelease:
    case QEvent::MouseButtonDblClick:
      // Rows that came or went since the last layout would otherwise be
      // found at their old places: the row under the pointer is the row
      // painted there.
      executeDelayedItemsLayout();
      break;
    default:
      break;
  }
  return QListView::viewportEvent(event);
}

void VLibraryList::mousePressEvent(QMouseEvent* event) {
  if (!indexAt(event->pos()).isValid() && selectionModel()) selectionModel()->clear();
  QListView::mousePressEvent(event);
}

void VLibraryList::keyPressEvent(QKeyEvent* event) {
  const bool menuKey =
      event->key() == Qt::Key_Menu || (event->key() == Qt::Key_F10 && event->modifiers() == Qt::ShiftModifier);
  if (menuKey) {
    emit sMenuKeyPressed();
  } else if (event->key() == Qt::Key_Delete && event->modifiers() == Qt::NoModifier) {
    emit sDeleteKeyPressed();
  } else {
    QListView::keyPressEvent(event);
    return;
  }
  event->accept();
}

void VLibraryList::contextMenuEvent(QContextMenuEvent* event) {
  // A right click opens the menu of the row under the pointer on its
  // release; here only the keyboard's request is left.
  if (event->reason() == QContextMenuEvent::Keyboard) {
    emit sMenuKeyPressed();
    event->accept();
    return;
  }
  QListView::contextMenuEvent(event);
}

void VLibraryList::rowsAboutToBeRemoved(const QModelIndex& parent, int start, int end) {
  // The view would select the next row in place of a leaving one: a later
  // Delete would then act on a row the user never chose.
  const QModelIndex current = currentIndex();
  if (current.isValid() && current.row() >= start && current.row() <= end && selectionModel())
    selectionModel()->clear();
  QListView::rowsAboutToBeRemoved(parent, start, end);
}
