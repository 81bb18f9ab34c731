#pragma once
// The Downloaded page: the library of finished files, newest on top, with a
// context menu to play, reveal, copy the link, reopen the source page,
// delete one item (to the trash, after asking) or forget them all.
#include <QVector>

#include "core/library_item.h"
#include "ui/vlibrary_page.h"

class VDownloadedItemWd;

class VDownloadedWd : public VLibraryPage {
  Q_OBJECT

 public:
  enum Action { ActCopyLink = 4, ActSourcePage = 5, ActDelete = 6, ActDeleteAll = 7, ActPlay = 8, ActOpenFolder = 9 };

  explicit VDownloadedWd(QWidget* parent = nullptr);

  bool insertItem(const LibraryItemPtr& item);

 private slots:
  void onInsertLibraryAllItems(const QVector<LibraryItemPtr>& items) override;
  void onArchivesLibraryItem(const LibraryItemPtr& item) override;
  void onItemRightClicked(int fileId) override;
  void onItemDoubleClicked(int fileId);
  void onActionTriggered() override;

 private:
  void deleteItem(const LibraryItemPtr& item);
};
