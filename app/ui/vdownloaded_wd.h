#pragma once
// The Downloaded page: the library of finished files, newest on top, with a
// context menu to play, reveal, copy the link, reopen the source page,
// delete one item (to the trash, after asking) or forget them all.
#include <QPointer>
#include <QVector>
#include <QWidget>

#include "core/library_item.h"

class QListWidget;
class VDownloadedItemWd;
class VLabel;
class VMenu;

class VDownloadedWd : public QWidget {
  Q_OBJECT

 public:
  enum Action { ActCopyLink = 4, ActSourcePage = 5, ActDelete = 6, ActDeleteAll = 7, ActPlay = 8, ActOpenFolder = 9 };

  explicit VDownloadedWd(QWidget* parent = nullptr);

  bool insertItem(const LibraryItemPtr& item);
  QListWidget* list() const { return list_; }
  VMenu* menu() const { return menu_; }
  VDownloadedItemWd* rowAt(int row) const;

 private slots:
  void onInsertLibraryAllItems(const QVector<LibraryItemPtr>& items);
  void onArchivesLibraryItem(const LibraryItemPtr& item);
  void onItemRomove(int row);
  void onItemRightClicked(int fileId);
  void onActionTriggered();
  void onSearchLabClicked(const QString& text);

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  void deleteItem(const LibraryItemPtr& item);

  QListWidget* list_ = nullptr;
  VLabel* searchLab_ = nullptr;
  VMenu* menu_ = nullptr;
  int contextFileId_ = -1;
  QPointer<VDownloadedItemWd> contextRow_;
};
