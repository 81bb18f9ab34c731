/*
 * Fills and runs the list of unfinished downloads. Items arrive from DataManage by signal, and a
 * row leaves when its item is archived or deleted, in both cases through onItemRomove. Changes to
 * the rows end in afterRowsChanged, which keeps the page, its heading and the model's count in
 * step with the list. The context menu works on a remembered row and file id, which contextItem
 * turns back into an item both when the menu opens and when an action runs.
 */
#include "ui/vdownloading_wd.h"

#include <QAction>
#include <QCursor>
#include <QListWidget>
#include <QPaintEvent>
#include <QTimer>

#include "core/data_manage.h"
#include "core/storage_path.h"
#include "core/vrelay_util.h"
#include "ui/vdownloading_item_wd.h"
#include "ui/vlabel.h"
#include "ui/vlibrary_page.h"
#include "ui/vlogin_notice.h"
#include "ui/vmenu.h"

VDownloadingWd::VDownloadingWd(QWidget* parent) : QWidget(parent) {
  list_ = new QListWidget(this);
  list_->setObjectName(QStringLiteral("downloading_list"));
  list_->setAlternatingRowColors(true);
  list_->hide();
  searchLab_ = vui::makeSearchLink(this);
  connect(searchLab_, &VLabel::clicked, this, &VDownloadingWd::onSearchLabClicked);
  QSharedPointer<DataManage> model = DataManage::instance();
  connect(model.data(), &DataManage::sInsertLibraryAllItems, this, &VDownloadingWd::onInsertLibraryAllItems);
  connect(model.data(), &DataManage::sInsertLibraryItem, this, &VDownloadingWd::onInsertLibraryItem);
  // Links two shared objects, with the page as neither end, so the connection does not go away
  // with the page. UniqueConnection keeps a second page from adding it again, which would run the
  // handler twice per signal.
  connect(VLoginNotice::instance(), &VLoginNotice::sLoginAbandoned, model.data(), &DataManage::onLoginAbandoned,
          Qt::UniqueConnection);
}

// Null when there is no such row or its widget is of another class.
VDownloadingItemWd* VDownloadingWd::rowAt(int row) const {
  return qobject_cast<VDownloadingItemWd*>(list_->itemWidget(list_->item(row)));
}

// Takes unfinished items and returns false for null or finished ones. The bulk signal carries both
// kinds, and the Downloaded page picks up the others.
bool VDownloadingWd::insertItem(const LibraryItemPtr& item) {
  if (!item || !item->isDownloading()) return false;
  auto* row = new VDownloadingItemWd(this);
  connect(row, &VDownloadingItemWd::sItemRomove, this, &VDownloadingWd::onItemRomove);
  connect(row, &VDownloadingItemWd::sRightClicked, this, &VDownloadingWd::onItemRightClicked);
  // Creating the entry with the list as parent appends it, so new downloads go to the bottom,
  // unlike on the Downloaded page.
  auto* entry = new QListWidgetItem(list_);
  list_->setItemWidget(entry, row);
  // The entry is set before the item, so that the row can already name its position when it starts
  // to show the item.
  row->setListItem(entry);
  row->setItem(item);
  return true;
}

// Has to follow any change in the number of rows: the heading is painted from list_->count(), and
// the model is told the same number.
void VDownloadingWd::afterRowsChanged() {
  vui::showListOrLink(list_, searchLab_);
  update(QRect(100, 5, 100, 50));
  DataManage::instance()->setDownloadingCount(list_->count());
}

// Rows already present stay. The follow-up work runs once after the loop instead of once per item.
void VDownloadingWd::onInsertLibraryAllItems(const QVector<LibraryItemPtr>& items) {
  list_->hide();
  for (const LibraryItemPtr& item : items) insertItem(item);
  afterRowsChanged();
}

void VDownloadingWd::onInsertLibraryItem(const LibraryItemPtr& item) {
  insertItem(item);
  afterRowsChanged();
}

// Reached from a row's signal and from the Delete action. A row number without an entry, such as
// the -1 of a detached row, changes nothing.
void VDownloadingWd::onItemRomove(int row) {
  QListWidgetItem* entry = list_->item(row);
  if (!entry) return;
  QWidget* widget = list_->itemWidget(entry);
  // The context pointer and the row's links to the model are dropped before the entry is deleted,
  // because both would otherwise outlive what they refer to.
  if (widget && widget == contextRow_) contextRow_ = nullptr;
  if (auto* downloading = qobject_cast<VDownloadingItemWd*>(widget)) downloading->detach();
  delete list_->takeItem(row);
  // The row widget may be the sender of this very signal.
  if (widget) widget->deleteLater();
  afterRowsChanged();
}

// Must be reached through a row's signal, because sender() supplies the row. The menu is built
// once, and its entries are shown or hidden for the item on each right click.
void VDownloadingWd::onItemRightClicked(int fileId) {
  contextRow_ = qobject_cast<VDownloadingItemWd*>(sender());
  contextFileId_ = fileId;
  if (!menu_) {
    menu_ = new VMenu(this);
    menu_->setObjectName(QStringLiteral("downloading_menu"));
    menu_->addDataAction(QStringLiteral(":/fch/resource/img/download_mini.png"), tr("Download"), ActDownload, this,
                         SLOT(onActionTriggered()));
    menu_->addDataAction(QStringLiteral(":/fch/resource/img/pause.png"), tr("Pause"), ActPause, this,
                         SLOT(onActionTriggered()));
    menu_->addDataAction(QStringLiteral(":/fch/resource/img/end.png"), tr("End Download"), ActEnd, this,
                         SLOT(onActionTriggered()));
    menu_->addDataAction(QStringLiteral(":/fch/resource/img/copylink.png"), tr("Copy Link"), ActCopyLink, this,
                         SLOT(onActionTriggered()));
    menu_->addDataAction(QStringLiteral(":/fch/resource/img/browser.png"), tr("Open Source Page"), ActSourcePage,
                         this, SLOT(onActionTriggered()));
    menu_->addDataAction(QStringLiteral(":/fch/resource/img/delete.png"), tr("Delete"), ActDelete, this,
                         SLOT(onActionTriggered()));
  }
  refreshMenu();
  // Opens the menu from the event loop, after the row has finished its mouse event. With the page
  // as context object, the call is dropped if the page is destroyed first.
  QTimer::singleShot(50, this, [this] {
    if (menu_) menu_->popup(QCursor::pos());
  });
}

// If the row has gone while the menu was open, for instance because its download was archived,
// contextRow_ is null and the model is asked by id instead. The result can be null.
LibraryItemPtr VDownloadingWd::contextItem() const {
  // The row's own item: the menu shows and acts on the object the row shows.
  if (contextRow_ && contextRow_->item() && contextRow_->item()->fileId == contextFileId_) return contextRow_->item();
  return DataManage::instance()->itemByFileId(contextFileId_, false);
}

void VDownloadingWd::refreshMenu() {
  const LibraryItemPtr item = contextItem();
  if (!item) return;
  const int s = item->state();
  const bool live = item->isHttpLive;
  for (QAction* action : menu_->actions()) {
    switch (action->data().toInt()) {
      case ActDownload:
        // One matching bit is enough. This mask and the one for Pause share no bits: a state of
        // 0x2 shows Download and hides Pause, and 0x1 does the reverse. A live item shows neither
        // and gets End Download instead.
        action->setVisible(!live && ((s & 0x342) || s == FILE_DOWNLOADED));
        break;
      case ActPause:
        action->setVisible(!live && (s & 0x31) && item->canPause());
        break;
      case ActEnd:
        action->setVisible(live);
        break;
      default:
        action->setVisible(true);
    }
  }
}

void VDownloadingWd::onActionTriggered() {
  auto* action = qobject_cast<QAction*>(sender());
  if (!action) return;
  QSharedPointer<DataManage> model = DataManage::instance();
  const LibraryItemPtr item = contextItem();
  if (!item) return;
  switch (action->data().toInt()) {
    case ActDownload:
      model->startDownload(item, true);
      break;
    case ActPause:
      model->pauseDownload(item);
      break;
    case ActEnd:
      VrelayUtil::instance()->stopDownload(item->callbackId());
      break;
    case ActCopyLink:
      StoragePath::copyToClipboard(item->sourceUrl);
      break;
    case ActSourcePage:
      model->viewSourceLink(item->sourceUrl);
      break;
    case ActDelete:
      // Without its row the item is no longer this page's to delete, so nothing happens. Otherwise
      // the row goes first and the model second; the local shared pointer keeps the item valid
      // once the row has let go of it.
      if (contextRow_) {
        onItemRomove(contextRow_->listRow());
        model->removeItem(item);
      }
      break;
    default:
      break;
  }
}

void VDownloadingWd::onSearchLabClicked(const QString&) { vui::switchToSearchPage(); }

void VDownloadingWd::paintEvent(QPaintEvent* event) {
  event->accept();
  // Built at the first paint and kept, so tr() runs once for these texts.
  static const QVector<vui::TextPiece> pieces = {
      {tr("Currently no "), "#000", 20, false},
      {tr("Downloading "), "#ff0000", 20, false},
      {tr("files yet, Go "), "#000", 20, false},
      {tr(" Search !"), "#009ffb", 28, true},
  };
  vui::paintLibraryPage(this, QStringLiteral("Downloading (%1)").arg(list_->count()), pieces, list_, searchLab_);
}

void VDownloadingWd::resizeEvent(QResizeEvent* event) {
  event->accept();
  vui::placeLibraryList(this, list_);
}
