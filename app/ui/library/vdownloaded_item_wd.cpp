/*
 * Prepares the texts of a finished file's row in contentOf and draws its date and size in
 * paintDetails, which works from the prepared content alone and leaves the item argument unused;
 * the kind text is filled in but not drawn here.
 */
#include "ui/library/vdownloaded_item_wd.h"

#include "core/library_item.h"
#include "core/storage_path.h"

VDownloadedItemWd::VDownloadedItemWd(QObject* parent) : VLibraryRowDelegate(false, parent) {}

LibraryRowContent VDownloadedItemWd::contentOf(const LibraryItem& item) const {
  LibraryRowContent content;
  content.kind = kindText(item.media_type, item.quality);
  content.date = item.createtm;
  content.size = StoragePath::sizeText(item.filesize, false);
  return content;
}

void VDownloadedItemWd::paintDetails(QPainter* painter, const LibraryRowLayout& layout,
                                     const LibraryRowContent& content, const LibraryItem&) const {
  drawFitted(painter, layout.date, content.date);
  drawFitted(painter, layout.size, content.size);
}
