#include "ui/library/downloading_row_state.h"

#include "core/data_manage.h"
#include "core/failure_reason.h"
#include "core/storage_path.h"

namespace {
const char* const kEndIcon = ":/fch/resource/img/end.png";
const char* const kEndTip = "end the current download task";
const char* const kPauseIcon = ":/fch/resource/img/pause.png";
const char* const kDownloadIcon = ":/fch/resource/img/download_mini.png";
const char* const kWaitingIcon = ":/fch/resource/img/waiting.png";
}  // namespace

DownloadingRowState::Look DownloadingRowState::stateLook(int s, int httpCode, bool live, const QString& speedText,
                                                         const QString& previousText, bool pausable,
                                                         bool awaitingLogin) {
  Look look;
  look.text = previousText;
  if (s & FILE_WAITING) {
    look.text = tr("waiting in queue ...");
    look.icon = kWaitingIcon;
    look.enabled = false;
  }
  if (s & FILE_ANALYZING) {
    look.text = tr("analyzing ...");
    look.icon = kWaitingIcon;
    look.enabled = false;
  }
  // Converting and merging: a pause button while it runs, a download
  // button once paused.
  const auto stage = [&look](bool paused, const QString& pausedText, const QString& runningText) {
    look.enabled = true;
    look.icon = paused ? kDownloadIcon : kPauseIcon;
    look.tooltip = paused ? QStringLiteral("download") : QStringLiteral("pause");
    look.text = paused ? pausedText : runningText;
  };
  if (s & FILE_CONVERTING)
    stage(s & FILE_CONVERT_PAUSED, tr("converting pause"),
          (s & FILE_CONVERT_WAITING) ? tr("waiting for conversion ...") : tr("converting ..."));
  if (s & FILE_MERGING)
    stage(s & FILE_MERGE_PAUSED, tr("merging pause"),
          (s & FILE_MERGE_WAITING) ? tr("waiting for merge ...") : tr("merging ..."));
  if ((s & FILE_PAUSED) || s == FILE_DOWNLOADED) {
    look.text = tr("pause");
    look.enabled = true;
    look.tooltip = QStringLiteral("download");
    look.icon = kDownloadIcon;
  }
  // The finished file is still being written to its folder.
  if (s & FILE_MOVING) {
    look.text = tr("moving ...");
    look.icon = kWaitingIcon;
    look.enabled = false;
    look.tooltip.clear();
  }
  if (s & FILE_ERROR) {
    if (httpCode == 10003 && awaitingLogin) {
      look.text = QStringLiteral("Login required");
      look.icon = QStringLiteral(":/fch/resource/img/download_mini-disable.png");
      look.enabled = false;
    } else if (httpCode == 10003) {
      // The login window was closed: the button asks the site again.
      look.text = QStringLiteral("Login required");
      look.enabled = true;
      look.tooltip = QStringLiteral("download");
      look.icon = kDownloadIcon;
    } else {
      look.enabled = true;
      look.tooltip = QStringLiteral("download");
      look.icon = kDownloadIcon;
      look.text = QStringLiteral("download error:%1").arg(httpCode);
    }
  }
  if (s == FILE_DOWNLOADING) {
    look.icon = kPauseIcon;
    look.enabled = true;
    look.tooltip = QStringLiteral("pause");
    look.text = speedText;
  }
  // A cancelled row has nothing left to do: its button must not look live.
  if (s == FILE_CANCELLED) look.enabled = false;
  // A pause the engine would ignore is not offered.
  if (!pausable && look.tooltip == QLatin1String("pause")) {
    look.icon = kWaitingIcon;
    look.tooltip.clear();
    look.enabled = false;
  }
  if (live) {
    look.icon = kEndIcon;
    look.enabled = true;
    look.tooltip = kEndTip;
  }
  return look;
}

DownloadingRowState::DownloadingRowState(const LibraryItemPtr& item) : item_(item) { refresh(); }

void DownloadingRowState::refresh() {
  if (!item_) return;
  const int s = item_->state();
  if (s == lastState_ && item_->httpCode() == lastCode_ && item_->awaitingLogin == lastAwaitingLogin_) {
    if (s == FILE_DOWNLOADING) stateText_ = item_->speedText();
    if (item_->isHttpLive && !endButtonSet_) {
      const Look live = stateLook(s, lastCode_, true, stateText_, stateText_);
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
  const Look look = stateLook(s, item_->httpCode(), item_->isHttpLive, item_->speedText(), stateText_,
                              item_->canPause(), item_->awaitingLogin);
  stateText_ = look.text;
  // A failure of our own (the finished file could not be put in place) has
  // no code of the site's or the engine's to show: its cause stands there.
  if ((s & FILE_ERROR) && item_->httpCode() == DataManage::kMoveFailed && !item_->errorText.isEmpty())
    stateText_ = item_->errorText;
  // A file read back complete waits only for its move, which one click does.
  if (item_->fileComplete && (s == FILE_DOWNLOADED || (s & FILE_PAUSED)))
    stateText_ = tr("download complete");
  enabled_ = look.enabled;
  iconPath_ = look.icon;
  tooltip_ = look.tooltip;
  if (item_->isHttpLive) endButtonSet_ = true;
}

QString DownloadingRowState::buttonToolTip() const { return StoragePath::richText(tooltip_); }

QString DownloadingRowState::failureReason() const {
  if (!item_ || !(item_->state() & FILE_ERROR)) return QString();
  const int code = item_->httpCode();
  if (code == 10003 || code == 100031) return QString();
  return item_->errorText.isEmpty() ? FailureReason::ofDownload(code) : item_->errorText;
}

QString DownloadingRowState::toolTip() const {
  const QString reason = failureReason();
  return reason.isEmpty() ? QString() : StoragePath::richText(reason.toHtmlEscaped());
}

int DownloadingRowState::progress() const { return item_ ? qBound(0, item_->progress(), 100) : 0; }
