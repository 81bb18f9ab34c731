#pragma once
// What the Downloading and Downloaded pages share: the header band with its
// row count, the list of painted rows over a LibraryRowModel, the empty
// state (picture and a four-piece sentence whose last piece is the link to
// the search page), row removal and the context menu's making. While the
// library loads, the page says so and keeps its pieces aside, then takes
// them in at once: no row moves or shows unlaid while the user points at
// it, and a menu opens only on a row the user sees. Each page adds what
// its rows do.
#include <QString>
#include <QVector>
#include <QWidget>

#include "core/library_item.h"
#include "ui/library/vlibrary_row_layout.h"

class LibraryRowModel;
class VLabel;
class VLibraryList;
class VLibraryRowDelegate;
class VMenu;

namespace vui {

struct TextPiece {
  QString text;
  const char* color;
  int pixelSize;
  bool underline;
};

// A Yes/No question in our dialog frame, No the default and the escape
// answer, run through the dialog seam; true on Yes.
bool askYesNo(QWidget* parent, const QString& title, const QString& text);
// An information box with an Ok button, through the same seam.
void tellInfo(QWidget* parent, const QString& title, const QString& text);

}  // namespace vui

class VLibraryPage : public QWidget {
  Q_OBJECT

 public:
  // The actions both menus have, with the same ids on both pages.
  enum SharedAction { ActCopyLink = 4, ActSourcePage = 5, ActDelete = 6 };

  // The item's row, when the item belongs on this page (finished or not, as
  // the page shows), and the list shows it; false, and nothing done,
  // otherwise.
  bool insertItem(const LibraryItemPtr& item);
  VLibraryList* list() const { return list_; }
  VMenu* menu() const { return menu_; }
  LibraryItemPtr itemAt(int row) const;
  // The first row showing the item with this fileId, or -1.
  int rowOf(int fileId) const;
  // The row's rectangle in the list's viewport (empty when not laid out).
  QRect rowRect(int row) const;
  // Where the row's parts lie, in the list's viewport.
  LibraryRowLayout rowLayout(int row) const;
  // The header's text: the title with the row count, or that it loads.
  QString headerText() const;

 protected:
  struct MenuEntry {
    const char* icon;
    QString text;
    int id;
  };

  // `title` heads the page with the row count ("Downloaded (3)"); the empty
  // page reads `lead`, then `kind` in red, then the link to the search page.
  // An `unfinished` page shows the items still downloading, new rows at the
  // bottom; the other the finished ones, new rows on top.
  VLibraryPage(const QString& title, const QString& lead, const QString& kind, bool unfinished,
               VLibraryRowDelegate* rows, QWidget* parent);
  // After rows came or went: the list shows exactly while it has rows, the
  // search link exactly while it has none, and the header's count follows.
  virtual void afterRowsChanged();
  void removeAllRows();
  // The context menu, made on first use: the page's own `leading` entries,
  // Copy Link, Open Source Page and Delete, then its `trailing` ones; each
  // action carries its id and triggers onActionTriggered.
  VMenu* ensureMenu(const QString& name, const QVector<MenuEntry>& leading,
                    const QVector<MenuEntry>& trailing = QVector<MenuEntry>());
  // Copy Link and Open Source Page for the item; false for any other id.
  static bool runSharedAction(int id, const LibraryItem& item);
  // The question before `item` goes: `text` with its title for %1.
  bool askAbout(const QString& title, const QString& text, const LibraryItem& item);
  // The page's menu for the item, ready to show.
  virtual VMenu* prepareMenu(const LibraryItemPtr& item) = 0;
  // Delete pressed on the item's row.
  virtual void deleteKeyPressed(const LibraryItemPtr& item) = 0;

  bool eventFilter(QObject* watched, QEvent* event) override;
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

  LibraryRowModel* rows_;
  // The fileId of the row last right-clicked.
  int contextFileId_ = -1;
  // How long after the click the menu shows.
  int menuDelayMs_ = 0;

 protected slots:
  // A piece of the library: the rows of the items that belong here.
  void onInsertLibraryAllItems(const QVector<LibraryItemPtr>& items);
  // What each page does with a download that finished.
  virtual void onArchivesLibraryItem(const LibraryItemPtr& item) = 0;
  // The row leaves the list.
  void onItemRomove(int row);
  void onItemRightClicked(int fileId);
  virtual void onActionTriggered() = 0;
  void onSearchLabClicked(const QString& text);

 private:
  bool belongs(const LibraryItemPtr& item) const;
  void onLibraryLoading(bool loading);
  // The library's rows kept aside during the load, below the rows that came
  // one by one meanwhile (newer), each item once.
  void takeLoadedRows();
  // The row is on screen: the list shows and the row lies in its viewport.
  bool rowShown(int row) const;
  // The row's menu at `at` (global), when the row is shown.
  void openRowMenu(int row, const QPoint& at);
  // The list's current row, brought into view, when it is shown; else -1.
  int keyboardRow();
  // Items that belong here, each tracked by the row kind.
  void addRows(const QVector<LibraryItemPtr>& items);

  bool unfinished_;
  bool loading_;
  // The pieces of the library load so far, in fileId order.
  QVector<LibraryItemPtr> loaded_;
  QString title_;
  QVector<vui::TextPiece> emptyPieces_;
  VLibraryList* list_;
  VLibraryRowDelegate* delegate_;
  VLabel* searchLab_;
  VMenu* menu_ = nullptr;
};
