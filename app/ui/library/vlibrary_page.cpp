/*
 * Turns library items into the rows of one page and keeps the list, the header count and the empty
 * state in step with them. Items come through DataManage's signals or insertItem; while a load
 * runs, its pieces wait in loaded_ until takeLoadedRows makes rows of them. The delegate hears of
 * an item before its row appears and forgets it before the row goes, and afterRowsChanged follows
 * each such change. Menu requests from mouse and keyboard meet in openRowMenu, which sets
 * contextFileId_ before the derived page prepares the menu.
 */
#include "ui/library/vlibrary_page.h"

#include <QCursor>
#include <QFontMetrics>
#include <QLinearGradient>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPaintEvent>
#include <QPainter>
#include <QPixmap>
#include <QSet>
#include <QTimer>
#include <algorithm>
#include <iterator>

#include "core/data_manage.h"
#include "core/storage_path.h"
#include "ui/dialogs/vdialogs.h"
#include "ui/dialogs/vmenu.h"
#include "ui/library/library_row_model.h"
#include "ui/library/library_thumbnails.h"
#include "ui/library/vlibrary_list.h"
#include "ui/library/vlibrary_row_delegate.h"
#include "ui/widgets/vlabel.h"

namespace vui {

bool askYesNo(QWidget* parent, const QString& title, const QString& text) {
  QMessageBox box(QMessageBox::Question, title, text, QMessageBox::Yes | QMessageBox::No, parent);
  // These questions delete, trash or end something: an Enter pressed out of
  // habit, or Escape, must leave everything as it was.
  box.setDefaultButton(QMessageBox::No);
  box.setEscapeButton(QMessageBox::No);
  // Titles come from web sites: shown as they are, never as markup.
  box.setTextFormat(Qt::PlainText);
  return VDialogs::exec(&box) == QMessageBox::Yes;
}

void tellInfo(QWidget* parent, const QString& title, const QString& text) {
  QMessageBox box(QMessageBox::Information, title, text, QMessageBox::Ok, parent);
  VDialogs::exec(&box);
}

}  // namespace vui

// `rows` must be allocated with new, as the list becomes its parent. loading_ starts from
// DataManage's present state, since a load may have begun before the page was there to hear the
// signal.
VLibraryPage::VLibraryPage(const QString& title, const QString& lead, const QString& kind, bool unfinished,
                           VLibraryRowDelegate* rows, QWidget* parent)
    : QWidget(parent),
      rows_(new LibraryRowModel(this)),
      unfinished_(unfinished),
      loading_(DataManage::instance()->libraryLoading()),
      title_(title),
      emptyPieces_({{lead, "#000", 20, false},
                    {kind, "#ff0000", 20, false},
                    {tr("files yet, Go "), "#000", 20, false},
                    {tr(" Search !"), "#009ffb", 28, true}}),
      list_(new VLibraryList(this)),
      delegate_(rows) {
  list_->setObjectName(title.toLower() + QStringLiteral("_list"));
  // setItemDelegate takes no ownership; the parent is what deletes the delegate along with the
  // list.
  delegate_->setParent(list_);
  list_->setItemDelegate(delegate_);
  list_->setModel(rows_);
  list_->hide();
  connect(delegate_->thumbnails(), &LibraryThumbnails::sReady, list_->viewport(), qOverload<>(&QWidget::update));
  connect(delegate_, &VLibraryRowDelegate::sRightClicked, this, &VLibraryPage::onItemRightClicked);
  connect(list_, &VLibraryList::sMenuKeyPressed, this, [this] {
    const int row = keyboardRow();
    if (row >= 0) openRowMenu(row, list_->viewport()->mapToGlobal(rowRect(row).center()));
  });
  connect(list_, &VLibraryList::sDeleteKeyPressed, this, [this] {
    // keyboardRow gives -1 when no row can be used, and itemAt must then give a null item.
    // contextFileId_ is set here just as openRowMenu sets it for the menu.
    if (const LibraryItemPtr item = itemAt(keyboardRow())) {
      contextFileId_ = item->fileId;
      deleteKeyPressed(item);
    }
  });
  // Enter on the current row does what a double click does.
  connect(list_, &QAbstractItemView::activated, this, [this](const QModelIndex& index) {
    if (const LibraryItemPtr item = itemAt(index.row())) emit delegate_->sDoubleClicked(item->fileId);
  });
  // The pointing hand over a row's button, as over a push button.
  list_->viewport()->setMouseTracking(true);
  list_->viewport()->installEventFilter(this);
  DataManage* model = DataManage::instance().data();
  connect(model, &DataManage::sInsertLibraryAllItems, this, &VLibraryPage::onInsertLibraryAllItems);
  connect(model, &DataManage::sArchivesLibraryItem, this, &VLibraryPage::onArchivesLibraryItem);
  connect(model, &DataManage::sLibraryLoading, this, &VLibraryPage::onLibraryLoading);
  searchLab_ = new VLabel(this);
  searchLab_->setObjectName(QStringLiteral("searchLab"));
  searchLab_->setCursor(Qt::PointingHandCursor);
  connect(searchLab_, &VLabel::clicked, this, &VLibraryPage::onSearchLabClicked);
}

bool VLibraryPage::belongs(const LibraryItemPtr& item) const {
  return item && item->isDownloading() == unfinished_;
}

// Callers filter with belongs first and call afterRowsChanged afterwards. Items 5, 6, 7 added to a
// row 4 read 4, 5, 6, 7 on the unfinished page and 7, 6, 5, 4 on the finished one.
void VLibraryPage::addRows(const QVector<LibraryItemPtr>& items) {
  for (const LibraryItemPtr& item : items) delegate_->track(item);
  // Finished rows each go on top in turn, so the newest ends first.
  if (unfinished_)
    rows_->append(items);
  else
    rows_->insertEachOnTop(items);
}

bool VLibraryPage::insertItem(const LibraryItemPtr& item) {
  if (!belongs(item)) return false;
  addRows({item});
  afterRowsChanged();
  return true;
}

void VLibraryPage::onInsertLibraryAllItems(const QVector<LibraryItemPtr>& items) {
  if (loading_) {
    // The whole piece is kept, with items that do not belong at present, because takeLoadedRows
    // filters at the end.
    loaded_ += items;
    return;
  }
  QVector<LibraryItemPtr> mine;
  std::copy_if(items.cbegin(), items.cend(), std::back_inserter(mine),
               [this](const LibraryItemPtr& item) { return belongs(item); });
  addRows(mine);
  afterRowsChanged();
}

// Merges the load with the rows that insertItem added meanwhile; those are recognised by the
// item's address, not its fileId, and skipped. With 1, 2, 3 in loaded_ and 4 already shown, the
// unfinished page ends as 1, 2, 3, 4 and the finished one as 4, 3, 2, 1: loaded items go before
// the newer row or, reversed, after it. The caller still has to run afterRowsChanged.
void VLibraryPage::takeLoadedRows() {
  QSet<const LibraryItem*> shown;
  for (int row = 0; row < rows_->rowCount(); ++row) shown.insert(itemAt(row).data());
  // Whether an item belongs is asked now: it may have finished meanwhile.
  QVector<LibraryItemPtr> mine;
  for (const LibraryItemPtr& item : qAsConst(loaded_))
    if (belongs(item) && !shown.contains(item.data())) mine << item;
  loaded_.clear();
  for (const LibraryItemPtr& item : qAsConst(mine)) delegate_->track(item);
  if (unfinished_) {
    rows_->insertAt(0, mine);
  } else {
    std::reverse(mine.begin(), mine.end());
    rows_->append(mine);
  }
}

LibraryItemPtr VLibraryPage::itemAt(int row) const { return rows_->itemAt(row); }

int VLibraryPage::rowOf(int fileId) const { return rows_->rowOf(fileId); }

QRect VLibraryPage::rowRect(int row) const { return list_->visualRect(rows_->index(row)); }

LibraryRowLayout VLibraryPage::rowLayout(int row) const {
  const LibraryItemPtr item = rows_->itemAt(row);
  return item ? delegate_->layoutFor(rowRect(row), *item) : LibraryRowLayout();
}

QString VLibraryPage::headerText() const {
  return loading_ ? tr("%1 (loading ...)").arg(title_) : QStringLiteral("%1 (%2)").arg(title_).arg(list_->count());
}

// Needs rows_ and loading_ up to date. A row that arrives during a load shows the list at once,
// while the search link stays hidden until the load ends. The 38 pixels repainted are the header
// band with the count.
void VLibraryPage::afterRowsChanged() {
  const bool rows = list_->count() > 0;
  list_->setVisible(rows);
  searchLab_->setVisible(!rows && !loading_);
  update(QRect(0, 0, width(), 38));
}

// loading_ changes first because afterRowsChanged and headerText read it, and the waiting rows go
// in before they are counted. The full update matters when the list stays hidden: the loading text
// must give way to the empty picture.
void VLibraryPage::onLibraryLoading(bool loading) {
  loading_ = loading;
  if (!loading) takeLoadedRows();
  afterRowsChanged();
  update();
  // The library opens at its top.
  if (!loading) list_->scrollToTop();
}

// A row cut by the viewport's edge counts as shown. isHidden looks at the list's own state,
// whether or not the page is on screen.
bool VLibraryPage::rowShown(int row) const {
  return !list_->isHidden() && itemAt(row) && list_->viewport()->rect().intersects(rowRect(row));
}

void VLibraryPage::onItemRightClicked(int fileId) { openRowMenu(rowOf(fileId), QCursor::pos()); }

void VLibraryPage::openRowMenu(int row, const QPoint& at) {
  if (!rowShown(row)) return;
  const LibraryItemPtr item = itemAt(row);
  contextFileId_ = item->fileId;
  VMenu* menu = prepareMenu(item);
  if (!menuDelayMs_) {
    menu->popup(at);
    return;
  }
  // With the menu as context object, the pending call is dropped if the menu is destroyed during
  // the delay.
  QTimer::singleShot(menuDelayMs_, menu, [menu, at] { menu->popup(at); });
}

int VLibraryPage::keyboardRow() {
  const QModelIndex current = list_->currentIndex();
  if (!current.isValid()) return -1;
  // Scrolling comes before the check: a current row out of view would otherwise fail rowShown and
  // the key would do nothing.
  list_->scrollTo(current);
  return rowShown(current.row()) ? current.row() : -1;
}

bool VLibraryPage::askAbout(const QString& title, const QString& text, const LibraryItem& item) {
  return vui::askYesNo(this, title, text.arg(item.title));
}

// The shared pointer keeps the item alive while the delegate and the model let go of it. Rows
// below move up by one, so row numbers found earlier must be looked up again.
void VLibraryPage::onItemRomove(int row) {
  const LibraryItemPtr item = rows_->itemAt(row);
  if (!item) return;
  delegate_->forget(item.data());
  rows_->removeAt(row);
  afterRowsChanged();
}

void VLibraryPage::removeAllRows() {
  // Without this, the end of a running load would bring the waiting items back as rows.
  loaded_.clear();
  delegate_->forgetAll();
  rows_->clear();
  afterRowsChanged();
}

VMenu* VLibraryPage::ensureMenu(const QString& name, const QVector<MenuEntry>& leading,
                                const QVector<MenuEntry>& trailing) {
  // The entries count on the first call alone; later calls return the same menu whatever they
  // pass, so changes per item belong in prepareMenu.
  if (menu_) return menu_;
  menu_ = new VMenu(this);
  menu_->setObjectName(name);
  const QVector<MenuEntry> shared = {{":/fch/resource/img/copylink.png", tr("Copy Link"), ActCopyLink},
                                     {":/fch/resource/img/browser.png", tr("Open Source Page"), ActSourcePage},
                                     {":/fch/resource/img/delete.png", tr("Delete"), ActDelete}};
  for (const MenuEntry& entry : leading + shared + trailing)
    menu_->addDataAction(QString::fromLatin1(entry.icon), entry.text, entry.id, this, SLOT(onActionTriggered()));
  return menu_;
}

bool VLibraryPage::runSharedAction(int id, const LibraryItem& item) {
  if (id == ActCopyLink)
    StoragePath::copyToClipboard(item.sourceUrl);
  else if (id == ActSourcePage)
    DataManage::instance()->viewSourceLink(item.sourceUrl);
  else
    return false;
  return true;
}

void VLibraryPage::onSearchLabClicked(const QString&) {
  emit DataManage::instance()->sSwitchMainwindowPage(SearchPage);
}

bool VLibraryPage::eventFilter(QObject* watched, QEvent* event) {
  if (watched == list_->viewport() && event->type() == QEvent::MouseMove) {
    const QPoint pos = static_cast<QMouseEvent*>(event)->pos();
    // Beside the rows the index is -1 and the layout empty, so no button is hit. Finished rows
    // have no button rectangle either.
    const bool onButton = rowLayout(list_->indexAt(pos).row()).button.contains(pos);
    if (onButton != (list_->viewport()->cursor().shape() == Qt::PointingHandCursor))
      list_->viewport()->setCursor(onButton ? Qt::PointingHandCursor : Qt::ArrowCursor);
  }
  return QWidget::eventFilter(watched, event);
}

void VLibraryPage::paintEvent(QPaintEvent* event) {
  event->accept();
  QPainter painter(this);
  QLinearGradient band(0, 0, 0, 1);
  band.setCoordinateMode(QGradient::ObjectBoundingMode);
  band.setColorAt(0, QColor(QStringLiteral("#FFFFFA")));
  band.setColorAt(0.9, QColor(QStringLiteral("#DBDCDD")));
  painter.fillRect(QRect(0, 0, width(), 38), band);
  painter.setPen(QColor(QStringLiteral("#D1D1D1")));
  painter.drawLine(0, 38, width(), 38);

  QFont font(StoragePath::uiFontFamily());
  font.setPixelSize(16);
  painter.setFont(font);
  painter.setPen(QColor(QStringLiteral("#515151")));
  painter.drawText(QPoint(25, 24), headerText());

  if (list_->isVisible()) return;
  const QRect area = rect().adjusted(0, 38, 0, 0);
  if (loading_) {
    font.setPixelSize(20);
    painter.setFont(font);
    painter.drawText(area, Qt::AlignCenter, tr("Loading the library ..."));
    return;
  }
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setRenderHint(QPainter::SmoothPixmapTransform);
  const QPixmap picture(QStringLiteral(":/fch/resource/img/nothing.png"));
  const int picX = (area.width() - picture.width()) / 2;
  // Both places count from the top of the page. On a page 638 high the area is 600, so a picture
  // 200 high starts at (600 - 200) / 2 - 50 = 150 and the sentence at 150 + 200 + 50 = 400.
  const int picY = (area.height() - picture.height()) / 2 - 50;
  painter.drawPixmap(picX, picY, picture);

  const QVector<vui::TextPiece>& pieces = emptyPieces_;
  QVector<QFont> fonts;
  int total = 0;
  // Each piece is measured in its own font before anything is drawn, so that the sentence can be
  // centred as a whole: 500 pixels of text in a width of 900 start at x = 200.
  for (const vui::TextPiece& piece : pieces) {
    QFont pieceFont(StoragePath::uiFontFamily());
    pieceFont.setPixelSize(piece.pixelSize);
    pieceFont.setUnderline(piece.underline);
    fonts << pieceFont;
    total += QFontMetrics(pieceFont).size(Qt::TextSingleLine, piece.text).width();
  }
  int x = (area.width() - total) / 2;
  const int y = picY + picture.height() + 50;
  for (int i = 0; i < pieces.size(); ++i) {
    const int w = QFontMetrics(fonts[i]).size(Qt::TextSingleLine, pieces[i].text).width();
    const QRect box(x, y, w, 50);
    painter.setFont(fonts[i]);
    painter.setPen(QColor(QLatin1String(pieces[i].color)));
    painter.drawText(box, Qt::AlignCenter, pieces[i].text);
    // The link's words are painted by the page; the label laid over them takes the clicks and
    // shows the hand. Painting again after a resize moves it along.
    if (i == pieces.size() - 1) searchLab_->setGeometry(box);
    x += w;
  }
}

void VLibraryPage::resizeEvent(QResizeEvent* event) {
  event->accept();
  list_->setGeometry(rect().adjusted(0, 39, 0, 0));
}
