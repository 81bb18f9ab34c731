#include "ui/library/vlibrary_row_layout.h"

#include <QFontMetrics>
#include <QVector>
#include <algorithm>

#include "core/storage_path.h"

namespace {

constexpr int kTitleTop = 13;
constexpr int kTextLeft = 210;
constexpr int kKindLeft = 240;
// The room the right end of a row keeps free of texts (the button's column).
constexpr int kRightRoom = 75;

// One box of a line: where it would like to start, how wide it is, the
// least space before it, and where it ends up.
struct Piece {
  int preferredX;
  int width;
  int gap;
  QRect* out;
};

// Lays pieces out left to right between left and right: each at its
// preferred place when there is room, pushed right by the one before it,
// pulled left by the one after it. When the line is too short, the pieces
// of `shrinkable` are cut to one common largest width (their texts are
// elided), so each keeps a fair share.
void packLine(int left, int right, int top, int height, QVector<Piece> pieces, const QVector<int>& shrinkable) {
  QVector<Piece*> shown;
  for (Piece& piece : pieces)
    if (piece.width > 0) shown << &piece;
  if (shown.isEmpty()) return;
  int fixed = -shown.first()->gap;
  QVector<int> cuttable;
  for (const Piece* piece : shown) fixed += piece->gap + piece->width;
  for (int index : shrinkable)
    if (pieces[index].width > 0) cuttable << pieces[index].width;
  if (fixed > right - left && !cuttable.isEmpty()) {
    for (int width : cuttable) fixed -= width;
    // The largest cap under which the cuttable pieces fit the room left.
    std::sort(cuttable.begin(), cuttable.end());
    int room = qMax(0, right - left - fixed);
    int cap = 0;
    for (int i = 0; i < cuttable.size(); ++i) {
      const int share = room / (cuttable.size() - i);
      if (cuttable[i] > share) {
        cap = share;
        break;
      }
      room -= cuttable[i];
      cap = cuttable[i];
    }
    for (int index : shrinkable) pieces[index].width = qMin(pieces[index].width, cap);
  }
  QVector<int> xs(shown.size());
  int end = left - shown.first()->gap;
  for (int i = 0; i < shown.size(); ++i) {
    xs[i] = qMax(shown[i]->preferredX, end + shown[i]->gap);
    end = xs[i] + shown[i]->width;
  }
  int limit = right;
  for (int i = shown.size() - 1; i >= 0; --i) {
    xs[i] = qMin(xs[i], limit - shown[i]->width);
    limit = xs[i] - shown[i]->gap;
  }
  for (int i = 0; i < shown.size(); ++i)
    if (shown[i]->width > 0) *shown[i]->out = QRect(xs[i], top, shown[i]->width, height);
}

int detailTop(const QFont& titleFont, bool downloading) {
  return qMax(downloading ? 53 : 63, kTitleTop + QFontMetrics(titleFont).height() + 6);
}

int progressTop(const QFont& titleFont, const QFont& detailFont) {
  return qMax(78, detailTop(titleFont, true) + QFontMetrics(detailFont).height() + 2);
}

}  // namespace

QFont libraryTitleFont(qreal scale) {
  QFont font(StoragePath::uiFontFamily());
  font.setPixelSize(qRound(16 * scale));
  return font;
}

QFont libraryDetailFont(qreal scale) {
  QFont font(StoragePath::uiFontFamily());
  font.setPixelSize(qRound(14 * scale));
  return font;
}

int libraryTextWidth(const QString& text, const QFont& font) {
  if (text.isEmpty()) return 0;
  return QFontMetrics(font).boundingRect(QRect(0, 0, 1 << 20, 1 << 10), Qt::AlignLeft | Qt::AlignTop, text).width();
}

int libraryRowHeight(const QFont& titleFont, const QFont& detailFont, bool downloading) {
  const int bottom = downloading ? progressTop(titleFont, detailFont) + 12
                                 : detailTop(titleFont, false) + QFontMetrics(detailFont).height();
  return qMax(100, bottom + 10);
}

LibraryRowLayout layoutLibraryRow(const QRect& row, const LibraryRowContent& content, const QFont& titleFont,
                                  const QFont& detailFont) {
  LibraryRowLayout layout;
  const int w = row.width();
  layout.thumbnail = QRect(25, 5, 160, 90);
  layout.title = QRect(kTextLeft, kTitleTop, qMax(0, w - kTextLeft - kRightRoom), QFontMetrics(titleFont).height());
  const int top = detailTop(titleFont, content.downloading);
  const int height = QFontMetrics(detailFont).height();
  layout.kindIcon = QRect(kTextLeft, top - 5, 26, 26);
  const int kindWidth = libraryTextWidth(content.kind, detailFont);
  if (content.downloading) {
    // The size from the middle of the row, the state ending 80 pixels from
    // its right edge.
    const int middle = (w - 45) / 2 + 25;
    const int stateWidth = libraryTextWidth(content.state, detailFont);
    packLine(kKindLeft, w - 80, top, height,
             {{kKindLeft, kindWidth, 0, &layout.kind},
              {middle, content.liveWidth, 15, &layout.live},
              {middle + content.liveWidth + 5, libraryTextWidth(content.size, detailFont), 5, &layout.size},
              {w - 80 - stateWidth, stateWidth, 15, &layout.state}},
             {0, 2, 3});
    layout.button = QRect(w - 75, 15, 25, 25);
    layout.progress = QRect(kTextLeft, progressTop(titleFont, detailFont), qMax(0, w - 80 - kTextLeft), 12);
  } else {
    // The date from a little left of the middle of the text column, the
    // size after it.
    const int dateX = (w - kRightRoom - kTextLeft + kKindLeft) / 2 - 50;
    const int dateWidth = libraryTextWidth(content.date, detailFont);
    packLine(kKindLeft, w - kRightRoom, top, height,
             {{kKindLeft, kindWidth, 0, &layout.kind},
              {dateX, dateWidth, 15, &layout.date},
              {dateX + dateWidth + 25, libraryTextWidth(content.size, detailFont), 25, &layout.size}},
             {0, 1, 2});
  }
  for (QRect* rect : {&layout.thumbnail, &layout.title, &layout.kindIcon, &layout.kind, &layout.live, &layout.date,
                      &layout.size, &layout.state, &layout.button, &layout.progress})
    if (!rect->isNull()) rect->translate(row.topLeft());
  return layout;
}
