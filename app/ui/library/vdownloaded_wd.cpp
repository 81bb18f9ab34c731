/*
 * Runs the page of finished files: archived items come in as rows, and double clicks, the Delete
 * key and the context menu act on them. Menu choices find their item again through contextFileId_,
 * and both ways of deleting one item meet in deleteItem. A deletion takes the row away first and
 * then the item from DataManage.
 */
#include "ui/library/vdownloaded_wd.h"

#include <QAction>
#include <QFile>

#include "core/data_manage.h"
#include "core/storage_path.h"
#include "ui/dialogs/vdesktop_open.h"
#include "ui/dialogs/vmenu.h"
#include "ui/library/library_row_model.h"
#include "ui/library/vdownloaded_item_wd.h"
#include "ui/library/vlibrary_list.h"

VDownloadedWd::VDownloadedWd(QWidget* parent)
    : VLibraryPage(QStringLiteral("Downloaded"), tr("There are no "), tr("Downloaded "), false, new VDownloadedItemWd(),
                   parent) {
  connect(static_cast<VDownloadedItemWd*>(list()->itemDelegate()), &VDownloadedItemWd::sDoubleClicked, this,
          &VDownloadedWd::onItemDoubleClicked);
}

void VDownloadedWd::onArchivesLibraryItem(const LibraryItemPtr& item) { insertItem(item); }

VMenu* VDownloadedWd::prepareMenu(const LibraryItemPtr& item) {
  VMenu* menu = ensureMenu(QStringLiteral("downloaded_menu"),
                           {{":/fch/resource/img/play.png", tr("Play"), ActPlay},
                            {":/fch/resource/img/openfolder.png", tr("Open Containing Folder"), ActOpenFolder}},
                           {{":/fch/resource/img/clear.png", tr("Delete All"), ActDeleteAll}});
  // Play is shown or hidden on every call because it depends on the item: subtitles and lyrics do
  // not offer it.
  for (QAction* action : menu->actions())
    if (action->data().toInt() == ActPlay) action->setVisible(!item->isSubtitle() && !item->isLyric());
  return menu;
}

void VDownloadedWd::deleteKeyPressed(const LibraryItemPtr& item) { deleteItem(item); }

void VDownloadedWd::onItemDoubleClicked(int fileId) {
  if (const LibraryItemPtr item = DataManage::instance()->itemByFileId(fileId, false))
    vui::playFile(this, item->filepath);
}

void VDownloadedWd::deleteItem(const LibraryItemPtr& item) {
  // The order matters: a refused question or a failed move to the trash returns before the row or
  // the library entry is touched. An item with an empty path, or whose file is already gone, skips
  // the trash and is still removed.
  if (!askAbout(tr("Delete"), tr("Move \"%1\" to the trash and remove it from the library?"), *item)) return;
  // The file goes to the trash, not away for good; when the trash cannot
  // take it, the file and the row stay and the user is told why.
  if (!item->filepath.isEmpty() && QFile::exists(item->filepath) && !vui::moveToTrash(this, item->filepath)) return;
  onItemRomove(rowOf(item->fileId));
  DataManage::instance()->removeItem(item);
}

void VDownloadedWd::onActionTriggered() {
  auto* action = qobject_cast<QAction*>(sender());
  if (!action) return;
  QSharedPointer<DataManage> model = DataManage::instance();
  // The row's own item: the menu acts on the object the row shows.
  const LibraryItemPtr item = itemAt(rowOf(contextFileId_));
  // Shared actions are tried first; a true result means the choice is done and the switch must not
  // see it.
  if (!item || runSharedAction(action->data().toInt(), *item)) return;
  switch (action->data().toInt()) {
    case ActPlay:
      vui::playFile(this, item->filepath);
      break;
    case ActOpenFolder:
      vui::showFileInFolder(this, item->filepath);
      break;
    case ActDelete:
      deleteItem(item);
      break;
    case ActDeleteAll:
      if (vui::askYesNo(this, tr("Delete All"),
                        tr("Clear the list of downloaded files? The files themselves stay on disk."))) {
        model->removeArchivedItems();
        removeAllRows();
      }
      break;
    default:
      break;
  }
}
