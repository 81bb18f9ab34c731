/*
 * Keeps the page of unfinished downloads in step with DataManage and passes the user's commands
 * back to it. Its signals insert and update rows, and an archived item loses its row. Every lookup
 * goes from a fileId to the row now showing it, then to that row's own item and its
 * DownloadingRowState in the delegate. Commands come from the row's button, a double click, the
 * Delete key or the context menu; ending a live download goes to VrelayUtil instead.
 */
#include "ui/library/vdownloading_wd.h"

#include <QAction>

#include "core/data_manage.h"
#include "core/storage_path.h"
#include "core/vrelay_util.h"
#include "ui/dialogs/vmenu.h"
#include "ui/library/library_row_model.h"
#include "ui/library/vdownloading_item_wd.h"
#include "ui/library/vlibrary_list.h"
#include "ui/vlogin_notice.h"

VDownloadingWd::VDownloadingWd(QWidget* parent)
    : VLibraryPage(QStringLiteral("Downloading"), tr("Currently no "), tr("Downloading "), true,
                   new VDownloadingItemWd(), parent),
      rowKind_(static_cast<VDownloadingItemWd*>(list()->itemDelegate())) {
  connect(rowKind_, &VDownloadingItemWd::sDoubleClicked, this, &VDownloadingWd::onDownloadingBtnClicked);
  // A double click anywhere the delegate reports it does the same as the action button.
  connect(rowKind_, &VDownloadingItemWd::sButtonClicked, this, &VDownloadingWd::onDownloadingBtnClicked);
  QSharedPointer<DataManage> model = DataManage::instance();
  connect(model.data(), &DataManage::sInsertLibraryItem, this, &VDownloadingWd::onInsertLibraryItem);
  connect(model.data(), &DataManage::sUpdateLibraryItem, this, &VDownloadingWd::onUpdateLibraryItem);
  // Both ends are shared instances that can outlive this page, so building a second page must not
  // connect them twice.
  connect(VLoginNotice::instance(), &VLoginNotice::sLoginAbandoned, model.data(), &DataManage::onLoginAbandoned,
          Qt::UniqueConnection);
  menuDelayMs_ = 50;
}

// A row of -1 gives a null item, which track() never stores, so the result is null and callers can
// pass rowOf() straight in.
const DownloadingRowState* VDownloadingWd::rowAt(int row) const { return rowKind_->stateOf(itemAt(row).data()); }

void VDownloadingWd::afterRowsChanged() {
  VLibraryPage::afterRowsChanged();
  DataManage::instance()->setDownloadingCount(list()->count());
}

void VDownloadingWd::onInsertLibraryItem(const LibraryItemPtr& item) { insertItem(item); }

void VDownloadingWd::onUpdateLibraryItem(const LibraryItemPtr& item) {
  // Every row hears every update; the row's own item is the one it shows.
  const int row = item ? rowOf(item->fileId) : -1;
  if (row < 0) return;
  // The state is refreshed before the repaint is asked for, because painting reads the stored
  // texts and button. The item that came with the signal serves only to find the row.
  rowKind_->refresh(itemAt(row).data());
  rows_->rowChanged(row);
}

void VDownloadingWd::onArchivesLibraryItem(const LibraryItemPtr& item) {
  const int row = item ? rowOf(item->fileId) : -1;
  if (row >= 0) onItemRomove(row);
}

VMenu* VDownloadingWd::prepareMenu(const LibraryItemPtr&) {
  ensureMenu(QStringLiteral("downloading_menu"),
             {{":/fch/resource/img/download_mini.png", tr("Download"), ActDownload},
              {":/fch/resource/img/pause.png", tr("Pause"), ActPause},
              {":/fch/resource/img/end.png", tr("End Download"), ActEnd}});
  // The menu must exist before its actions can be shown or hidden. The item is found through
  // contextFileId_, not the parameter, so that id has to be set beforehand.
  refreshMenu();
  return menu();
}

void VDownloadingWd::deleteKeyPressed(const LibraryItemPtr& item) {
  // One key press is easier to make by mistake than a menu choice.
  if (askAbout(tr("Delete"), tr("Delete the download of \"%1\" and its unfinished files?"), *item))
    removeDownload(item);
}

void VDownloadingWd::removeDownload(const LibraryItemPtr& item) {
  const int row = rowOf(item->fileId);
  // Without a row nothing happens at all: the item is not removed from DataManage either.
  if (row < 0) return;
  onItemRomove(row);
  DataManage::instance()->removeItem(item);
}

LibraryItemPtr VDownloadingWd::contextItem() const {
  // The row's own item: the menu shows and acts on the object the row shows.
  if (const LibraryItemPtr shown = itemAt(rowOf(contextFileId_))) return shown;
  // The row may have left while the menu was open; the library is then asked by id, and the result
  // can still be null.
  return DataManage::instance()->itemByFileId(contextFileId_, false);
}

void VDownloadingWd::refreshMenu() {
  const LibraryItemPtr item = contextItem();
  if (!item) return;
  const int s = item->state();
  const bool live = item->isHttpLive;
  for (QAction* action : menu()->actions()) {
    switch (action->data().toInt()) {
      case ActDownload:
        // FILE_DOWNLOADED is compared as a whole value, the others as bits. A state of 0x40 shares
        // a bit with 0x342 but none with 0x31, so a download that is not live then shows Download
        // and hides Pause.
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

void VDownloadingWd::onDownloadingBtnClicked(int fileId) {
  const int row = rowOf(fileId);
  const DownloadingRowState* shown = rowAt(row);
  // A double click also lands here, so a row whose button is disabled must be turned away.
  if (!shown || !shown->buttonEnabled()) return;
  // This shared pointer keeps the item alive through the question below, even if its row is
  // removed meanwhile.
  const LibraryItemPtr item = shown->item();
  const int s = item->state();
  // Live comes first: such a download is ended after a question, whatever its state, and is not
  // paused or started here.
  if (item->isHttpLive) {
    if (vui::askYesNo(this, VDownloadingItemWd::tr("end download"),
                      QStringLiteral("Are you sure you want to end the current download task?")))
      VrelayUtil::instance()->stopDownload(item->callbackId());
  } else if (s & (FILE_DOWNLOADING | FILE_CONVERTING | FILE_MERGING)) {
    DataManage::instance()->pauseDownload(item);
  } else if ((s & (FILE_CONVERT_PAUSED | FILE_MERGE_PAUSED | FILE_PAUSED | FILE_ERROR)) || s == FILE_DOWNLOADED) {
    DataManage::instance()->startDownload(item, true);
  }
}

void VDownloadingWd::onActionTriggered() {
  auto* action = qobject_cast<QAction*>(sender());
  if (!action) return;
  QSharedPointer<DataManage> model = DataManage::instance();
  const LibraryItemPtr item = contextItem();
  if (!item || runSharedAction(action->data().toInt(), *item)) return;
  switch (action->data().toInt()) {
    case ActDownload:
      model->startDownload(item, true);
      break;
    case ActPause:
      model->pauseDownload(item);
      break;
    case ActEnd:
      // Chosen from the menu, this ends the download at once; the row's button asks first.
      VrelayUtil::instance()->stopDownload(item->callbackId());
      break;
    case ActDelete:
      removeDownload(item);
      break;
    default:
      break;
  }
}
