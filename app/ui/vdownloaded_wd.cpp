/*
 * Fills and runs the list of finished files. DataManage delivers items by signal, in bulk or
 * singly as a download is archived, and insertItem turns an accepted one into a list entry with
 * its row widget. A right click makes the page remember that row and its file id; the menu's
 * actions look the item up again by this id when they run. The remembered row, contextRow_, is a
 * plain pointer that deletion relies on, so it has to be cleared whenever its row leaves the list.
 */
#include "ui/vdownloaded_wd.h"

#include <QAction>
#include <QCursor>
#include <QDebug>
#include <QFile>
#include <QListWidget>
#include <QPaintEvent>

#include "core/data_manage.h"
#include "core/storage_path.h"
#include "ui/vdesktop_open.h"
#include "ui/vdownloaded_item_wd.h"
#include "ui/vlabel.h"
#include "ui/vlibrary_page.h"
#include "ui/vmenu.h"

VDownloadedWd::VDownloadedWd(QWidget* parent) : QWidget(parent) {
  list_ = new QListWidget(this);
  list_->setObjectName(QStringLiteral("downloaded_list"));
  list_->setAlternatingRowColors(true);
  list_->setSelectionMode(QAbstractItemView::SingleSelection);
  list_->hide();
  searchLab_ = vui::makeSearchLink(this);
  connect(searchLab_, &VLabel::clicked, this, &VDownloadedWd::onSearchLabClicked);
  QSharedPointer<DataManage> model = DataManage::instance();
  connect(model.data(), &DataManage::sInsertLibraryAllItems, this, &VDownloadedWd::onInsertLibraryAllItems);
  connect(model.data(), &DataManage::sArchivesLibraryItem, this, &VDownloadedWd::onArchivesLibraryItem);
}

// Null when there is no such row or its widget is of another class.
VDownloadedItemWd* VDownloadedWd::rowAt(int row) const {
  return qobject_cast<VDownloadedItemWd*>(list_->itemWidget(list_->item(row)));
}

// Accepts the finished items and VDownloadingWd::insertItem the unfinished ones, so both pages can
// listen to the same bulk signal. False means nothing was added and the caller has nothing to
// refresh.
bool VDownloadedWd::insertItem(const LibraryItemPtr& item) {
  if (!item || item->isDownloading()) return false;
  auto* entry = new QListWidgetItem();
  // Inserting at 0 reverses the order of arrival: A, B, C end up as C, B, A from the top.
  list_->insertItem(0, entry);
  auto* row = new VDownloadedItemWd(entry, this);
  connect(row, &VDownloadedItemWd::sItemRomove, this, &VDownloadedWd::onItemRomove);
  connect(row, &VDownloadedItemWd::sRightClicked, this, &VDownloadedWd::onItemRightClicked);
  row->setFromItem(*item);
  row->startThumbnail(item->thumbnail, StoragePath::thumbnailFile(item->sourceUrl));
  list_->setItemWidget(entry, row);
  return true;
}

// The list stays hidden while it is filled, and showListOrLink settles at the end what is visible.
// Rows already present stay, and nothing here checks for duplicates.
void VDownloadedWd::onInsertLibraryAllItems(const QVector<LibraryItemPtr>& items) {
  list_->hide();
  for (const LibraryItemPtr& item : items) insertItem(item);
  vui::showListOrLink(list_, searchLab_);
  update();
}

// The same signal makes the item's row on the Downloading page ask for its own removal. The item
// must have left its downloading state by then, or insertItem refuses it.
void VDownloadedWd::onArchivesLibraryItem(const LibraryItemPtr& item) {
  if (!insertItem(item)) return;
  vui::showListOrLink(list_, searchLab_);
  update();
}

// A row number without an entry, such as -1, is ignored.
void VDownloadedWd::onItemRomove(int row) {
  QListWidgetItem* entry = list_->item(row);
  if (!entry) return;
  // Done while the entry still leads to its widget; a later menu action would otherwise go through
  // a pointer to a row that has left the list.
  if (list_->itemWidget(entry) == contextRow_) contextRow_ = nullptr;
  // takeItem gives up the list's ownership, so the entry has to be deleted here.
  delete list_->takeItem(row);
  vui::showListOrLink(list_, searchLab_);
  update(QRect(100, 5, 100, 50));
}

// Must be reached through a row's signal, because sender() supplies the row. The menu is built on
// the first right click and reused.
void VDownloadedWd::onItemRightClicked(int fileId) {
  contextRow_ = qobject_cast<VDownloadedItemWd*>(sender());
  contextFileId_ = fileId;
  if (!menu_) {
    menu_ = new VMenu(this);
    menu_->setObjectName(QStringLiteral("downloaded_menu"));
    menu_->addDataAction(QStringLiteral(":/fch/resource/img/play.png"), tr("Play"), ActPlay, this,
                         SLOT(onActionTriggered()));
    menu_->addDataAction(QStringLiteral(":/fch/resource/img/openfolder.png"), tr("Open Containing Folder"),
                         ActOpenFolder, this, SLOT(onActionTriggered()));
    menu_->addDataAction(QStringLiteral(":/fch/resource/img/copylink.png"), tr("Copy Link"), ActCopyLink, this,
                         SLOT(onActionTriggered()));
    menu_->addDataAction(QStringLiteral(":/fch/resource/img/browser.png"), tr("Open Source Page"), ActSourcePage,
                         this, SLOT(onActionTriggered()));
    menu_->addDataAction(QStringLiteral(":/fch/resource/img/delete.png"), tr("Delete"), ActDelete, this,
                         SLOT(onActionTriggered()));
    menu_->addDataAction(QStringLiteral(":/fch/resource/img/clear.png"), tr("Delete All"), ActDeleteAll, this,
                         SLOT(onActionTriggered()));
  }
  // The menu is shared between rows, so Play is set anew for each item: hidden for subtitles and
  // lyrics, shown again for the rest.
  if (const LibraryItemPtr item = DataManage::instance()->itemByFileId(fileId, false)) {
    for (QAction* action : menu_->actions())
      if (action->data().toInt() == ActPlay) action->setVisible(!item->isSubtitle() && !item->isLyric());
  }
  menu_->popup(QCursor::pos());
}

// Asks first, then deals with the file, and drops the row and the library entry last, so that a
// refusal at either step leaves both in place. An item with no path, or whose file has already
// gone from the disk, skips the trash and is still removed.
void VDownloadedWd::deleteItem(const LibraryItemPtr& item) {
  if (!vui::askYesNo(this, tr("Delete"), tr("Move the file to the trash and remove it from the library?"))) return;
  // The file goes to the trash, not away for good; when the trash cannot
  // take it, the file and the row stay.
  if (!item->filepath.isEmpty() && QFile::exists(item->filepath) && !QFile::moveToTrash(item->filepath)) {
    qDebug() << "VDownloadedWd: the trash refused the file; nothing deleted";
    return;
  }
  // Tested again after the question, since onItemRomove clears contextRow_ if the row goes in the
  // meantime.
  if (contextRow_) onItemRomove(contextRow_->listRow());
  DataManage::instance()->removeItem(item);
}

void VDownloadedWd::onActionTriggered() {
  auto* action = qobject_cast<QAction*>(sender());
  if (!action) return;
  QSharedPointer<DataManage> model = DataManage::instance();
  // Looked up by id at this moment, because the item may have left the library since the menu was
  // opened.
  const LibraryItemPtr item = model->itemByFileId(contextFileId_, false);
  if (!item) return;
  switch (action->data().toInt()) {
    case ActPlay:
      vui::playFile(this, item->filepath);
      break;
    case ActOpenFolder:
      vui::showFileInFolder(this, item->filepath);
      break;
    case ActCopyLink:
      StoragePath::copyToClipboard(item->sourceUrl);
      break;
    case ActSourcePage:
      model->viewSourceLink(item->sourceUrl);
      break;
    case ActDelete:
      if (contextRow_) deleteItem(item);
      break;
    case ActDeleteAll:
      if (vui::askYesNo(this, tr("Delete All"),
                        tr("Clear the list of downloaded files? The files themselves stay on disk."))) {
        model->removeArchivedItems();
        // clear() bypasses onItemRomove, so contextRow_ has to be reset by hand.
        list_->clear();
        contextRow_ = nullptr;
        vui::showListOrLink(list_, searchLab_);
        update();
      }
      break;
    default:
      break;
  }
}

void VDownloadedWd::onSearchLabClicked(const QString&) { vui::switchToSearchPage(); }

void VDownloadedWd::paintEvent(QPaintEvent* event) {
  event->accept();
  // Built at the first paint and kept, so tr() runs once for these texts.
  static const QVector<vui::TextPiece> pieces = {
      {tr("There are no "), "#000", 20, false},
      {tr("Downloaded "), "#ff0000", 20, false},
      {tr("files yet, Go "), "#000", 20, false},
      {tr(" Search !"), "#009ffb", 28, true},
  };
  vui::paintLibraryPage(this, QStringLiteral("Downloaded (%1)").arg(list_->count()), pieces, list_, searchLab_);
}

void VDownloadedWd::resizeEvent(QResizeEvent* event) {
  event->accept();
  vui::placeLibraryList(this, list_);
}
