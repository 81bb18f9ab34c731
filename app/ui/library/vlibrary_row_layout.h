#pragma once
// Where each part of a library row goes, for a row rectangle and the row's
// fonts. The painting and the tests read the same rectangles: however
// narrow the list, no two texts share room (a text that does not fit its
// rectangle is shortened with an ellipsis).
#include <QFont>
#include <QRect>
#include <QString>

// What a row shows on its line of details; an empty text takes no room.
struct LibraryRowContent {
  QString kind;
  QString date;
  QString size;
  QString state;
  int liveWidth = 0;         // the live-stream badge before the size; 0: none
  bool downloading = false;  // the action button and progress bar; details higher up
};

struct LibraryRowLayout {
  QRect thumbnail;
  QRect title;
  QRect kindIcon;
  QRect kind;
  QRect live;
  QRect date;
  QRect size;
  QRect state;
  QRect button;
  QRect progress;
};

// The rows' fonts at `scale` times their usual pixel sizes.
QFont libraryTitleFont(qreal scale = 1);
QFont libraryDetailFont(qreal scale = 1);
// A row's height: 100 pixels unless larger fonts need more.
int libraryRowHeight(const QFont& titleFont, const QFont& detailFont, bool downloading);
LibraryRowLayout layoutLibraryRow(const QRect& row, const LibraryRowContent& content, const QFont& titleFont,
                                  const QFont& detailFont);
// The width `text` takes when drawn left and top aligned in `font`.
int libraryTextWidth(const QString& text, const QFont& font);
