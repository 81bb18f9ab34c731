#pragma once
// The list of a library page: a view over its LibraryRowModel whose rows
// are all one height, so a library of any size lays out at once and only
// the rows in view are painted. The keys a row takes (the menu keys,
// Delete) come out as signals for the page's current row; a row that
// leaves, or a click beside the rows, leaves nothing selected.
#include <QListView>

class VLibraryList : public QListView {
  Q_OBJECT

 public:
  explicit VLibraryList(QWidget* parent = nullptr);

  int count() const;

 signals:
  // Menu or Shift+F10 on the list.
  void sMenuKeyPressed();
  void sDeleteKeyPressed();

 protected:
  bool viewportEvent(QEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void contextMenuEvent(QContextMenuEvent* event) override;
  void rowsAboutToBeRemoved(const QModelIndex& parent, int start, int end) override;
};
