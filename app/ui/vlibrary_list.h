#pragma once
// The list of a library page: a view over its LibraryRowModel whose rows
// are all one height, so a library of any size lays out at once and only
// the rows in view are painted.
#include <QListView>

class VLibraryList : public QListView {
  Q_OBJECT

 public:
  explicit VLibraryList(QWidget* parent = nullptr);

  int count() const;
};
