/*
 * Turns a library item's state into what its row shows, kept as text, icon, tool tip and enabled
 * flag. refresh() chooses the look again only when the state, the code or the login wait has
 * changed; otherwise it renews little more than the speed. The getters for failure and progress
 * read the item directly, so they do not depend on the last refresh.
 */
#include "ui/downloading_row_state.h"

#include "core/data_manage.h"
#include "core/failure_reason.h"
#include "core/storage_path.h"
#include "ui/vdownloading_item_wd.h"

DownloadingRowState::DownloadingRowState(const LibraryItemPtr& item) : item_(item) { refresh(); }

void DownloadingRowState::refresh() {
  if (!item_) return;
  const int s = item_->state();
  if (s == lastState_ && item_->httpCode() == lastCode_ && item_->awaitingLogin == lastAwaitingLogin_) {
    if (s == FILE_DOWNLOADING) stateText_ = item_->speedText();
    if (item_->isHttpLive && !endButtonSet_) {
      // An item may turn out to be live after its look was chosen, with its state unchanged. The
      // button is then set once for that, and the text is left as it was.
      const VDownloadingItemWd::Look live = VDownloadingItemWd::stateLook(s, lastCode_, true, stateText_, stateText_);
      enabled_ = live.enabled;
      iconPath_ = live.icon;
      tooltip_ = live.tooltip;
      endButtonSet_ = true;
    }
    return;
  }
  lastState_ = s;
  lastCode_ = item_->httpCode();
  lastAwaitingLogin_ = item_->awaitingLogin;
  const VDownloadingItemWd::Look look =
      VDownloadingItemWd::stateLook(s, item_->httpCode(), item_->isHttpLive, item_->speedText(), stateText_,
                                    item_->canPause(), item_->awaitingLogin);
  stateText_ = look.text;
  // A failure of our own (the finished file could not be put in place) has
  // no code of the site's or the engine's to show: its cause stands there.
  if ((s & FILE_ERROR) && item_->httpCode() == DataManage::kMoveFailed && !item_->errorText.isEmpty())
    stateText_ = item_->errorText;
  // A file read back complete waits only for its move, which one click does.
  if (item_->fileComplete && (s == FILE_DOWNLOADED || (s & FILE_PAUSED)))
    stateText_ = VDownloadingItemWd::tr("download complete");
  enabled_ = look.enabled;
  iconPath_ = look.icon;
  tooltip_ = look.tooltip;
  // This look already took the live flag into account, so the short path above need not choose the
  // button again.
  if (item_->isHttpLive) endButtonSet_ = true;
}

QString DownloadingRowState::buttonToolTip() const { return StoragePath::richText(tooltip_); }

QString DownloadingRowState::failureReason() const {
  if (!item_ || !(item_->state() & FILE_ERROR)) return QString();
  const int code = item_->httpCode();
  // These two codes give no reason even when the item has an error text, as they return before it
  // is read.
  if (code == 10003 || code == 100031) return QString();
  return item_->errorText.isEmpty() ? FailureReason::ofDownload(code) : item_->errorText;
}

QString DownloadingRowState::toolTip() const {
  const QString reason = failureReason();
  // Escaped first, so that a '<' in the reason shows as itself and is not read as markup.
  return reason.isEmpty() ? QString() : StoragePath::richText(reason.toHtmlEscaped());
}

// Values outside the range are clamped: -1 gives 0 and 130 gives 100. Without an item it is 0.
int DownloadingRowState::progress() const { return item_ ? qBound(0, item_->progress(), 100) : 0; }
