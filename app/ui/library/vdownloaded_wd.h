#pragma once
// The Downloaded page: the library of finished files, newest on top, with a
// context menu to play, reveal, copy the link, reopen the source page,
// delete one item (to the trash, after asking) or forget them all.
#include "ui/library/vlibrary_page.h"

class VDownloadedWd : public VLibraryPage {
  Q_OBJECT

 public:
  // Beside Copy Link, Open Source Page and Delete (SharedAction).
  enum Action { ActDeleteAll = 7, ActPlay = 8, ActOpenFolder = 9 };

  explicit VDownloadedWd(QWidget* parent = nullptr);

 private slots:
  void onArchivesLibraryItem(const LibraryItemPtr& item) override;
  void onItemDoubleClicked(int fileId);
  void onActionTriggered() override;

 protected:
  VMenu* prepareMenu(const LibraryItemPtr& item) override;
  void deleteKeyPressed(const LibraryItemPtr& item) override;

 private:
  void deleteItem(const LibraryItemPtr& item);
};
