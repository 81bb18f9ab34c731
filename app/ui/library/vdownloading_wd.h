#pragma once
// The Downloading page: one painted row per library item still on its way,
// a context menu per row, the count the left bar's badge shows and, when
// empty, a picture and a link to the search page.
#include "ui/library/vlibrary_page.h"

class DownloadingRowState;
class VDownloadingItemWd;

class VDownloadingWd : public VLibraryPage {
  Q_OBJECT

 public:
  // Beside Copy Link, Open Source Page and Delete (SharedAction).
  enum Action { ActDownload = 1, ActPause = 2, ActEnd = 3 };

  explicit VDownloadingWd(QWidget* parent = nullptr);
  // What the row shows (null when there is no such row).
  const DownloadingRowState* rowAt(int row) const;

 private slots:
  void onInsertLibraryItem(const LibraryItemPtr& item);
  void onUpdateLibraryItem(const LibraryItemPtr& item);
  void onArchivesLibraryItem(const LibraryItemPtr& item) override;
  void onDownloadingBtnClicked(int fileId);
  void onActionTriggered() override;

 protected:
  void afterRowsChanged() override;
  VMenu* prepareMenu(const LibraryItemPtr& item) override;
  void deleteKeyPressed(const LibraryItemPtr& item) override;

 private:
  LibraryItemPtr contextItem() const;
  void refreshMenu();
  // The row goes, and the download with its files.
  void removeDownload(const LibraryItemPtr& item);

  VDownloadingItemWd* rowKind_;
};
