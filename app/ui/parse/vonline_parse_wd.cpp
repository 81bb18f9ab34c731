/*
 * Takes the widget from its round button through a parse to a popup with rows to download from. A
 * click on the button or on Retry starts a parse and keeps its callback id; onParseUtubedlUrl
 * accepts an answer under that id alone, and takeParseAnswer makes rows of it, shows a failure or
 * passes a list on to DataManage. Each change of state goes through setState, which picks the
 * visible parts and the size before placeInView positions the widget. The parsed data lives in
 * result_ and the rows in parseBgWd_; both are cleared together, since a row's click is answered
 * by an index into that data.
 */
#include "ui/parse/vonline_parse_wd.h"

#include <QFontMetrics>
#include <QGraphicsDropShadowEffect>
#include <QHBoxLayout>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QPaintEvent>
#include <QPainter>
#include <QPushButton>
#include <QVBoxLayout>

#include "core/answer_parse.h"
#include "core/cookies_manage.h"
#include "core/data_manage.h"
#include "core/failure_reason.h"
#include "core/storage_path.h"
#include "core/vrelay_util.h"
#include "ui/parse/vparse_result_container.h"
#include "ui/parse/vquality_item_wd.h"
#include "ui/parse/vsubtitle_item_wd.h"
#include "ui/widgets/vloding_wd.h"

namespace {
// Room between the round button and the page's right border for its shadow.
constexpr int kButtonEdgeGap = 45;
// Used both to measure the button's text and in its style sheet, so that the computed padding fits
// the text as drawn.
constexpr int kRoundFontPx = 16;
// The failed state: 250 x 200 with the 45-pixel strip on the left. Retry
// and the line that says why share the popup's part of it, so that a reason
// of a few lines stays off the strip and inside the widget.
constexpr int kFailedWidth = 250;
constexpr int kFailedHeight = 200;
constexpr int kStripWidth = 45;
const QRect kRetryRect(60, 40, 130, 70);
// Ten pixels of margin on both sides of the popup's part: x runs from 55 to 239 of 250. It starts
// 5 pixels below Retry, which ends at y 110, and is 79 high, which leaves 6 pixels at the bottom.
const QRect kReasonRect(kStripWidth + 10, 115, kFailedWidth - kStripWidth - 20, kFailedHeight - 115 - 6);

// Left and right padding of the round button: its icon (16 px, 6 px before
// the text) sits where the style centres it, in the middle of the contents.
QPair<int, int> roundButtonPadding(const QString& text, int diameter) {
  // The text is right aligned, so the right padding alone fixes where it ends; the left padding
  // then serves to move the middle of the contents onto the icon's place, and may be negative. For
  // a diameter of 141 and a text 80 wide, line is 102, left 19, right 18 and iconCentre 27, so the
  // left padding is 54 - 141 + 18 = -69. The contents then run from -69 to 123, and their middle
  // is 27 again.
  const int border = 2;
  const int icon = 16;
  const int line = icon + 6 + QFontMetrics(StoragePath::uiFont(kRoundFontPx)).horizontalAdvance(text);
  const int left = (diameter - line) / 2;
  const int right = diameter - border - (left + line);
  const int iconCentre = left + icon / 2;
  return {2 * iconCentre - diameter + right, right};
}
}  // namespace

VOnlineParseResultContainerWd::VOnlineParseResultContainerWd(QWidget* parent, Qt::WindowFlags f)
    : QWidget(parent, f) {}

// Pass false for `relayout` while more rows follow, and true for the last one, so that a batch is
// laid out once. A row added with false keeps its old geometry until the next layout or resize.
void VOnlineParseResultContainerWd::addRow(QWidget* row, bool relayout) {
  rows_.append(row);
  if (relayout) layoutRows();
}

// The first 100 pixels belong to the painted header. Three rows start at 100, 140 and 180 and end
// at 220; preferredHeight gives 230 for them, so 10 pixels stay free below. Both must change
// together.
void VOnlineParseResultContainerWd::layoutRows() {
  for (int i = 0; i < rows_.size(); ++i) rows_[i]->setGeometry(10, 100 + 40 * i, width() - 11, 40);
}

// The list must be emptied along with the deletion, because the next resize would otherwise use
// the deleted rows through layoutRows.
void VOnlineParseResultContainerWd::clearRows() {
  qDeleteAll(rows_);
  rows_.clear();
}

// paintHeader opens a QPainter on this widget, which Qt allows only during the widget's own paint
// event, so the header has to be drawn from here.
void VOnlineParseResultContainerWd::paintEvent(QPaintEvent* event) {
  QWidget::paintEvent(event);
  event->accept();
  if (owner_) owner_->paintHeader();
}

// The rows are in no QLayout, so their width follows the popup's only through this call.
void VOnlineParseResultContainerWd::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  layoutRows();
}

VOnlineParseWd::VOnlineParseWd(QWidget* parent, Qt::WindowFlags f) : QWidget(parent, f) {
  // Must come first: the connections and calls below use the buttons and the popup that it
  // creates.
  setupForm();
  result_ = new VParseResultContainer(this, this);
  answers_ = new AnswerParse(this);
  connect(VrelayUtil::instance().data(), SIGNAL(sParseUtubedlUrl(int, int, const QString&)), this,
          SLOT(onParseUtubedlUrl(int, int, const QString&)));
  connect(downloadBtn_, SIGNAL(clicked()), this, SLOT(onDownloadBtnClicked()));
  connect(closeBtn_, SIGNAL(clicked()), this, SLOT(onCloseBtnClicked()));
  connect(opBtn_, SIGNAL(clicked()), this, SLOT(onOpBtnClicked()));
  auto* shadow = new QGraphicsDropShadowEffect(this);
  shadow->setOffset(0, 0);
  shadow->setColor(QColor(QStringLiteral("#444444")));
  shadow->setBlurRadius(70);
  setGraphicsEffect(shadow);
  parseBgWd_->setOwner(this);
  downloadBtn_->setToolTip(StoragePath::richText(QStringLiteral("Download the current video")));
}

void VOnlineParseWd::setupForm() {
  setObjectName(QStringLiteral("VOnlineParseWd"));
  resize(430, 333);
  setWindowTitle(tr("Form"));
  auto* column = new QVBoxLayout(this);
  column->setSpacing(0);
  column->setContentsMargins(0, 0, 0, 0);
  downloadBtn_ = new QPushButton(tr("Download"), this);
  downloadBtn_->setObjectName(QStringLiteral("onlineDownloadBtn"));
  // The size has to be fixed before the style sheet is built, as the padding is computed from the
  // button's width.
  downloadBtn_->setFixedSize(141, 141);
  downloadBtn_->setCursor(Qt::PointingHandCursor);
  column->addWidget(downloadBtn_, 0, Qt::AlignRight);
  bottomWdCon_ = new QWidget(this);
  bottomWdCon_->setObjectName(QStringLiteral("bottomWdCon"));
  auto* row = new QHBoxLayout(bottomWdCon_);
  row->setSpacing(0);
  row->setContentsMargins(0, 0, 0, 0);
  leftBarWd_ = new QWidget(bottomWdCon_);
  leftBarWd_->setObjectName(QStringLiteral("onlineLeftBarWd"));
  leftBarWd_->setFixedWidth(kStripWidth);
  row->addWidget(leftBarWd_);
  // Placed by hand on the strip and not in the popup, so it stays within reach when the widget is
  // folded to the strip's width.
  opBtn_ = new QPushButton(leftBarWd_);
  opBtn_->setObjectName(QStringLiteral("onlineParseOpBtn"));
  opBtn_->setGeometry(1, 10, 42, 42);
  opBtn_->setFixedSize(42, 42);
  opBtn_->setCursor(Qt::PointingHandCursor);
  parseBgWd_ = new VOnlineParseResultContainerWd(bottomWdCon_);
  parseBgWd_->setObjectName(QStringLiteral("parseBgWd"));
  row->addWidget(parseBgWd_);
  closeBtn_ = new QPushButton(parseBgWd_);
  closeBtn_->setObjectName(QStringLiteral("onlineParseCloseBtn"));
  closeBtn_->setGeometry(350, 10, 25, 25);
  closeBtn_->setFixedSize(25, 25);
  closeBtn_->setCursor(Qt::PointingHandCursor);
  column->addWidget(bottomWdCon_);
  // The arrow and "Download" are centred as one line inside the ring.
  const QPair<int, int> roundPadding = roundButtonPadding(downloadBtn_->text(), downloadBtn_->width());
  // Chained arg() calls fill the lowest marker first, so their order must stay font size, left
  // padding, right padding. The 2-pixel border is also counted in roundButtonPadding.
  setStyleSheet(QStringLiteral(
      "QPushButton#onlineDownloadBtn{font-size:%1px;border-radius:70px;"
      "border:2px solid #EB8E25;color:#fff;background:#EEEB8E25;image:url(:/fch/resource/img/download_hover.png);"
      "text-align:right;padding:53px;padding-left:%2px;padding-right:%3px;}"
      "QPushButton#onlineDownloadBtn:hover{color:#EB8E25;background:#eef5f5f5;"
      "image:url(:/fch/resource/img/download.png);}"
      "QPushButton#onlineDownloadBtn:pressed{margin-left:1px;margin-top:1px;}"
      "QWidget#onlineLeftBarWd{border-top-left-radius:8px;border-bottom-left-radius:8px;"
      "background:qlineargradient(x1:0.3,y1:0.3,x2:0.3,y2:0.9,stop:0 #009ffb,stop:1 #6dbcef);}"
      "QPushButton#onlineParseCloseBtn{border:none;background:transparent;"
      "border-image:url(:/fch/resource/img/pop_close.png);}"
      "QPushButton#onlineParseCloseBtn:hover{border-image:url(:/fch/resource/img/pop_close_hover.png);}"
      "QPushButton#onlineParseCloseBtn:pressed{margin-left:1px;margin-top:1px;}"
      "QWidget#bottomWdCon{background:#ffffff;border-top-left-radius:10px;border-bottom-left-radius:10px;"
      "border-top:1px solid #009ffb;border-bottom:1px solid #6dbcef;}")
                    .arg(kRoundFontPx)
                    .arg(roundPadding.first)
                    .arg(roundPadding.second));
}

// `state` is a set of bits: one of the four contents, with StFolded added while the popup is
// folded. The tests below run in order, so folded wins over the content: 18 (analysing and folded)
// takes the folded size and leaves the loading animation alone. StButton also throws the parsed
// data away, so whoever still needs it must use it before this call.
void VOnlineParseWd::setState(int state) {
  downloadBtn_->setVisible(state & StButton);
  bottomWdCon_->setVisible(!(state & StButton));
  parseBgWd_->setVisible(!(state & StButton));
  // Retry and its reason are children of the whole widget, not of the
  // popup: every state but the open failed one must hide them, or their
  // words stay over the round button and the page.
  if (retryBtn_) retryBtn_->hide();
  if (reasonLab_) reasonLab_->hide();
  QSize size;
  if (state & StButton) {
    size = QSize(160, 160);
    clearResult();
  } else if (state & StFolded) {
    // As wide as kStripWidth, so the strip with its fold button is all that remains.
    size = QSize(45, 150);
  } else if (state & StAnalysing) {
    size = QSize(200, 220);
    if (!loading_) {
      loading_ = new VLodingWd(parseBgWd_);
      loading_->setObjectName(QStringLiteral("onlineParseLoading"));
      loading_->setFrameSet(4);
    }
    loading_->show();
    loading_->start();
    closeBtn_->hide();
  } else if (state & StResult) {
    // The height counts the rows present now, so buildQualityRows has to run before this state is
    // set.
    size = QSize(570, parseBgWd_->preferredHeight());
    closeBtn_->show();
  } else if (state & StFailed) {
    size = QSize(kFailedWidth, kFailedHeight);
    if (!retryBtn_) {
      retryBtn_ = new QPushButton(tr("Retry"), this);
      retryBtn_->setObjectName(QStringLiteral("onlineParseRetryBtn"));
      retryBtn_->setGeometry(kRetryRect);
      retryBtn_->setCursor(Qt::PointingHandCursor);
      connect(retryBtn_, SIGNAL(clicked()), this, SLOT(onDownloadBtnClicked()));
      retryBtn_->setStyleSheet(QStringLiteral(
          "QPushButton{font-size:14px;color:#595959;text-align:center;"
          "padding-right:18px;border:0px solid #595959;background:transparent;"
          "background-image:url(:/fch/resource/img/retry_gray.png);background-position:left;"
          "background-origin:content;background-repeat:none;padding-left:10px;padding-top:2px;"
          "padding-bottom:2px;}"));
    }
    if (!reasonLab_) {
      reasonLab_ = new QLabel(this);
      reasonLab_->setObjectName(QStringLiteral("onlineParseReasonLab"));
      reasonLab_->setGeometry(kReasonRect);
      reasonLab_->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
      reasonLab_->setWordWrap(true);
      reasonLab_->setStyleSheet(
          QStringLiteral("QLabel{font-size:12px;color:#595959;}"));
    }
    retryBtn_->show();
    retryBtn_->raise();
    // The text outlives folding, so unfolding a failed popup shows the same reason again.
    reasonLab_->setVisible(!reasonLab_->text().isEmpty());
    reasonLab_->raise();
    closeBtn_->show();
  }
  // placeInView reads both fields, so they are set before it is called.
  state_ = state;
  stateSize_ = size;
  placeInView();
  const QString name = (state & StFolded) ? QStringLiteral("pop_show") : QStringLiteral("pop_hide");
  opBtn_->setStyleSheet(QStringLiteral(
                            "QPushButton \n{\nborder:none;\nbackground:transparent;\nmargin:6px;\nborder-image:url("
                            "\":/fch/resource/img/%1_hover.png\");\n}\nQPushButton:hover\n{\nborder-image:url(\":/"
                            "fch/resource/img/%1.png\");\n}\nQPushButton:focus{padding: -1;}\nQPushButton:pressed\n{"
                            "\nmargin-left:7px;\nmargin-top:7px\n}")
                            .arg(name));
}

// In a view 1000 by 700 the right border is 999: a result of 570 by 230 goes to x 429, y 80, and
// the round button of 160 to x 999 - 45 - 160 = 794. In a view 250 high the same result is lifted
// to y 20. Without a parent the position comes out as 0, 80.
void VOnlineParseWd::placeInView() {
  int right = parentWidget() ? parentWidget()->rect().right() : stateSize_.width() - 1;
  // The round button stands free of the page's border so its shadow shows
  // whole; the panels are drawn against the border on purpose.
  if (state_ & StButton) right -= kButtonEdgeGap;
  // A view narrower than the panel shows its left part, never cuts its
  // left edge off; one too low for it lifts it, so its last row shows.
  const int bottom = parentWidget() ? parentWidget()->height() : 80 + stateSize_.height();
  setGeometry(qMax(0, right - stateSize_.width()), qMax(0, qMin(80, bottom - stateSize_.height())),
              stateSize_.width(), stateSize_.height());
}

void VOnlineParseWd::clearResult() {
  result_->clear();
  parseBgWd_->clearRows();
}

// Appends to the popup without clearing it, so clearResult must have run since the last answer. At
// most four videos get a row, and each row carries its index in videos(), which qualityRequest
// looks up again.
void VOnlineParseWd::buildQualityRows() {
  const int videos = qMin(result_->videos().size(), 4);
  for (int i = 0; i < videos; ++i) {
    const FormatEntry& entry = result_->videos().at(i);
    auto* row = new VQualityItemWd(parseBgWd_);
    connect(row, SIGNAL(sDownloadClicked(int, bool, int)), result_, SLOT(onItemDownloadClicked(int, bool, int)));
    row->setData(i, entry.formatNote, entry.ext, entry.fileSize, true);
    row->show();
    parseBgWd_->addRow(row, false);
  }
  const bool subtitles = !result_->subtitles().isEmpty();
  // The MP3 row is offered for videos without an audio list too, because qualityRequest then takes
  // the sound from a video. It is the last row unless subtitles follow, and so decides whether to
  // lay out.
  if (!result_->audios().isEmpty() || !result_->videos().isEmpty()) {
    auto* row = new VQualityItemWd(parseBgWd_);
    connect(row, SIGNAL(sDownloadClicked(int, bool, int)), result_, SLOT(onItemDownloadClicked(int, bool, int)));
    row->setData(0, QStringLiteral("128k"), QStringLiteral("mp3"), QStringLiteral("  --"), false);
    row->show();
    parseBgWd_->addRow(row, !subtitles);
  }
  if (subtitles) {
    auto* row = new VSubtitleItemWd(parseBgWd_);
    connect(row, SIGNAL(sSubtitleDownload(bool, int)), result_, SLOT(onSubtitleDownload(bool, int)));
    // Added in the order of the list, since onSubtitleDownload takes an index into it.
    for (const SubtitleEntry& subtitle : result_->subtitles()) row->addLanguage(subtitle.showname, subtitle.abbr);
    row->show();
    parseBgWd_->addRow(row, true);
  }
}

void VOnlineParseWd::paintHeader() {
  if (result_->title.isEmpty() && result_->thumbnail.isEmpty()) return;
  QPainter painter(parseBgWd_);
  painter.setRenderHints(QPainter::Antialiasing | QPainter::TextAntialiasing | QPainter::SmoothPixmapTransform);
  QPixmap picture(result_->thumbnailPath());
  // Until the thumbnail has arrived its path is empty and the picture null, so the default stands
  // in.
  if (picture.isNull()) picture.load(QStringLiteral(":/fch/resource/img/default_img.png"));
  painter.drawPixmap(QRect(10, 10, 135, 76), picture);
  // The text starts at 165 and stops 45 pixels before the right border, clear of the close button,
  // which takes the last 35. A popup 525 wide leaves 315 for the text.
  const int w = parseBgWd_->width() - 210;
  QFont font(StoragePath::uiFontFamily());
  font.setPixelSize(16);
  painter.setFont(font);
  painter.setPen(QColor(85, 85, 85));
  painter.drawText(QRect(165, 10, w, 30), Qt::AlignLeft | Qt::AlignTop,
                   StoragePath::elidedText(result_->title, font, w));
  // Measured before the font shrinks, so the title's height spaces the lines below it: with h at
  // 20 they start at 35 and 65, above the first row at 100.
  const int h = QFontMetrics(font).height();
  font.setPixelSize(10);
  painter.setFont(font);
  painter.setPen(QColor(115, 115, 115));
  painter.drawText(QRect(165, h + 15, w, 30), Qt::AlignTop | Qt::AlignVCenter, result_->viewText_);
  if (!result_->description.isEmpty())
    painter.drawText(QRect(165, 2 * h + 25, w, 30), Qt::AlignLeft | Qt::AlignTop,
                     StoragePath::elidedText(result_->description, font, w));
}

// The state comes first because setState creates the label on the first failure. It judges
// visibility by the old text, so this is settled again after the new text is in.
void VOnlineParseWd::failedWith(const QString& reason) {
  setState(StFailed);
  reasonLab_->setText(reason);
  reasonLab_->setVisible(!reason.isEmpty());
}

void VOnlineParseWd::forgetAnswer() {
  // The parse still on its way is of no use any more; its answer, should
  // it come, no longer matches.
  if (callbackId_ >= 0 && (state_ & StAnalysing)) VrelayUtil::instance()->cancelDownoad(callbackId_);
  // No answer matches -1, so one already under way is dropped both on arrival and after reading.
  callbackId_ = -1;
  if (loading_) {
    loading_->hide();
    loading_->stop();
  }
  if (reasonLab_) reasonLab_->clear();
  setState(StButton);
}

// Reports from pages other than 1 are ignored. The new link is compared before it is stored, so a
// repeated report of the same address keeps an open popup, while a blank page counts as an empty
// link and hides the widget.
void VOnlineParseWd::onUrlChanged(int page, const QUrl& url) {
  if (page != 1) return;
  const bool blank = StoragePath::isBlankUrl(url.path(QUrl::FullyDecoded));
  const QString link = blank ? QString() : url.toString();
  // What the popup shows or waits for is the answer for the page it was
  // asked on; another page must not offer that page's video.
  if (link != pageLink_ && state_ != StButton) forgetAnswer();
  pageLink_ = link;
  if (blank) {
    hide();
    return;
  }
  if (!isVisible()) {
    setState(state_);
    show();
  }
}

// Serves Retry as well. Clearing first keeps a new answer from being appended to the old one, and
// the new id makes answers to earlier parses stale.
void VOnlineParseWd::onDownloadBtnClicked() {
  clearResult();
  const QString link = QUrl::fromEncoded(pageLink_.toUtf8(), QUrl::TolerantMode).toString();
  callbackId_ = VrelayUtil::instance()->parseUtubedlUrl(link);
  setState(StAnalysing);
}

void VOnlineParseWd::onParseUtubedlUrl(int callbackId, int httpcode, const QString& response) {
  // The negative test matters while nothing is awaited: callbackId_ is then -1, and an id of -1
  // would match it.
  if (callbackId < 0 || callbackId != callbackId_) return;
  // The id and the status are captured by value, because callbackId_ may belong to another parse
  // by the time the reading is done.
  answers_->parse(response, [this, callbackId, httpcode](const AnswerParse::Parsed& parsed) {
    takeParseAnswer(callbackId, httpcode, parsed.document, parsed.readable);
  });
}

// Each way out sets a state without StFolded, so an answer opens a folded popup again.
void VOnlineParseWd::takeParseAnswer(int callbackId, int httpcode, const QJsonDocument& document, bool readable) {
  // The page may have changed while a large answer was being read.
  if (callbackId != callbackId_) return;
  if (loading_) {
    loading_->hide();
    loading_->stop();
  }
  const QString reason = FailureReason::describe(httpcode, document, readable);
  if (httpcode != 200 || !readable || !document.isObject()) {
    failedWith(reason);
    return;
  }
  const QJsonObject answer = document.object();
  const QJsonObject code = answer.value(QStringLiteral("code")).toObject();
  const QJsonObject data = answer.value(QStringLiteral("data")).toObject();
  const QString error = code.value(QStringLiteral("error")).toString();
  if (error == QLatin1String("10003")) {
    QString param;
    CookiesManage::appendParam(callbackId_, param);
    CookiesManage::instance()->requestWebLogin(code.value(QStringLiteral("redirect_url")).toString(),
                                               code.value(QStringLiteral("source_url")).toString(), param,
                                               CookiesManage::RelayParse);
    // While the login runs the popup must not be a dead end: a cancelled
    // login leaves Retry and the close button.
    failedWith(reason);
    return;
  }
  // Must be tested before the single-medium path: an answer with "items" goes to DataManage as a
  // whole, and the popup returns to the round button.
  if (error == QLatin1String("0000") && data.contains(QStringLiteral("items"))) {
    DataManage::instance()->showParsedArrayResult(code.value(QStringLiteral("source_url")).toString(), data);
    setState(StButton);
    return;
  }
  if (error != QLatin1String("0000")) {
    failedWith(reason);
    return;
  }
  // Set before loadDataInfo, which requests the thumbnail under a file name derived from the url
  // and does not set the url itself.
  result_->url = code.value(QStringLiteral("source_url")).toString();
  result_->loadDataInfo(data);
  result_->loadAudios(data);
  result_->loadVideos(data);
  result_->loadSubtitles(data);
  buildQualityRows();
  setState(StResult);
  update();
}

// StButton also drops the data and the rows, so opening the popup again takes a new parse.
void VOnlineParseWd::onCloseBtnClicked() {
  setState(StButton);
  if (StoragePath::isBlankUrl(pageLink_)) hide();
}

// Flips the one bit and keeps the content: a result goes from 4 to 20 and back to 4.
void VOnlineParseWd::onOpBtnClicked() { setState(state_ ^ StFolded); }

void VOnlineParseWd::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  const QRect r = parseBgWd_->geometry();
  // Centred and then shifted by 20 and 10: a popup part of 155 by 220 puts the animation at 37,
  // 60.
  if (loading_) loading_->setGeometry((r.width() - 120) / 2 + 20, (r.height() - 120) / 2 + 10, 120, 120);
  if (closeBtn_->isVisible()) closeBtn_->move(r.width() - 1 - 10 - closeBtn_->width() + 1, 10);
}
