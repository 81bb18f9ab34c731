/*
 * Collects a media type, a quality and a folder for a batch download and reports them through
 * signals; it holds no list of hits and downloads nothing itself. Two panes share the bar, a top
 * one with the opening button and a bottom one with the controls, and mode() derives the current
 * state from which pane is hidden. The Select All box works in both directions: a user's click
 * goes out through onChecked(), while the owner writes the combined state of the hits back with
 * setSelectAllState().
 */
#include "ui/search/vsearch_batch_op_wd.h"

#include <QCheckBox>
#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QListView>
#include <QPushButton>
#include <QRadioButton>
#include <QVBoxLayout>

#include "ui/dialogs/vdialogs.h"
#include "ui/widgets/vui_styles.h"

namespace {

// Each entry belongs to the combo box row with the same index, so these arrays and the item lists
// in the constructor must change together: row 2 of the video box reads 640p and
// kVideoQualities[2] is 640.
const int kVideoQualities[] = {1080, 720, 640, 480};
const int kMusicQualities[] = {128, 192, 320};

template <typename T>
T* placed(QWidget* parent, const char* name, const QRect& geometry) {
  // The parent owns the widget. The geometry is absolute because the hosts this helper is used
  // with have no layout, and the object name is what the style sheet selectors match.
  auto* widget = new T(parent);
  widget->setObjectName(QString::fromLatin1(name));
  widget->setGeometry(geometry);
  widget->setCursor(Qt::PointingHandCursor);
  return widget;
}

}  // namespace

VSearchBatchOpWd::VSearchBatchOpWd(QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("VSearchBatchOpWd"));
  resize(982, 152);
  setCursor(Qt::ArrowCursor);
  auto* outer = new QVBoxLayout(this);
  outer->setSpacing(0);
  outer->setContentsMargins(0, 5, 0, 3);
  auto* bg = new QWidget(this);
  bg->setObjectName(QStringLiteral("bgWd"));
  outer->addWidget(bg);
  auto* panes = new QVBoxLayout(bg);
  panes->setSpacing(2);
  panes->setContentsMargins(0, 3, 0, 3);

  top_ = new QWidget(bg);
  top_->setObjectName(QStringLiteral("topContainerWd"));
  top_->setFixedHeight(52);
  auto* topRow = new QHBoxLayout(top_);
  topRow->setContentsMargins(26, 0, 25, 0);
  btachBtn_ = new QPushButton(tr("Batch Download"), top_);
  btachBtn_->setObjectName(QStringLiteral("btachBtn"));
  btachBtn_->setFixedHeight(38);
  btachBtn_->setIconSize(QSize(22, 22));
  btachBtn_->setCursor(Qt::PointingHandCursor);
  topRow->addWidget(btachBtn_);
  topRow->addItem(new QSpacerItem(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum));
  panes->addWidget(top_);

  bottom_ = new QWidget(bg);
  bottom_->setObjectName(QStringLiteral("bottomContainerWd"));
  bottom_->setFixedHeight(86);
  auto* bottomRow = new QHBoxLayout(bottom_);
  bottomRow->setSpacing(0);
  bottomRow->setContentsMargins(14, 0, 0, 0);
  auto* controls = new QWidget(bottom_);
  controls->setObjectName(QStringLiteral("lfetContainerWd"));
  controls->setMinimumSize(745, 86);
  bottomRow->addWidget(controls);
  bottomRow->addItem(new QSpacerItem(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum));
  auto* closeHost = new QWidget(bottom_);
  closeHost->setObjectName(QStringLiteral("widget"));
  closeHost->setMinimumWidth(55);
  bottomRow->addWidget(closeHost);
  // The close button's 173 px from the right edge where there is room; on a
  // narrow window that room goes first, never the button's own place.
  bottomRow->addItem(new QSpacerItem(173, 20, QSizePolicy::Preferred, QSizePolicy::Minimum));
  panes->addWidget(bottom_);

  checkBox_ = placed<QCheckBox>(controls, "checkBox", QRect(1, 10, 101, 25));
  checkBox_->setText(tr("Select All"));
  auto* videoLab = new QLabel(controls);
  videoLab->setObjectName(QStringLiteral("videoLab"));
  videoLab->setGeometry(279, 8, 25, 25);
  auto* musicLab = new QLabel(controls);
  musicLab->setObjectName(QStringLiteral("musicLab"));
  musicLab->setGeometry(279, 42, 25, 25);
  videoRadio_ = placed<QRadioButton>(controls, "videoRadioBtn", QRect(309, 12, 61, 18));
  videoRadio_->setText(tr("Video"));
  // Radio buttons with the same parent exclude each other, so one of the two is checked from here
  // on and onDownloadBtnClicked() needs to ask only the video one.
  videoRadio_->setChecked(true);
  musicRadio_ = placed<QRadioButton>(controls, "musicRadioBtn", QRect(309, 46, 61, 18));
  musicRadio_->setText(tr("Music"));
  videoCmbox_ = placed<QComboBox>(controls, "videoCmbox", QRect(381, 11, 95, 22));
  videoCmbox_->addItems({QStringLiteral("1080p"), QStringLiteral("720p"), QStringLiteral("640p"),
                         QStringLiteral("480p")});
  musicCmbox_ = placed<QComboBox>(controls, "musicCmbox", QRect(381, 45, 95, 22));
  musicCmbox_->addItems({QStringLiteral("128k"), QStringLiteral("192k"), QStringLiteral("320k")});
  for (QComboBox* box : {videoCmbox_, musicCmbox_}) box->setView(new QListView(box));
  downloadBtn_ = placed<QPushButton>(controls, "downloadBtn", QRect(533, 10, 192, 56));
  downloadBtn_->setText(tr("Batch Download"));
  closeBtn_ = placed<QPushButton>(closeHost, "closeBtn", QRect(0, 39, 50, 26));
  closeBtn_->setFixedSize(50, 26);
  // Each call after the first starts from the widget the one before it placed, so the four form a
  // chain and their order matters.
  setTabOrder(videoRadio_, musicRadio_);
  setTabOrder(musicRadio_, btachBtn_);
  setTabOrder(btachBtn_, musicCmbox_);
  setTabOrder(musicCmbox_, videoCmbox_);

  setStyleSheet(
      vui::orangeButtonStyle(QStringLiteral("QPushButton#btachBtn"), 14, 7, QStringLiteral("list-checkbox.png"),
                             QStringLiteral("list-checkbox_hover.png"), vui::fitOrangeButton(btachBtn_, 14, 160, 20)) +
      vui::orangeButtonStyle(QStringLiteral("QPushButton#downloadBtn"), 16, 10, QStringLiteral("download.png"),
                             QStringLiteral("download_hover.png"), vui::fitOrangeButton(downloadBtn_, 16, 192, 35)) +
      QStringLiteral(
          "QPushButton#btachBtn:disabled{color:#aaaaaa;border-color:#aaaaaa;"
          "image:url(:/fch/resource/img/list-checkbox_disabled.png);}\n"
          "QPushButton#closeBtn{border-radius:12px;border:1px solid #00abf9;background:#1100abf9;"
          "image:url(:/fch/resource/img/double-up.png);}\n"
          "QPushButton#closeBtn:hover{border-color:#ff0000;background:#ff0000;"
          "image:url(:/fch/resource/img/double-up_hover.png);}\n"
          "QLabel#videoLab{image:url(:/fch/resource/img/video.png);}\n"
          "QLabel#musicLab{image:url(:/fch/resource/img/music.png);}\n"
          "QWidget#bottomContainerWd{background:#f3f4f5;}\n"));

  connect(btachBtn_, &QPushButton::clicked, this, &VSearchBatchOpWd::onOpBtnClicked);
  connect(closeBtn_, &QPushButton::clicked, this, &VSearchBatchOpWd::onOpBtnClicked);
  connect(downloadBtn_, &QPushButton::clicked, this, &VSearchBatchOpWd::onDownloadBtnClicked);
  // clicked, unlike stateChanged, stays silent when code sets the box. With stateChanged, the
  // setSelectAllState() that follows a tick on one hit would go back to the whole list as a
  // select-all.
  connect(checkBox_, &QCheckBox::clicked, this, &VSearchBatchOpWd::onChecked);
}

// The value 1 shows the top pane, 2 shows the bottom pane and 0 hides the whole bar. No signal is
// emitted here, unlike on a click, so connected hits are not told of the change.
void VSearchBatchOpWd::setMode(int m) {
  setVisible(m != 0);
  top_->setVisible(m & 1);
  bottom_->setVisible(m & 2);
}

int VSearchBatchOpWd::mode() const {
  // isHidden() reports an explicit hide, whereas isVisible() would also be false while a parent is
  // hidden. The mode therefore stays readable when the results page is not on screen.
  if (isHidden()) return 0;
  return top_->isHidden() ? 2 : 1;
}

bool VSearchBatchOpWd::isSelectAllChecked() const { return checkBox_->checkState() == Qt::Checked; }

Qt::CheckState VSearchBatchOpWd::selectAllState() const { return checkBox_->checkState(); }

void VSearchBatchOpWd::setSelectAllState(Qt::CheckState state) {
  // Once partly ticked, the box stays three-state. A click then steps from unchecked to partial to
  // checked, which onChecked() has to even out.
  checkBox_->setTristate(state == Qt::PartiallyChecked || checkBox_->isTristate());
  checkBox_->setCheckState(state);
}

// The panes are switched before the signal goes out, so a listener that calls mode() gets the same
// number it was sent. sender() tells the two buttons apart; called directly, outside a signal, the
// slot does nothing.
void VSearchBatchOpWd::onOpBtnClicked() {
  if (sender() == btachBtn_) {
    top_->hide();
    bottom_->show();
    emit sSearchBatchOpStateChanged(2);
  } else if (sender() == closeBtn_) {
    top_->show();
    bottom_->hide();
    emit sSearchBatchOpStateChanged(1);
  }
}

void VSearchBatchOpWd::onChecked(bool isChecked) {
  // A three-state box turns partial when clicked from unchecked, and Qt passes true for that as
  // well. Moving on to Checked makes the box agree with the select-all sent below.
  if (isChecked && checkBox_->checkState() == Qt::PartiallyChecked) checkBox_->setCheckState(Qt::Checked);
  emit sBatchSelectAll(isChecked);
}

void VSearchBatchOpWd::onDownloadBtnClicked() {
  const bool video = videoRadio_->isChecked();
  const int filetype = video ? 2 : 1;
  // A combo box without a current row gives index -1, which qMax turns into the first entry. With
  // Music checked and row 1 chosen, the result is filetype 1 and quality 192.
  const int quality = video ? kVideoQualities[qMax(0, videoCmbox_->currentIndex())]
                            : kMusicQualities[qMax(0, musicCmbox_->currentIndex())];
  const QString folder = VDialogs::existingDirectory(this, tr("save dir"), VDialogs::startFolder(filetype));
  // An empty path ends the action here: no folder is remembered and no download is announced.
  if (folder.isEmpty()) return;
  VDialogs::rememberFolder(filetype, folder);
  // The slash is added after rememberFolder(), which gets the path without it; listeners receive a
  // folder that ends in '/'.
  emit sBatchDownload(filetype, quality, folder + QLatin1Char('/'));
}
