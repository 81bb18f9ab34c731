/*
 * Shows one unfinished download and lets the user pause, resume or end it. Reports from DataManage
 * reach the row by signal, are matched by file id and lead to refreshItemState; this has stateLook
 * work out text and button from the state bits, and paintEvent draws the cached result. Clicks go
 * the other way, through onDownloadingBtnClicked to DataManage or, for live streams, to
 * VrelayUtil. The row does not remove itself: it emits sItemRomove, and its page takes it out
 * after calling detach().
 */
#include "ui/vdownloading_item_wd.h"

#include <QListWidget>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>

#include "core/data_manage.h"
#include "core/failure_reason.h"
#include "core/storage_path.h"
#include "core/vimage_tool.h"
#include "core/vrelay_util.h"
#include "ui/vlibrary_page.h"

namespace {
// The end icon and tip are used both by stateLook and by the late switch in refreshStateText,
// which keeps the two ways to the end button alike.
const char* const kEndIcon = ":/fch/resource/img/end.png";
const char* const kEndTip = "end the current download task";
const char* const kPauseIcon = ":/fch/resource/img/pause.png";
const char* const kDownloadIcon = ":/fch/resource/img/download_mini.png";
const char* const kWaitingIcon = ":/fch/resource/img/waiting.png";
}  // namespace

// The blocks run in order of rising priority: several bits may be set at once, and a later block
// overwrites what an earlier one chose. A paused item that also carries the waiting bit therefore
// reads "pause" with an enabled button. A state that no block gives a text keeps previousText.
VDownloadingItemWd::Look VDownloadingItemWd::stateLook(int s, int httpCode, bool live, const QString& speedText,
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
  if (s & FILE_CONVERTING) {
    look.tooltip = QStringLiteral("pause");
    look.icon = kPauseIcon;
    look.enabled = true;
    if (s & FILE_CONVERT_PAUSED) {
      look.text = tr("converting pause");
      look.icon = kDownloadIcon;
      look.tooltip = QStringLiteral("download");
    } else {
      look.text = (s & FILE_CONVERT_WAITING) ? tr("waiting for conversion ...") : tr("converting ...");
    }
  }
  if (s & FILE_MERGING) {
    look.tooltip = QStringLiteral("pause");
    look.icon = kPauseIcon;
    look.enabled = true;
    if (s & FILE_MERGE_PAUSED) {
      look.tooltip = QStringLiteral("download");
      look.text = tr("merging pause");
      look.icon = kDownloadIcon;
    } else {
      look.text = (s & FILE_MERGE_WAITING) ? tr("waiting for merge ...") : tr("merging ...");
    }
  }
  // FILE_DOWNLOADED is compared as a whole value, so further bits rule this case out. For a file
  // that is already complete, refreshStateText replaces the text afterwards.
  if ((s & FILE_PAUSED) || s == FILE_DOWNLOADED) {
    look.text = tr("pause");
    look.enabled = true;
    look.tooltip = QStringLiteral("download");
    look.icon = kDownloadIcon;
  }
  if (s & FILE_ERROR) {
    // While the login window is open, the button is disabled, so a click cannot start the download
    // again in the meantime.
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
      // Other codes are shown as they are: 404 gives "download error:404".
      look.enabled = true;
      look.tooltip = QStringLiteral("download");
      look.icon = kDownloadIcon;
      look.text = QStringLiteral("download error:%1").arg(httpCode);
    }
  }
  // An exact match: with any further bit set, the speed does not replace the text chosen above.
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
    // The tooltip serves as the marker for a pause button, so the literal "pause" must stay the
    // same here and in the blocks above. A running download that cannot be paused keeps its speed
    // text but gets the waiting icon, no tooltip and a disabled button.
    look.icon = kWaitingIcon;
    look.tooltip.clear();
    look.enabled = false;
  }
  // Comes last so that a live stream can be ended even in states that disabled the button above,
  // such as waiting. The text is left alone.
  if (live) {
    look.icon = kEndIcon;
    look.enabled = true;
    look.tooltip = kEndTip;
  }
  return look;
}

VDownloadingItemWd::VDownloadingItemWd(QWidget* parent) : QWidget(parent) {
  setupForm();
  connect(opBtn_, &QPushButton::clicked, this, &VDownloadingItemWd::onDownloadingBtnClicked);
  QSharedPointer<DataManage> model = DataManage::instance();
  connect(model.data(), &DataManage::sUpdateLibraryItem, this, &VDownloadingItemWd::onUpdateLibraryItem);
  connect(model.data(), &DataManage::sArchivesLibraryItem, this, &VDownloadingItemWd::onArchivesLibraryItem);
  connect(VImageTool::instance(), SIGNAL(sUpdateImage(int, const QString&)), this,
          SLOT(onUpdateImage(int, const QString&)));
}

void VDownloadingItemWd::setupForm() {
  setObjectName(QStringLiteral("DownloadingItemWd"));
  resize(700, 130);
  setWindowTitle(tr("Form"));
  progressBar_ = new QProgressBar(this);
  progressBar_->setObjectName(QStringLiteral("downloading_progressBar"));
  progressBar_->setGeometry(210, 78, 471, 12);
  progressBar_->setValue(0);
  progressBar_->setTextVisible(false);
  opBtn_ = new QPushButton(this);
  opBtn_->setObjectName(QStringLiteral("downloading_op_btn"));
  opBtn_->setGeometry(650, 15, 25, 25);
  opBtn_->setCursor(Qt::PointingHandCursor);
  opBtn_->setIcon(QIcon(QStringLiteral(":/fch/resource/img/download_mini.png")));
  opBtn_->setIconSize(QSize(18, 18));
  setStyleSheet(QStringLiteral(
      "QProgressBar#downloading_progressBar{border:none;font-size:10px;"
      "color:#727272;background:#D3D3D3;text-align:center;margin-top:4px;margin-bottom:4px;border-radius:2px;}"
      "QProgressBar#downloading_progressBar::chunk{background:qlineargradient(x1:0,y1:0,x2:1,y2:0,"
      "stop:0 #3F85FF,stop:1 #00CDFF);border-radius:2px;}"
      "QPushButton#downloading_op_btn{background:transparent;border:none;}"));
}

// The entry's height comes from this hint, not from the 130 set in setupForm. The entry is
// borrowed; the page deletes it.
void VDownloadingItemWd::setListItem(QListWidgetItem* listItem) {
  listItem_ = listItem;
  if (listItem_) listItem_->setSizeHint(QSize(0, 100));
}

// Binds the row to the shared item, not to a copy, so later refreshes read its current values. An
// item of none of the four kinds sets neither icon nor text, and on a new row paintEvent then
// skips the icon.
void VDownloadingItemWd::setItem(const LibraryItemPtr& item) {
  item_ = item;
  if (!item_) return;
  if (item_->isVideo()) {
    kindIcon_ = QStringLiteral(":/fch/resource/img/video.png");
    kindText_ = QStringLiteral("%1 \t\t\t  MP4").arg(item_->quality);
  } else if (item_->isAudio()) {
    kindIcon_ = QStringLiteral(":/fch/resource/img/music.png");
    kindText_ = QStringLiteral("%1 \t\t\t  MP3").arg(item_->quality);
  } else if (item_->isSubtitle()) {
    kindIcon_ = QStringLiteral(":/fch/resource/img/cc.png");
    kindText_ = tr("Subtitle");
  } else if (item_->isLyric()) {
    kindIcon_ = QStringLiteral(":/fch/resource/img/lyrics.png");
    kindText_ = tr("Lyric");
  }
  refreshItemState();
  // The returned id is how onUpdateImage later recognises this row's picture.
  thumbnailTask_ = VImageTool::instance()->addTask(item_->thumbnail, StoragePath::thumbnailFile(item_->sourceUrl));
  update();
}

// Passing null for signal and slot drops every connection from these two senders to this row. With
// listItem_ cleared, listRow() gives -1 instead of touching an entry that is about to be deleted.
void VDownloadingItemWd::detach() {
  disconnect(DataManage::instance().data(), nullptr, this, nullptr);
  disconnect(VImageTool::instance(), nullptr, this, nullptr);
  listItem_ = nullptr;
}

int VDownloadingItemWd::listRow() const {
  return listItem_ && listItem_->listWidget() ? listItem_->listWidget()->row(listItem_) : -1;
}

// Called for each report on the item, so the full work is done when the state, the code or the
// login flag has changed. lastState_ starts at -1 to let the first call through.
void VDownloadingItemWd::refreshStateText() {
  if (!item_) return;
  // QProgressBar ignores values outside its range, so an unbounded 103 would leave the old value
  // standing; here it becomes 100.
  progressBar_->setValue(qBound(0, item_->progress(), 100));
  const int s = item_->state();
  if (s == lastState_ && item_->httpCode() == lastCode_ && item_->awaitingLogin == lastAwaitingLogin_) {
    // The speed changes while the state does not, so it is refreshed on this short path too.
    if (s == FILE_DOWNLOADING) stateText_ = item_->speedText();
    // An item can turn out to be live without a change of state. The flag makes this switch to the
    // end button happen once.
    if (item_->isHttpLive && !endButtonSet_) {
      opBtn_->setEnabled(true);
      opBtn_->setIcon(QIcon(kEndIcon));
      iconPath_ = kEndIcon;
      opBtn_->setToolTip(StoragePath::richText(kEndTip));
      endButtonSet_ = true;
    }
    return;
  }
  lastState_ = s;
  lastCode_ = item_->httpCode();
  lastAwaitingLogin_ = item_->awaitingLogin;
  // The current text goes in as previousText and survives if the state has none of its own. The
  // two replacements below must come after stateLook, or its text would overwrite them.
  const Look look = stateLook(s, item_->httpCode(), item_->isHttpLive, item_->speedText(), stateText_,
                              item_->canPause(), item_->awaitingLogin);
  stateText_ = look.text;
  // A failure of our own (the finished file could not be put in place) has
  // no code of the site's or the engine's to show: its cause stands there.
  if ((s & FILE_ERROR) && item_->httpCode() == DataManage::kMoveFailed && !item_->errorText.isEmpty())
    stateText_ = item_->errorText;
  // A file read back complete waits only for its move, which one click does.
  if (item_->fileComplete && (s == FILE_DOWNLOADED || (s & FILE_PAUSED))) stateText_ = tr("download complete");
  // Beside the code, the reason in words.
  const QString reason = failureReason();
  // Escaped because the tooltip is rich text: a "<" in the reason would otherwise be read as
  // markup.
  setToolTip(reason.isEmpty() ? QString() : StoragePath::richText(reason.toHtmlEscaped()));
  opBtn_->setEnabled(look.enabled);
  iconPath_ = look.icon;
  opBtn_->setIcon(look.icon.isEmpty() ? QIcon() : QIcon(look.icon));
  opBtn_->setToolTip(StoragePath::richText(look.tooltip));
  if (item_->isHttpLive) endButtonSet_ = true;
}

// A text stored with the item wins over the general wording for its code. The two codes singled
// out get no tooltip; for 10003 the row itself already says "Login required".
QString VDownloadingItemWd::failureReason() const {
  if (!item_ || !(item_->state() & FILE_ERROR)) return QString();
  const int code = item_->httpCode();
  if (code == 10003 || code == 100031) return QString();
  return item_->errorText.isEmpty() ? FailureReason::ofDownload(code) : item_->errorText;
}

void VDownloadingItemWd::refreshItemState() {
  if (listItem_) listItem_->setSizeHint(QSize(0, 100));
  refreshStateText();
  // Repaints just the strip from y 45 to 75 that holds the size and state texts; the title and
  // thumbnail lie outside it.
  update(QRect(260, 45, width() - 260, 30));
}

// VImageTool signals all connected rows, so a row picks out its own picture by task id. The check
// for a negative id covers a row without a task.
void VDownloadingItemWd::onUpdateImage(int callbackId, const QString& imgpath) {
  if (callbackId != thumbnailTask_ || thumbnailTask_ < 0) return;
  thumbnailPath_ = imgpath;
  // 208 by 117 has the same 16:9 shape as the 160 by 90 area in paintEvent, so the picture is not
  // distorted when scaled down.
  if (!VImageTool::isPngFile(imgpath) && item_)
    VImageTool::composeThumbnail(imgpath, 208, 117, item_->duration, 10);
  update();
}

// Compared by file id, so the signal may carry another object for the same item. The page removes
// the row during this emit, but the widget's deletion is deferred, so returning from here is still
// valid.
void VDownloadingItemWd::onArchivesLibraryItem(const LibraryItemPtr& item) {
  if (item_ && item && item->fileId == item_->fileId) emit sItemRomove(listRow());
}

void VDownloadingItemWd::onUpdateLibraryItem(const LibraryItemPtr& item) {
  if (item_ && item && item->fileId == item_->fileId) refreshItemState();
}

// A double click on the row also lands here, past the button itself, so the enabled state has to
// be checked by hand. Live streams come first because they are ended after a question, not paused.
void VDownloadingItemWd::onDownloadingBtnClicked() {
  if (!item_ || !opBtn_->isEnabled()) return;
  const int s = item_->state();
  if (item_->isHttpLive) {
    if (vui::askYesNo(this, tr("end download"),
                      QStringLiteral("Are you sure you want to end the current download task?")))
      VrelayUtil::instance()->stopDownload(item_->callbackId());
  } else if (s & (FILE_DOWNLOADING | FILE_CONVERTING | FILE_MERGING)) {
    DataManage::instance()->pauseDownload(item_);
  } else if ((s & (FILE_CONVERT_PAUSED | FILE_MERGE_PAUSED | FILE_PAUSED | FILE_ERROR)) || s == FILE_DOWNLOADED) {
    DataManage::instance()->startDownload(item_, true);
  }
}

void VDownloadingItemWd::paintEvent(QPaintEvent* event) {
  if (!item_) return;
  event->accept();
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setRenderHint(QPainter::SmoothPixmapTransform);
  QPixmap thumb(thumbnailPath_);
  // Covers a thumbnail file that is missing or cannot be read.
  if (thumb.isNull()) thumb.load(QStringLiteral(":/fch/resource/img/default_img.png"));
  painter.drawPixmap(QRect(25, 5, 160, 90), thumb);
  const int a = width() - 285;
  QFont font(StoragePath::uiFontFamily());
  font.setPixelSize(16);
  painter.setFont(font);
  painter.setPen(QColor(15, 15, 15));
  painter.drawText(QRect(210, 13, a, 30), Qt::AlignLeft | Qt::AlignTop,
                   StoragePath::elidedText(item_->title, font, a));
  font.setPixelSize(14);
  painter.setFont(font);
  painter.setPen(QColor(115, 115, 115));
  if (!kindIcon_.isEmpty()) painter.drawPixmap(QRect(210, 48, 26, 26), QPixmap(kindIcon_));
  painter.drawText(QRect(240, 53, a, 30), Qt::AlignTop, kindText_);
  // Start of the size text, near the middle: at a width of 700 it is 655 / 2 + 25 = 352. The live
  // badge, if present, pushes it right by its own width plus 5.
  int b = (width() - 45) / 2 + 25;
  if (item_->isHttpLive) {
    const QPixmap live(QStringLiteral(":/fch/resource/img/live.png"));
    painter.drawPixmap(b, 53, live);
    b += live.width() + 5;
  }
  painter.drawText(QRect(b, 53, a, 30), Qt::AlignLeft | Qt::AlignTop, item_->sizeText());
  const int s = item_->state();
  if (s & FILE_ERROR) {
    painter.setPen(QColor(QStringLiteral("#ff0000")));
    if (item_->httpCode() == 10003) font.setUnderline(true);
    painter.setFont(font);
  }
  // Measured with the font set above, underline included, to align the text's right edge 80 from
  // the row's edge. At a width of 700, a text 100 wide starts at 520 and ends at 620, just before
  // the button at 625.
  const int textWidth = StoragePath::textWidth(stateText_, font);
  painter.drawText(QRect(width() - textWidth - 80, 53, a, 30), Qt::AlignLeft | Qt::AlignTop, stateText_);
}

void VDownloadingItemWd::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  opBtn_->move(width() - 50 - opBtn_->width(), opBtn_->y());
  // Ends on the same line as the state text: 700 - 80 - 210 gives a width of 410, from 210 to 620.
  progressBar_->resize(width() - 80 - progressBar_->x(), progressBar_->height());
}

void VDownloadingItemWd::mouseReleaseEvent(QMouseEvent* event) {
  if (event->button() == Qt::RightButton && item_) emit sRightClicked(item_->fileId);
  QWidget::mouseReleaseEvent(event);
}

void VDownloadingItemWd::mouseDoubleClickEvent(QMouseEvent* event) {
  event->accept();
  onDownloadingBtnClicked();
}
