#pragma once
// The Downloading page: one row per library item still on its way, a
// context menu per row, the count the left bar's badge shows and, when
// empty, a picture and a link to the search page.
#include <QPointer>
#include <QVector>
#include <QWidget>

#include "core/library_item.h"

class QListWidget;
class VDownloadingItemWd;
class VLabel;
class VMenu;

class VDownloadingWd : public QWidget {
  Q_OBJECT

 public:
  // The context menu's action ids (the Downloaded page reuses 4, 5 and 6).
  enum Action { ActDownload = 1, ActPause = 2, ActEnd = 3, ActCopyLink = 4, ActSourcePage = 5, ActDelete = 6 };

  explicit VDownloadingWd(QWidget* parent = nullptr);

  bool insertItem(const LibraryItemPtr& item);
  QListWidget* list() const { return list_; }
  VMenu* menu() const { return menu_; }
  VDownloadingItemWd* rowAt(int row) const;

 private slots:
  void onInsertLibraryAllItems(const QVector<LibraryItemPtr>& items);
  void onInsertLibraryItem(const LibraryItemPtr& item);
  void onItemRomove(int row);
  void onItemRightClicked(int fileId);
  void onActionTriggered();
  void onSearchLabClicked(const QString& text);

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  LibraryItemPtr contextItem() const;
  void refreshMenu();
  void afterRowsChanged();

  QListWidget* list_ = nullptr;
  VLabel* searchLab_ = nullptr;
  VMenu* menu_ = nullptr;
  int contextFileId_ = -1;
  QPointer<VDownloadingItemWd> contextRow_;
};
