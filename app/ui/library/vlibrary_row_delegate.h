#pragma once
// What the two kinds of library row draw alike: the background, thumbnail,
// title and the kind of file with its icon, at the places layoutLibraryRow
// gives; and the mouse on a row (right click, double click). Each kind
// paints the rest of its detail line.
#include <QStyledItemDelegate>

#include "ui/library/vlibrary_row_layout.h"

class LibraryItem;
class LibraryThumbnails;

class VLibraryRowDelegate : public QStyledItemDelegate {
  Q_OBJECT

 public:
  // The kind of file a media type shows: its icon and text (empty: none).
  static QString kindIcon(int mediaType);
  static QString kindText(int mediaType, const QString& quality);

  void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
  QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
  // Where the row's parts lie for the row rectangle `rect`.
  LibraryRowLayout layoutFor(const QRect& rect, const LibraryItem& item) const;
  LibraryThumbnails* thumbnails() const { return thumbnails_; }
  // A row came for the item / left the page / every row did.
  virtual void track(const QSharedPointer<LibraryItem>& item);
  virtual void forget(const LibraryItem* item);
  virtual void forgetAll();

 signals:
  void sRightClicked(int fileId);
  void sDoubleClicked(int fileId);

 protected:
  VLibraryRowDelegate(bool downloading, QObject* parent);

  // The texts of the detail line.
  virtual LibraryRowContent contentOf(const LibraryItem& item) const = 0;
  // The rest of the row: the kind's own texts and controls.
  virtual void paintDetails(QPainter* painter, const LibraryRowLayout& layout, const LibraryRowContent& content,
                            const LibraryItem& item) const = 0;
  // A left button release on the row, at `pos`; true when it was used.
  virtual bool leftReleased(const LibraryItem& item, const QRect& rect, const QPoint& pos);
  bool editorEvent(QEvent* event, QAbstractItemModel* model, const QStyleOptionViewItem& option,
                   const QModelIndex& index) override;

  static const LibraryItem* itemOf(const QModelIndex& index);
  // The selected row's tint and the focused row's frame.
  static void paintSelection(QPainter* painter, const QStyleOptionViewItem& option);
  // `text` in `rect`, left and top aligned, shortened to the rectangle.
  static void drawFitted(QPainter* painter, const QRect& rect, const QString& text);

  QFont titleFont_;
  QFont detailFont_;

 private:
  bool downloading_;
  LibraryThumbnails* thumbnails_;
};
