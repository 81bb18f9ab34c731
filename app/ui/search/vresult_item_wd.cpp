/*
 * Paints one medium's thumbnail and texts and leads it through analysing, parsed and failed. A
 * click asks VrelayUtil to parse the url; the answer returns as a signal, is read by AnswerParse
 * and reaches takeParseAnswer, which fills panel_ and builds the rows, asks for a login or fails.
 * panel_ holds the data and detail_ is the area below the texts. setParseState sizes both that
 * area and the list item, so state changes should go through it.
 */
#include "ui/search/vresult_item_wd.h"

#include <QCheckBox>
#include <QJsonDocument>
#include <QListWidgetItem>
#include <QPainter>
#include <QPushButton>
#include <QUrl>

#include "core/answer_parse.h"
#include "core/cookies_manage.h"
#include "core/failure_reason.h"
#include "core/storage_path.h"
#include "core/vrelay_util.h"
#include "ui/parse/vparse_result_container.h"
#include "ui/parse/vquality_item_wd.h"
#include "ui/parse/vsubtitle_item_wd.h"
#include "ui/search/vresult_item_detail_wd.h"
#include "ui/vlogin_notice.h"
#include "ui/widgets/vui_styles.h"

VResultItemWd::VResultItemWd(const QJsonObject& item, bool parsed, bool showCheckBox, QWidget* parent)
    : QWidget(parent) {
  build(parsed, showCheckBox);
  if (!item.isEmpty()) panel_->loadInfo(item);
}

// For a medium whose data is already at hand. The streams go into panel_ here, but their rows are
// built later, in setListItem, and only if parsed is true. The check box is never offered.
VResultItemWd::VResultItemWd(const QJsonObject& data, bool parsed, const QString& sourceUrl, QWidget* parent)
    : QWidget(parent) {
  build(parsed, false);
  panel_->url = sourceUrl;
  if (!data.isEmpty()) {
    panel_->loadDataInfo(data);
    panel_->loadAudios(data);
    panel_->loadVideos(data);
    panel_->loadSubtitles(data);
  }
}

void VResultItemWd::build(bool parsed, bool showCheckBox) {
  setObjectName(QStringLiteral("ResultItemWd"));
  resize(673, 130);
  downloadBtn_ = new QPushButton(tr("Download"), this);
  downloadBtn_->setObjectName(QStringLiteral("result_download_btn"));
  downloadBtn_->setGeometry(268, 90, 125, 35);
  downloadBtn_->setCursor(Qt::PointingHandCursor);
  checkBox_ = new QCheckBox(this);
  checkBox_->setObjectName(QStringLiteral("result_chkbox"));
  checkBox_->setGeometry(15, 55, 25, 25);
  checkBox_->setCursor(Qt::PointingHandCursor);
  setStyleSheet(vui::orangeButtonStyle(QStringLiteral("QPushButton#result_download_btn"), 14, 7,
                                       QStringLiteral("download.png"), QStringLiteral("download_hover.png"),
                                       QStringLiteral("padding:4px;padding-left:-65px;padding-right:12px;")));
  parsed_ = parsed;
  panel_ = new VParseResultContainer(this, this);
  checkBox_->setVisible(!parsed && showCheckBox);
  // isVisibleTo is used because isVisible stays false until the row itself is on screen.
  if (checkBox_->isVisibleTo(this)) downloadBtn_->move(leftEdge(), downloadBtn_->y());
  connect(downloadBtn_, &QPushButton::clicked, this, &VResultItemWd::onParsedBtnClicked);
  connect(checkBox_, &QCheckBox::clicked, this, &VResultItemWd::checkChanged);
  // Each row hears every answer and picks out its own by parseId_.
  connect(VrelayUtil::instance().data(), &VrelayUtil::sParseUtubedlUrl, this, &VResultItemWd::onParseUtubedlUrl);
  connect(VLoginNotice::instance(), &VLoginNotice::sLoginAbandoned, this, &VResultItemWd::onLoginAbandoned);
}

int VResultItemWd::leftEdge() const { return checkBox_->isVisibleTo(this) ? 293 : 268; }

void VResultItemWd::setHeight(int height) {
  // The list takes its row height from the item, so the hint and the widget must change together.
  // Before setListItem there is no item and only the widget is resized.
  if (item_) item_->setSizeHint(QSize(0, height));
  resize(width(), height);
}

void VResultItemWd::setListItem(QListWidgetItem* item) {
  item_ = item;
  setHeight(134);
  if (!parsed_) return;
  downloadBtn_->hide();
  buildQualityRows();
  // Building the rows ended in setParseState, which may have turned the dotted line on; a row that
  // arrived parsed goes without it.
  separator_ = false;
}

bool VResultItemWd::isChecked() const { return checkBox_->isChecked(); }

void VResultItemWd::setChecked(bool isChedk) {
  // Ticking from code stays silent for listeners of the box, its toggled signal included.
  const QSignalBlocker block(checkBox_);
  checkBox_->setChecked(isChedk);
}

void VResultItemWd::onParsedBtnClicked() {
  // Retry comes here too. Once any stream is loaded, there is nothing left to ask for.
  if (!panel_->videos().isEmpty() || !panel_->audios().isEmpty()) return;
  emptyAnswer_ = false;
  setParseState(Analysing);
  // TolerantMode accepts a link with a bare space or percent sign, where strict parsing would
  // leave an empty string.
  const QString link = QUrl::fromEncoded(panel_->url.toUtf8(), QUrl::TolerantMode).toString();
  // The new id replaces the old one, which makes any answer still under way stale.
  parseId_ = VrelayUtil::instance()->parseUtubedlUrl(link);
  // Not shown again by this class: after a failure, Retry inside detail_ takes its place.
  downloadBtn_->hide();
}

void VResultItemWd::onParseUtubedlUrl(int callbackId, int httpcode, const QString& response) {
  if (callbackId != parseId_ || parseId_ == -1) return;
  // Only the rows that asked read answers: most rows never need a worker.
  if (!answers_) answers_ = new AnswerParse(this);
  // The callback holds the id and status of its own answer by value, because parseId_ may have
  // changed by the time it runs.
  answers_->parse(response, [this, callbackId, httpcode](const AnswerParse::Parsed& parsed) {
    takeParseAnswer(callbackId, httpcode, parsed.document, parsed.readable);
  });
}

void VResultItemWd::takeParseAnswer(int callbackId, int httpcode, const QJsonDocument& document, bool readable) {
  // A Retry may have asked again while a large answer was being read.
  if (callbackId != parseId_) return;
  // parseId_ is not reset by an answer, so another one with the same id, such as one that follows
  // a login, is still accepted and ends the wait.
  waitingForLogin_ = false;
  const QString reason = FailureReason::describe(httpcode, document, readable);
  if (httpcode != 200 || !readable || !document.isObject()) {
    failedWith(reason);
    return;
  }
  const QJsonObject answer = document.object();
  const QJsonObject code = answer.value(QStringLiteral("code")).toObject();
  const QString codeText = code.value(QStringLiteral("error")).toString();
  // This code asks for a login instead of failing. The row stays in Analysing, with the animation
  // running, until another answer with this id arrives or the login is abandoned.
  if (codeText == QLatin1String("10003")) {
    QString param;
    CookiesManage::appendParam(parseId_, param);
    waitingForLogin_ = true;
    CookiesManage::instance()->requestWebLogin(code.value(QStringLiteral("redirect_url")).toString(),
                                               code.value(QStringLiteral("source_url")).toString(), param,
                                               CookiesManage::RelayParse);
    return;
  }
  // A missing code or error field reads as an empty string and so fails here as well.
  if (codeText != QLatin1String("0000")) {
    failedWith(reason);
    return;
  }
  const QJsonObject data = answer.value(QStringLiteral("data")).toObject();
  // The lists must be filled before buildQualityRows, which reads them for the rows and, through
  // setParseState, for the height.
  panel_->loadAudios(data);
  panel_->loadVideos(data);
  panel_->loadSubtitles(data);
  buildQualityRows();
  if (data.contains(QStringLiteral("meta")))
    panel_->meta = QString::fromUtf8(QJsonDocument(data.value(QStringLiteral("meta")).toObject()).toJson());
}

void VResultItemWd::onLoginAbandoned() {
  // The notice is shared by all rows, so only one that is waiting may turn to failed.
  if (!waitingForLogin_) return;
  waitingForLogin_ = false;
  failedWith(tr("This site needs a login."));
}

void VResultItemWd::failedWith(const QString& reason) {
  // Stored first, because setParseState hands it to the Retry area.
  failure_ = reason;
  setParseState(Failed);
}

void VResultItemWd::buildQualityRows() {
  if (!detail_) setParseState(0);  // makes the area
  const auto& videos = panel_->videos();
  // At most four formats get a row. The loop index is also the index in panel_'s list, so skipping
  // or sorting entries here would make a click fetch the wrong one.
  for (int i = 0; i < qMin(videos.size(), 4); ++i) {
    auto* row = new VQualityItemWd(detail_);
    row->setData(i, videos[i].formatNote, videos[i].ext, videos[i].fileSize, true);
    connect(row, &VQualityItemWd::sDownloadClicked, panel_, &VParseResultContainer::onItemDownloadClicked);
    detail_->addRow(row, false);
  }
  const bool hasSubtitles = !panel_->subtitles().isEmpty();
  // One music row stands for all audio formats, and it appears for a medium with videos only, too.
  // Its index is 0, and the bit rate is chosen in the row.
  if (!panel_->audios().isEmpty() || !videos.isEmpty()) {
    auto* row = new VQualityItemWd(detail_);
    row->setData(0, QStringLiteral("128k"), QStringLiteral("mp3"), QStringLiteral("--"), false);
    connect(row, &VQualityItemWd::sDownloadClicked, panel_, &VParseResultContainer::onItemDownloadClicked);
    // Whichever row comes last triggers the layout: this one, or the subtitle row if there is one.
    detail_->addRow(row, !hasSubtitles);
  }
  if (hasSubtitles) {
    auto* row = new VSubtitleItemWd(detail_);
    connect(row, &VSubtitleItemWd::sSubtitleDownload, panel_, &VParseResultContainer::onSubtitleDownload);
    for (const SubtitleEntry& entry : panel_->subtitles()) row->addLanguage(entry.showname, entry.abbr);
    detail_->addRow(row, true);
  }
  // A medium with no stream to download says so and offers another parse.
  emptyAnswer_ = detail_->rows().isEmpty();
  failure_ = emptyAnswer_ ? tr("nothing to download") : QString();
  setParseState(emptyAnswer_ ? Failed : Parsed);
}

void VResultItemWd::setParseState(int state) {
  if (!detail_) {
    detail_ = new VResultItemDetailWd(this);
    connect(detail_, &VResultItemDetailWd::sRetryClicked, this, &VResultItemWd::onParsedBtnClicked);
  }
  const int x0 = leftEdge();
  // The rows are 600 wide, so the area never gets narrower, even where a 673 wide item leaves only
  // 405.
  const int w = qMax(width() - x0, 600);
  separator_ = false;
  switch (state) {
    case Analysing:
      setHeight(250);
      detail_->setGeometry(x0, 135, w, 115);
      detail_->showLoading();
      detail_->show();
      break;
    case Parsed: {
      // The 1 is the music row. Two videos with subtitles make 4 rows, so the item is 310 high and
      // the area 175, enough for 160 of rows. Six, the most the cap of four videos allows, get
      // 400.
      const int rows = qMin(panel_->videos().size(), 4) + 1 + (panel_->subtitles().isEmpty() ? 0 : 1);
      const int height = rows >= 6 ? 400 : rows * 40 + 150;
      setHeight(height);
      detail_->setGeometry(x0, 135, w, height - 135);
      detail_->showRows();
      detail_->show();
      separator_ = true;
      break;
    }
    case Failed: {
      setHeight(200);
      // Set before showRetry, which reads the width: 600 leaves 300 for the note.
      detail_->setGeometry(x0, 125, w, 65);
      detail_->showRetry(failure_);
      detail_->show();
      break;
    }
    default:
      // An unnamed state serves only to create detail_; state_ keeps its value.
      return;
  }
  state_ = state;
  update();
}

// State 2 shows the check box and shifts the button and the area to 293; any other state moves
// them back to 268. These are the values of leftEdge. The y of the area is kept because it differs
// between failed and the other states.
void VResultItemWd::onSearchBatchOpStateChanged(int searchBatchOpState) {
  checkBox_->setVisible(searchBatchOpState == 2);
  const int x0 = searchBatchOpState == 2 ? 293 : 268;
  if (detail_) detail_->move(x0, detail_->y());
  downloadBtn_->move(x0, downloadBtn_->y());
  update();
}

void VResultItemWd::onBatchDownload(int filetype, int fileQuality, const QString& savedir) {
  // The row tests its own tick, so a batch request can go to all rows alike.
  if (checkBox_->isChecked()) panel_->batchDownload(filetype, fileQuality, savedir);
}

void VResultItemWd::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHints(QPainter::Antialiasing | QPainter::SmoothPixmapTransform);
  const int c = checkBox_->isVisibleTo(this) ? 1 : 0;
  QImage image(panel_->thumbnailPath());
  // Covers both a thumbnail that has not arrived and a file that cannot be read.
  if (image.isNull()) image.load(QStringLiteral(":/fch/resource/img/default_img.png"));
  painter.drawImage(QRect(25 + 25 * c, 10, 208, 117), image);
  const int x0 = c ? 293 : 268;
  const int tw = width() - x0 - 25;
  QFont titleFont(StoragePath::uiFontFamily());
  titleFont.setPixelSize(16);
  painter.setFont(titleFont);
  painter.setPen(QColor(15, 15, 15));
  painter.drawText(QRect(x0, 10, tw, 30), Qt::AlignLeft | Qt::AlignVCenter,
                   StoragePath::elidedText(panel_->title, titleFont, tw));
  // The title's line height also spaces the smaller texts: with 20, the view text starts at 35 and
  // the description at 65.
  const int h = QFontMetrics(titleFont).height();
  QFont small(StoragePath::uiFontFamily());
  small.setPixelSize(10);
  painter.setFont(small);
  painter.setPen(QColor(115, 115, 115));
  painter.drawText(QRect(x0, h + 15, tw, h), Qt::AlignLeft | Qt::AlignVCenter, panel_->viewText_);
  if (!panel_->description.isEmpty())
    painter.drawText(QRect(x0, 2 * h + 25, tw, h), Qt::AlignLeft | Qt::AlignVCenter,
                     StoragePath::elidedText(panel_->description, small, tw));
  if (separator_) {
    painter.setPen(QPen(QBrush(QColor(QStringLiteral("#919191"))), 1, Qt::DotLine, Qt::SquareCap, Qt::BevelJoin));
    // Starting at 258 clears the thumbnail, whose right edge is at 233, or at 258 when the check
    // box shifts it.
    painter.drawLine(258, 126, width() - 175, 126);
  }
}
