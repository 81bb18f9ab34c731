#pragma once
// One row of the Downloading page: thumbnail, title, kind and quality, size,
// progress, the state text and one action button whose meaning follows the
// item's state.
#include <QString>
#include <QWidget>

#include "core/library_item.h"

class QListWidgetItem;
class QProgressBar;
class QPushButton;

class VDownloadingItemWd : public QWidget {
  Q_OBJECT

 public:
  // What the row shows for one state: the state text, the button's icon,
  // tooltip and whether it acts. A pure function of the item's state, so
  // it can be read without a row.
  struct Look {
    QString text;
    QString icon;
    QString tooltip;
    bool enabled = true;
  };
  // `pausable`: the engine can pause this kind of download (not DASH);
  // `awaitingLogin`: a login window is open for the row's failed login.
  static Look stateLook(int state, int httpCode, bool live, const QString& speedText, const QString& previousText,
                        bool pausable = true, bool awaitingLogin = true);

  explicit VDownloadingItemWd(QWidget* parent = nullptr);

  void setListItem(QListWidgetItem* listItem);
  void setItem(const LibraryItemPtr& item);
  // Stops following the model before the row's list entry goes: the model
  // may still report about the item (the engine reports a cancel during the
  // call) while the row waits for its deferred deletion.
  void detach();
  LibraryItemPtr item() const { return item_; }
  int listRow() const;
  QString stateText() const { return stateText_; }
  // Why the row's download failed, in words (its tooltip); empty unless it
  // failed.
  QString failureReason() const;
  QPushButton* button() const { return opBtn_; }
  // The picture the button shows (empty: none).
  QString iconPath() const { return iconPath_; }

 signals:
  void sItemRomove(int row);
  void sRightClicked(int fileId);

 private slots:
  void refreshStateText();
  void onUpdateImage(int callbackId, const QString& imgpath);
  void onArchivesLibraryItem(const LibraryItemPtr& item);
  void onUpdateLibraryItem(const LibraryItemPtr& item);
  void onDownloadingBtnClicked();
  void refreshItemState();

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void mouseDoubleClickEvent(QMouseEvent* event) override;

 private:
  void setupForm();

  QProgressBar* progressBar_ = nullptr;
  QPushButton* opBtn_ = nullptr;
  QListWidgetItem* listItem_ = nullptr;
  LibraryItemPtr item_;
  QString thumbnailPath_ = QStringLiteral(":/fch/resource/img/default_img.png");
  QString kindIcon_;
  QString kindText_;
  QString stateText_;
  QString iconPath_;
  int thumbnailTask_ = -1;
  int lastState_ = -1;
  int lastCode_ = 0;
  bool lastAwaitingLogin_ = false;
  bool endButtonSet_ = false;
};
