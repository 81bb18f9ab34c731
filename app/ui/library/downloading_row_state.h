#pragma once
// What one row of the Downloading page shows between the item's updates:
// the state text (which some states leave as it was) and the action
// button's icon, tooltip and whether it acts. Rebuilt by refresh() on every
// update of the item; the row itself is painted from it.
#include <QCoreApplication>
#include <QString>

#include "core/library_item.h"

class DownloadingRowState {
  // The texts are the Downloading row's: a translation made for the row
  // widget finds them under its class name, whichever class holds them.
  Q_DECLARE_TR_FUNCTIONS(VDownloadingItemWd)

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

  explicit DownloadingRowState(const LibraryItemPtr& item);

  void refresh();
  LibraryItemPtr item() const { return item_; }
  QString stateText() const { return stateText_; }
  // The picture the button shows (empty: none).
  QString iconPath() const { return iconPath_; }
  bool buttonEnabled() const { return enabled_; }
  // The button's tooltip, as rich text.
  QString buttonToolTip() const;
  // Why the row's download failed, in words; empty unless it failed.
  QString failureReason() const;
  // The row's tooltip: the failure reason as rich text, or empty.
  QString toolTip() const;
  // The progress bar's value, 0 to 100.
  int progress() const;

 private:
  LibraryItemPtr item_;
  QString stateText_;
  QString iconPath_;
  QString tooltip_;
  bool enabled_ = true;
  int lastState_ = -1;
  int lastCode_ = 0;
  bool lastAwaitingLogin_ = false;
  bool endButtonSet_ = false;
};
