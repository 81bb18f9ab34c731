#pragma once
// The rows of the Downloading page, painted: thumbnail, title, kind and
// quality, size, progress, the state text and one action button whose
// meaning follows the item's state. What each row shows between updates is
// kept here, one DownloadingRowState per row.
#include <QString>
#include <unordered_map>

#include "core/library_item.h"
#include "ui/library/downloading_row_state.h"
#include "ui/library/vlibrary_row_delegate.h"

class VDownloadingItemWd : public VLibraryRowDelegate {
  Q_OBJECT

 public:
  explicit VDownloadingItemWd(QObject* parent = nullptr);

  void track(const LibraryItemPtr& item) override;
  void forget(const LibraryItem* item) override;
  void forgetAll() override;
  // The row of the item, or null when it has none.
  const DownloadingRowState* stateOf(const LibraryItem* item) const;
  // The item changed: its row's texts and button follow.
  void refresh(const LibraryItem* item);

  bool helpEvent(QHelpEvent* event, QAbstractItemView* view, const QStyleOptionViewItem& option,
                 const QModelIndex& index) override;

 signals:
  // The row's action button was pressed while it acts.
  void sButtonClicked(int fileId);

 protected:
  LibraryRowContent contentOf(const LibraryItem& item) const override;
  void paintDetails(QPainter* painter, const LibraryRowLayout& layout, const LibraryRowContent& content,
                    const LibraryItem& item) const override;
  bool leftReleased(const LibraryItem& item, const QRect& rect, const QPoint& pos) override;

 private:
  std::unordered_map<const LibraryItem*, DownloadingRowState> rows_;
};
