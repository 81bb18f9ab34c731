#pragma once
// What the Downloading and Downloaded pages share: the header band with its
// row count, the empty state (picture and a four-piece sentence whose last
// piece is the link to the search page), the list placement and the link's
// handler.
#include <QString>
#include <QVector>

class QListWidget;
class QWidget;
class VLabel;

namespace vui {

struct TextPiece {
  QString text;
  const char* color;
  int pixelSize;
  bool underline;
};

// Paints onto page: the header "title" and, while the list is hidden, the
// empty state; moves link over the last piece.
void paintLibraryPage(QWidget* page, const QString& header, const QVector<TextPiece>& pieces, const QListWidget* list,
                      VLabel* link);
// The list fills the page below the 39-pixel header.
void placeLibraryList(QWidget* page, QListWidget* list);
// After a row came or went: the list shows exactly while it has rows, the
// link exactly while it has none.
void showListOrLink(QListWidget* list, VLabel* link);
// The empty state's link: switches the main window to the search page.
void switchToSearchPage();
// A Yes/No question in our dialog frame, No the default and the escape
// answer, run through the dialog seam; true on Yes.
bool askYesNo(QWidget* parent, const QString& title, const QString& text);
// An information box with an Ok button, through the same seam.
void tellInfo(QWidget* parent, const QString& title, const QString& text);
// A text-less, pointing-hand link, hidden until the page is empty.
VLabel* makeSearchLink(QWidget* page);

}  // namespace vui
