/*
 * Paints the rows of unfinished downloads and handles clicks and tooltips on their action button.
 * Each tracked item has a DownloadingRowState in rows_, keyed by the item's address; refresh
 * updates it, and painting, hit tests and tooltips only read it. An item must be tracked before
 * its state text, button and progress can appear.
 */
#include "ui/library/vdownloading_item_wd.h"

#include <QAbstractItemView>
#include <QHelpEvent>
#include <QIcon>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QPixmapCache>
#include <QToolTip>

#include "core/storage_path.h"

namespace {
const char* const kLiveIcon = ":/fch/resource/img/live.png";

QPixmap cachedPixmap(const QString& path) {
  QPixmap picture;
  // The load is tried only after a cache miss, and only a successful one is stored; a failure
  // returns a null picture.
  if (!QPixmapCache::find(path, &picture) && picture.load(path)) QPixmapCache::insert(path, picture);
  return picture;
}

// The progress bar as the row's form styled it: a #D3D3D3 trough 4 pixels
// in from top and bottom, the done part a gradient from #3F85FF to #00CDFF,
// both with 2-pixel corners.
void paintProgress(QPainter* painter, const QRect& bar, int percent) {
  // A bar 12 pixels high leaves a trough 4 high.
  const QRectF trough = QRectF(bar).adjusted(0, 4, 0, -4);
  if (trough.width() <= 0) return;
  painter->setPen(Qt::NoPen);
  painter->setBrush(QColor(0xD3, 0xD3, 0xD3));
  painter->drawRoundedRect(trough, 2, 2);
  if (percent <= 0) return;
  QRectF chunk = trough;
  // At 25 percent a trough 200 wide gets a chunk of 50, and the gradient spans just that chunk, so
  // its end colour sits at the tip.
  chunk.setWidth(trough.width() * percent / 100.0);
  QLinearGradient fill(chunk.topLeft(), chunk.topRight());
  fill.setColorAt(0, QColor(0x3F, 0x85, 0xFF));
  fill.setColorAt(1, QColor(0x00, 0xCD, 0xFF));
  painter->setBrush(fill);
  painter->drawRoundedRect(chunk, 2, 2);
}
}  // namespace

VDownloadingItemWd::VDownloadingItemWd(QObject* parent) : VLibraryRowDelegate(true, parent) {}

void VDownloadingItemWd::track(const LibraryItemPtr& item) {
  // emplace leaves an existing entry alone, so tracking an item twice keeps its state. The stored
  // state holds a shared pointer, which keeps the item alive while its row is tracked.
  if (item) rows_.emplace(item.data(), DownloadingRowState(item));
}

void VDownloadingItemWd::forget(const LibraryItem* item) {
  rows_.erase(item);
  VLibraryRowDelegate::forget(item);
}

void VDownloadingItemWd::forgetAll() {
  rows_.clear();
  VLibraryRowDelegate::forgetAll();
}

// The pointer stays good while other rows come and go, since unordered_map does not move its
// elements, but not after this item is forgotten.
const DownloadingRowState* VDownloadingItemWd::stateOf(const LibraryItem* item) const {
  const auto row = rows_.find(item);
  return row == rows_.end() ? nullptr : &row->second;
}

void VDownloadingItemWd::refresh(const LibraryItem* item) {
  const auto row = rows_.find(item);
  if (row != rows_.end()) row->second.refresh();
}

LibraryRowContent VDownloadingItemWd::contentOf(const LibraryItem& item) const {
  LibraryRowContent content;
  content.downloading = true;
  content.kind = kindText(item.media_type, item.quality);
  content.size = item.sizeText();
  if (const DownloadingRowState* row = stateOf(&item)) content.state = row->stateText();
  // The width of the live picture goes into the content so that the layout can place it; other
  // rows leave it unset.
  if (item.isHttpLive) content.liveWidth = cachedPixmap(kLiveIcon).width();
  return content;
}

void VDownloadingItemWd::paintDetails(QPainter* painter, const LibraryRowLayout& layout,
                                      const LibraryRowContent& content, const LibraryItem& item) const {
  if (!layout.live.isNull()) painter->drawPixmap(layout.live.topLeft(), cachedPixmap(kLiveIcon));
  drawFitted(painter, layout.size, content.size);
  const DownloadingRowState* row = stateOf(&item);
  if (!row) return;
  const int s = item.state();
  // The size is drawn before this because the red pen and the font stay set for the state text.
  // Only code 10003, the one shown as "Login required", is underlined.
  if (s & FILE_ERROR) {
    painter->setPen(QColor(QStringLiteral("#ff0000")));
    QFont font = painter->font();
    font.setUnderline(item.httpCode() == 10003);
    painter->setFont(font);
  }
  drawFitted(painter, layout.state, content.state);
  if (!row->iconPath().isEmpty()) {
    // For a button 26 pixels square at 0,0 the centre is 12,12, so the icon covers 4 to 21 with 4
    // pixels free on either side.
    const QRect icon(layout.button.center() - QPoint(8, 8), QSize(18, 18));
    const QIcon::Mode mode = row->buttonEnabled() ? QIcon::Normal : QIcon::Disabled;
    QIcon(row->iconPath()).paint(painter, icon, Qt::AlignCenter, mode);
  }
  paintProgress(painter, layout.progress, row->progress());
}

bool VDownloadingItemWd::leftReleased(const LibraryItem& item, const QRect& rect, const QPoint& pos) {
  const DownloadingRowState* row = stateOf(&item);
  if (!row || !layoutFor(rect, item).button.contains(pos)) return false;
  // A disabled button sends no signal but still returns true, so the release counts as handled.
  if (row->buttonEnabled()) emit sButtonClicked(item.fileId);
  return true;
}

bool VDownloadingItemWd::helpEvent(QHelpEvent* event, QAbstractItemView* view, const QStyleOptionViewItem& option,
                                   const QModelIndex& index) {
  const LibraryItem* item = itemOf(index);
  const DownloadingRowState* row = item ? stateOf(item) : nullptr;
  if (!row || event->type() != QEvent::ToolTip) return VLibraryRowDelegate::helpEvent(event, view, option, index);
  const QRect button = layoutFor(option.rect, *item).button;
  const QString tip = button.contains(event->pos()) ? row->buttonToolTip() : row->toolTip();
  // buttonToolTip() wraps even an empty text, so an empty tip has to be compared with the wrapped
  // form as well.
  if (tip.isEmpty() || tip == StoragePath::richText(QString()))
    QToolTip::hideText();
  else
    QToolTip::showText(event->globalPos(), tip, view->viewport(), button.contains(event->pos()) ? button : option.rect);
  return true;
}
