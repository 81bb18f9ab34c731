#pragma once
// The thumbnails of the library pages' rows, fetched only for rows that are
// painted (rows in view), each once, and kept as file paths: the pictures
// themselves live in the shared pixmap cache, so memory follows what is on
// screen, not the size of the library.
#include <QHash>
#include <QObject>
#include <QPixmap>
#include <QSet>
#include <QString>

class LibraryItem;

class LibraryThumbnails : public QObject {
  Q_OBJECT

 public:
  explicit LibraryThumbnails(QObject* parent = nullptr);

  // The picture to show for the item now: its thumbnail once it arrived,
  // the default picture until then. The first call for an item queues its
  // thumbnail.
  QPixmap pictureFor(const LibraryItem& item);
  // Whether the item's thumbnail was asked for (its row was painted).
  bool asked(const LibraryItem& item) const;
  // The item's row left the page (another item may later take its address).
  void forget(const LibraryItem* item);
  void forgetAll();

 signals:
  // A thumbnail arrived: the rows in view are painted again.
  void sReady();

 private slots:
  void onUpdateImage(int callbackId, const QString& imgpath);

 private:
  struct Pending {
    const LibraryItem* item;
    QString duration;
  };

  QHash<int, Pending> pending_;
  QHash<const LibraryItem*, QString> ready_;
  QSet<const LibraryItem*> asked_;
};
