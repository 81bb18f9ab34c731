/*
 * Turns a painted row's request into a picture. The first pictureFor call for an item queues a
 * task and files it in pending_ under the task's number; onUpdateImage later moves that entry to
 * ready_, and sReady leads to a repaint that finds the path. Items are known by address only, so a
 * row that leaves must be forgotten.
 */
#include "ui/library/library_thumbnails.h"

#include <QPixmapCache>
#include <iterator>

#include "core/library_item.h"
#include "core/storage_path.h"
#include "core/vimage_tool.h"

namespace {

QPixmap cachedPicture(const QString& path) {
  QPixmap picture;
  if (QPixmapCache::find(path, &picture)) return picture;
  // A failed load is not cached, so the next paint tries the file again.
  if (!picture.load(path)) return QPixmap();
  QPixmapCache::insert(path, picture);
  return picture;
}

}  // namespace

LibraryThumbnails::LibraryThumbnails(QObject* parent) : QObject(parent) {
  connect(VImageTool::instance(), SIGNAL(sUpdateImage(int, const QString&)), this,
          SLOT(onUpdateImage(int, const QString&)));
}

bool LibraryThumbnails::asked(const LibraryItem& item) const { return asked_.contains(&item); }

QPixmap LibraryThumbnails::pictureFor(const LibraryItem& item) {
  static const QString kDefault = QStringLiteral(":/fch/resource/img/default_img.png");
  if (!asked_.contains(&item)) {
    asked_.insert(&item);
    const int task = VImageTool::instance()->addTask(item.thumbnail, StoragePath::thumbnailFile(item.sourceUrl));
    pending_.insert(task, {&item, item.duration});
  }
  const QString path = ready_.value(&item);
  if (!path.isEmpty()) {
    const QPixmap picture = cachedPicture(path);
    if (!picture.isNull()) return picture;
  }
  return cachedPicture(kDefault);
}

void LibraryThumbnails::forget(const LibraryItem* item) {
  if (!asked_.remove(item)) return;
  ready_.remove(item);
  // pending_ is keyed by task number, so the item has to be searched for by value.
  for (auto it = pending_.begin(); it != pending_.end();) it = it->item == item ? pending_.erase(it) : std::next(it);
}

void LibraryThumbnails::forgetAll() {
  asked_.clear();
  ready_.clear();
  pending_.clear();
}

void LibraryThumbnails::onUpdateImage(int callbackId, const QString& imgpath) {
  const auto pending = pending_.constFind(callbackId);
  // A task whose item was forgotten meanwhile has no entry and is dropped here.
  if (pending == pending_.constEnd()) return;
  if (!VImageTool::isPngFile(imgpath)) VImageTool::composeThumbnail(imgpath, 208, 117, pending->duration, 10);
  // The cache may still hold an older picture under this path.
  QPixmapCache::remove(imgpath);
  ready_.insert(pending->item, imgpath);
  pending_.erase(pending);
  emit sReady();
}
