/*
 * Holds the page's items in one vector and tells the attached views about each change. Both ways
 * of adding rows end in insertAt, which does the begin and end calls around the change. Lookups
 * scan by fileId or check the row's range, so a stale row number yields a null item or no action.
 */
#include "ui/library/library_row_model.h"

#include <algorithm>
#include <iterator>

LibraryRowModel::LibraryRowModel(QObject* parent) : QAbstractListModel(parent) {}

int LibraryRowModel::rowCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : rows_.size(); }

QVariant LibraryRowModel::data(const QModelIndex& index, int role) const {
  if (role != Qt::DisplayRole && role != Qt::AccessibleTextRole) return QVariant();
  const LibraryItemPtr item = itemAt(index.row());
  return item ? QVariant(item->title) : QVariant();
}

int LibraryRowModel::rowOf(int fileId) const {
  for (int row = 0; row < rows_.size(); ++row)
    if (rows_[row]->fileId == fileId) return row;
  return -1;
}

// Given A, B, C this puts C, B, A above the old rows, as three single inserts at the top would,
// but with one notification.
void LibraryRowModel::insertEachOnTop(const QVector<LibraryItemPtr>& items) {
  QVector<LibraryItemPtr> reversed;
  reversed.reserve(items.size());
  std::reverse_copy(items.cbegin(), items.cend(), std::back_inserter(reversed));
  insertAt(0, reversed);
}

void LibraryRowModel::append(const QVector<LibraryItemPtr>& items) { insertAt(rows_.size(), items); }

void LibraryRowModel::insertAt(int row, const QVector<LibraryItemPtr>& items) {
  if (items.isEmpty()) return;
  row = qBound(0, row, rows_.size());
  // The last row is inclusive and must be announced before rows_ changes: two items at row 1
  // announce rows 1 to 2.
  beginInsertRows(QModelIndex(), row, row + items.size() - 1);
  if (row == rows_.size()) {
    rows_ += items;
    endInsertRows();
    return;
  }
  // Rebuilding once moves each old row a single time, however many items come in.
  QVector<LibraryItemPtr> rows;
  rows.reserve(items.size() + rows_.size());
  std::move(rows_.begin(), rows_.begin() + row, std::back_inserter(rows));
  std::copy(items.cbegin(), items.cend(), std::back_inserter(rows));
  std::move(rows_.begin() + row, rows_.end(), std::back_inserter(rows));
  rows_.swap(rows);
  endInsertRows();
}

void LibraryRowModel::removeAt(int row) {
  if (row < 0 || row >= rows_.size()) return;
  beginRemoveRows(QModelIndex(), row, row);
  rows_.remove(row);
  endRemoveRows();
}

void LibraryRowModel::clear() {
  beginResetModel();
  rows_.clear();
  endResetModel();
}

void LibraryRowModel::rowChanged(int row) {
  const QModelIndex changed = index(row);
  if (changed.isValid()) emit dataChanged(changed, changed);
}
