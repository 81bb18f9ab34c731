/*
 * Paints a library row and turns mouse events on it into signals. contentOf supplies the texts,
 * layoutLibraryRow the places, and the two fonts made in the constructor serve both measuring and
 * drawing, so the parts fit. Derived kinds add their share through paintDetails and leftReleased.
 * The signals carry the item's fileId, which stays right when rows move.
 */
#include "ui/library/vlibrary_row_delegate.h"

#include <QApplication>
#include <QMouseEvent>
#include <QPainter>
#include <QPixmapCache>

#include "core/library_item.h"
#include "core/storage_path.h"
#include "ui/library/library_row_model.h"
#include "ui/library/library_thumbnails.h"

VLibraryRowDelegate::VLibraryRowDelegate(bool downloading, QObject* parent)
    : QStyledItemDelegate(parent),
      titleFont_(libraryTitleFont()),
      detailFont_(libraryDetailFont()),
      downloading_(downloading),
      thumbnails_(new LibraryThumbnails(this)) {}

// Media types are bit flags and the first match wins: video and subtitle together show the video
// icon. kindText must test in the same order, or icon and text would disagree.
QString VLibraryRowDelegate::kindIcon(int mediaType) {
  if (mediaType & MEDIA_VIDEO) return QStringLiteral(":/fch/resource/img/video.png");
  if (mediaType & MEDIA_MUSIC) return QStringLiteral(":/fch/resource/img/music.png");
  if (mediaType & MEDIA_SUBTITLE) return QStringLiteral(":/fch/resource/img/cc.png");
  if (mediaType & MEDIA_LYRIC) return QStringLiteral(":/fch/resource/img/lyrics.png");
  return QString();
}

QString VLibraryRowDelegate::kindText(int mediaType, const QString& quality) {
  if (mediaType & MEDIA_VIDEO) return QStringLiteral("%1 \t\t\t  MP4").arg(quality);
  if (mediaType & MEDIA_MUSIC) return QStringLiteral("%1 \t\t\t  MP3").arg(quality);
  if (mediaType & MEDIA_SUBTITLE) return tr("Subtitle");
  if (mediaType & MEDIA_LYRIC) return tr("Lyric");
  return QString();
}

// Null for an index of another kind of model. The bare pointer holds no share in the item, so it
// must not be kept beyond the current call.
const LibraryItem* VLibraryRowDelegate::itemOf(const QModelIndex& index) {
  const auto* rows = qobject_cast<const LibraryRowModel*>(index.model());
  return rows ? rows->itemAt(index.row()).data() : nullptr;
}

LibraryRowLayout VLibraryRowDelegate::layoutFor(const QRect& rect, const LibraryItem& item) const {
  return layoutLibraryRow(rect, contentOf(item), titleFont_, detailFont_);
}

// The list has uniform item sizes, so the height must not depend on the index. Under a small
// title, a downloading row with a detail font 17 pixels high gets 78 + 12 + 10 = 100, with one 30
// high 85 + 12 + 10 = 107. downloading_ must match the flag contentOf sets, which decides where
// the parts lie.
QSize VLibraryRowDelegate::sizeHint(const QStyleOptionViewItem&, const QModelIndex&) const {
  return QSize(0, libraryRowHeight(titleFont_, detailFont_, downloading_));
}

void VLibraryRowDelegate::drawFitted(QPainter* painter, const QRect& rect, const QString& text) {
  if (rect.isEmpty() || text.isEmpty()) return;
  const QFontMetrics metrics(painter->font());
  // Measured as layoutLibraryRow measures it, so a text whose rectangle has exactly its own width
  // is not shortened.
  const QString shown = libraryTextWidth(text, painter->font()) <= rect.width()
                            ? text
                            : metrics.elidedText(text, Qt::ElideRight, rect.width());
  painter->drawText(rect, Qt::AlignLeft | Qt::AlignTop, shown);
}

void VLibraryRowDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option,
                                const QModelIndex& index) const {
  // The view's own background (alternating colours); the selection and the
  // focus are drawn here instead: the style's strong selection colour would
  // swallow the row's dark texts and blue icons.
  QStyleOptionViewItem background(option);
  initStyleOption(&background, index);
  // initStyleOption fills in the model's display text, which the style would draw beneath the
  // row's own.
  background.text.clear();
  background.state &= ~(QStyle::State_Selected | QStyle::State_HasFocus);
  const QStyle* style = background.widget ? background.widget->style() : QApplication::style();
  style->drawControl(QStyle::CE_ItemViewItem, &background, painter, background.widget);
  paintSelection(painter, option);

  const LibraryItem* item = itemOf(index);
  if (!item) return;
  const LibraryRowContent content = contentOf(*item);
  const LibraryRowLayout layout = layoutLibraryRow(option.rect, content, titleFont_, detailFont_);
  painter->save();
  painter->setRenderHint(QPainter::Antialiasing);
  painter->setRenderHint(QPainter::SmoothPixmapTransform);
  painter->drawPixmap(layout.thumbnail, thumbnails_->pictureFor(*item));
  painter->setFont(titleFont_);
  painter->setPen(QColor(15, 15, 15));
  painter->drawText(layout.title, Qt::AlignLeft | Qt::AlignTop,
                    StoragePath::elidedText(item->title, titleFont_, layout.title.width()));
  painter->setFont(detailFont_);
  painter->setPen(QColor(115, 115, 115));
  const QString icon = kindIcon(item->media_type);
  if (!icon.isEmpty()) {
    QPixmap picture;
    // A picture that fails to load is not cached: nothing is drawn and the next paint tries again.
    if (!QPixmapCache::find(icon, &picture) && picture.load(icon)) QPixmapCache::insert(icon, picture);
    painter->drawPixmap(layout.kindIcon, picture);
  }
  drawFitted(painter, layout.kind, content.kind);
  // paintDetails starts with the detail font and grey pen set; restore undoes what it changes on
  // the painter.
  paintDetails(painter, layout, content, *item);
  painter->restore();
}

void VLibraryRowDelegate::paintSelection(QPainter* painter, const QStyleOptionViewItem& option) {
  // A pale tint keeps every text and icon of the row as legible as on an
  // unselected row; the current row of a focused list wears a frame.
  if (option.state & QStyle::State_Selected) painter->fillRect(option.rect, QColor(0xE3, 0xF1, 0xFD));
  if (option.state & QStyle::State_HasFocus) {
    painter->save();
    painter->setPen(QPen(QColor(0x00, 0x9F, 0xFB), 2));
    painter->setBrush(Qt::NoBrush);
    // The pen is 2 wide and centred on the path, so moving the path in by 1 keeps the stroke
    // inside the row: at the left edge it covers 0 to 2.
    painter->drawRect(QRectF(option.rect).adjusted(1, 1, -1, -1));
    painter->restore();
  }
}

void VLibraryRowDelegate::track(const QSharedPointer<LibraryItem>&) {}

void VLibraryRowDelegate::forget(const LibraryItem* item) { thumbnails_->forget(item); }

void VLibraryRowDelegate::forgetAll() { thumbnails_->forgetAll(); }

bool VLibraryRowDelegate::leftReleased(const LibraryItem&, const QRect&, const QPoint&) { return false; }

bool VLibraryRowDelegate::editorEvent(QEvent* event, QAbstractItemModel* model, const QStyleOptionViewItem& option,
                                      const QModelIndex& index) {
  const LibraryItem* item = itemOf(index);
  if (!item) return QStyledItemDelegate::editorEvent(event, model, option, index);
  // The view passes other events here too, such as key presses, so the cast pointer is read in the
  // mouse cases alone.
  const auto* mouse = static_cast<QMouseEvent*>(event);
  switch (event->type()) {
    case QEvent::MouseButtonRelease:
      if (mouse->button() == Qt::RightButton) {
        if (option.rect.contains(mouse->pos())) emit sRightClicked(item->fileId);
        return true;
      }
      if (mouse->button() == Qt::LeftButton && leftReleased(*item, option.rect, mouse->pos())) return true;
      break;
    case QEvent::MouseButtonDblClick:
      if (mouse->button() == Qt::LeftButton) {
        emit sDoubleClicked(item->fileId);
        // True tells the view the double click is used. Otherwise it could also emit activated,
        // which the page turns into a second sDoubleClicked for the same item.
        return true;
      }
      break;
    default:
      break;
  }
  return QStyledItemDelegate::editorEvent(event, model, option, index);
}
