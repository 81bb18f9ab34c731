#pragma once
// The rows of the Downloaded page, painted: thumbnail, title, kind and
// quality, the creation time and the file's size.
#include "ui/library/vlibrary_row_delegate.h"

class VDownloadedItemWd : public VLibraryRowDelegate {
  Q_OBJECT

 public:
  explicit VDownloadedItemWd(QObject* parent = nullptr);

 protected:
  LibraryRowContent contentOf(const LibraryItem& item) const override;
  void paintDetails(QPainter* painter, const LibraryRowLayout& layout, const LibraryRowContent& content,
                    const LibraryItem& item) const override;
};
