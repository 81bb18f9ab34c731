#pragma once
// The rows of a library page, in the order shown: one shared LibraryItemPtr
// per row and nothing else, so a row costs its item and a pointer. The
// painted rows (VLibraryRowDelegate) read the items straight from here.
#include <QAbstractListModel>
#include <QVector>

#include "core/library_item.h"

class LibraryRowModel : public QAbstractListModel {
  Q_OBJECT

 public:
  explicit LibraryRowModel(QObject* parent = nullptr);

  int rowCount(const QModelIndex& parent = QModelIndex()) const override;
  // The title as the display text (keyboard search, accessibility).
  QVariant data(const QModelIndex& index, int role) const override;

  LibraryItemPtr itemAt(int row) const { return row >= 0 && row < rows_.size() ? rows_[row] : LibraryItemPtr(); }
  // The first row showing the item with this fileId, or -1.
  int rowOf(int fileId) const;
  // Each item goes on top in turn: the last one ends first.
  void insertEachOnTop(const QVector<LibraryItemPtr>& items);
  void append(const QVector<LibraryItemPtr>& items);
  // The items, in their order, from `row` on.
  void insertAt(int row, const QVector<LibraryItemPtr>& items);
  void removeAt(int row);
  void clear();
  // The row's item changed: its painting is redone.
  void rowChanged(int row);

 private:
  QVector<LibraryItemPtr> rows_;
};
