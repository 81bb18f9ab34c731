/*
 * Ties the search box to its suggestions, hot words and results. Typing asks for suggestions and
 * an emptied box asks for the history; both answers come back by signal and are matched against
 * requestId_, so the newest request wins. Return, a drop-down row and a hot word all end in
 * onItemClicked(), which saves the text, turns it into a link and hands it to the results widget.
 * That widget reports rows through sAdjustRect, after which hasResult_ makes adjustLayout() move
 * the search box to the top.
 */
#include "ui/search/vsearch_wd.h"

#include <QJsonArray>
#include <QLabel>
#include <QListWidget>
#include <QMouseEvent>
#include <QPushButton>
#include <QScrollArea>
#include <QUrl>

#include "core/app_config.h"
#include "core/ganalytics.h"
#include "core/storage_path.h"
#include "core/vrelay_util.h"
#include "ui/search/vhotwords_wd.h"
#include "ui/search/vline_edit.h"
#include "ui/search/vsearch_item_wd.h"
#include "ui/search/vsearch_result_container_wd.h"

namespace {

const char kSearchStyle[] =
    "QLineEdit#search_edit{font-size:14px;color:#313131;background:transparent;"
    "border:1px solid #00abf9;border-radius:10px;padding-left:30px;padding-right:35px;margin:2px;"
    "selection-background-color:darkgray;outline:none;}\n"
    "QLineEdit#search_edit:hover, QLineEdit#search_edit:focus{border:1px solid #009ffb;margin:1px;}\n"
    "QLabel#search_iconlab{image:url(:/fch/resource/img/search.png);}\n"
    "QPushButton#search_delbtn{background:transparent;border:none;image:url(:/fch/resource/img/del.png);"
    "padding:8px;}\n"
    "QPushButton#search_delbtn:hover{padding:9px;}\n"
    "QListWidget#search_associate{background:white;border:1px solid #009ffb;border-top:none;"
    "border-bottom-left-radius:10px;border-bottom-right-radius:10px;padding-left:0px;padding-right:0px;"
    "padding-top:20px;padding-bottom:10px;outline:none;}\n"
    "QListWidget#search_associate::item{background:transparent;}\n"
    "QListWidget#search_associate::item:alternate, QListWidget#search_associate::item:hover, "
    "QListWidget#search_associate::item:selected{background:#eeeeee;}\n"
    "QLabel#search_wd_icon{border-image:url(:/fch/resource/img/search_bg.png);}\n"
    "QScrollArea#search_hotword_area, QWidget#search_hotword_wd{background:transparent;}\n";

}  // namespace

// The horizontal places given here are provisional, since adjustLayout() sets them again on each
// resize. Some vertical values last, among them the edit's top of 32 and height of 55 and the
// strip's height of 91, so changing those moves the final layout. Siblings created later lie on
// top, which puts the drop-down over the results.
VSearchWd::VSearchWd(QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("SearchWd"));
  resize(858, 573);
  icon_ = new QLabel(this);
  icon_->setObjectName(QStringLiteral("search_wd_icon"));
  icon_->setGeometry(430, 0, 200, 180);
  hotwordsArea_ = new QScrollArea(this);
  hotwordsArea_->setObjectName(QStringLiteral("search_hotword_area"));
  hotwordsArea_->setGeometry(55, 100, 750, 600);
  hotwordsArea_->setFrameShape(QFrame::NoFrame);
  hotwordsArea_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  hotwordsArea_->setWidgetResizable(true);
  hotwordsArea_->viewport()->setAutoFillBackground(false);
  // A frame around chips, not a control: Tab passes it by.
  hotwordsArea_->setFocusPolicy(Qt::NoFocus);
  hotwords_ = new VHotwordsWd(hotwordsArea_);
  hotwords_->setObjectName(QStringLiteral("search_hotword_wd"));
  hotwordsArea_->setWidget(hotwords_);
  top_ = new QWidget(this);
  top_->setObjectName(QStringLiteral("search_top_wd"));
  top_->setGeometry(30, 0, 791, 91);
  edit_ = new VLineEdit(top_);
  edit_->setObjectName(QStringLiteral("search_edit"));
  edit_->setGeometry(100, 32, 732, 55);
  edit_->setPlaceholderText(tr("Enter the name or link of a video"));
  delBtn_ = new QPushButton(top_);
  delBtn_->setObjectName(QStringLiteral("search_delbtn"));
  delBtn_->setGeometry(720, 45, 30, 30);
  delBtn_->setCursor(Qt::PointingHandCursor);
  iconLab_ = new QLabel(top_);
  iconLab_->setObjectName(QStringLiteral("search_iconlab"));
  iconLab_->setGeometry(111, 52, 16, 16);
  results_ = new VSearchResultContainerWd(this);
  results_->setObjectName(QStringLiteral("search_result_wd"));
  results_->setGeometry(0, 248, 824, 341);
  associate_ = new QListWidget(this);
  associate_->setObjectName(QStringLiteral("search_associate"));
  associate_->setGeometry(100, 100, 731, 255);
  setTabOrder(edit_, delBtn_);
  setStyleSheet(QString::fromLatin1(kSearchStyle));
  edit_->setFocusCompanion(associate_);

  associate_->hide();
  delBtn_->hide();
  connect(edit_, &VLineEdit::focusIn, this, &VSearchWd::onSearchEditFocusIn);
  connect(edit_, &VLineEdit::focusOut, this, &VSearchWd::onSearchEditFocusOut);
  connect(edit_, &QLineEdit::returnPressed, this, &VSearchWd::onSearchEditReturnPressed);
  connect(edit_, &QLineEdit::textEdited, this, &VSearchWd::onSearchtextEdited);
  connect(edit_, &QLineEdit::textChanged, this, &VSearchWd::onSearchtextChanged);
  // clear() emits textChanged, so onSearchtextChanged() then hides this button and asks for the
  // history.
  connect(delBtn_, &QPushButton::clicked, edit_, &QLineEdit::clear);
  VrelayUtil* relay = VrelayUtil::instance().data();
  connect(relay, &VrelayUtil::sAssociateHistory, this, &VSearchWd::onAssociateHistory);
  connect(relay, &VrelayUtil::sAssociate, this, &VSearchWd::onAssociate);
  results_->hide();
  hotwords_->setHotwords(AppConfig::instance()->hotwords);
  connect(hotwords_, &VHotwordsWd::clicked, this, &VSearchWd::onHotwordsClicked);
  connect(results_, &VSearchResultContainerWd::sAdjustRect, this, &VSearchWd::onAdjustRect);
  connect(results_, &VSearchResultContainerWd::mousePressed, this, &VSearchWd::onResultMousePressed);
  // setText() emits textChanged but not textEdited, so a link written back by the results does not
  // ask for suggestions.
  connect(results_, &VSearchResultContainerWd::sSearchTextUpdate, edit_, &QLineEdit::setText);
}

VSearchWd::~VSearchWd() {
  // The search box loses the focus while the widgets below are taken down,
  // when this object is no longer a VSearchWd: its reports must not reach us.
  disconnect(edit_, nullptr, this, nullptr);
}

QString VSearchWd::searchQuery(const QString& text) {
  if (StoragePath::isUrl(text)) return text;
  // Keywords are data inside a link: '&', '#', '%' or blanks must not change
  // its shape.
  return AppConfig::instance()->searchInfo.search_url.arg(QString::fromLatin1(QUrl::toPercentEncoding(text)));
}

void VSearchWd::onSearchEditFocusIn() {
  showAssociateHistory();
  // Rows from before stay until the answer; a fresh profile has none, and
  // an empty white box over the hot words helps nobody.
  if (associate_->count() == 0) return;
  associate_->show();
  associate_->raise();
}

void VSearchWd::onSearchEditFocusOut() { associate_->hide(); }

void VSearchWd::onSearchEditReturnPressed() {
  associate_->hide();
  const QString text = edit_->text().trimmed();
  // Blank input starts no search; it brings the hot words back in place of the results.
  if (text.isEmpty()) {
    hotwordsArea_->show();
    results_->hide();
    return;
  }
  onItemClicked(-1, text);
}

void VSearchWd::onSearchtextEdited(const QString& text) {
  const QString trimmed = text.trimmed();
  // Blank text is left to onSearchtextChanged(), which asks for the history. The two conditions
  // are opposites, so one keystroke does not start both requests and overwrite requestId_.
  if (!trimmed.isEmpty()) requestId_ = VrelayUtil::instance()->associate(trimmed);
}

void VSearchWd::onSearchtextChanged(const QString& text) {
  if (text.trimmed().isEmpty()) {
    delBtn_->hide();
    showAssociateHistory();
  } else {
    delBtn_->show();
  }
}

// The new id replaces that of a suggestion request still open, whose answer is then ignored.
void VSearchWd::showAssociateHistory() { requestId_ = VrelayUtil::instance()->associateHistory(); }

void VSearchWd::onAssociate(int callbackId, const QString& arrayJson) {
  showSuggestionList(callbackId, arrayJson, false);
}

void VSearchWd::onAssociateHistory(int callbackId, const QString& historyArrayJson) {
  showSuggestionList(callbackId, historyArrayJson, true);
}

void VSearchWd::showSuggestionList(int id, const QString& json, bool isHistory) {
  // A stale id, unreadable JSON or an empty array leaves the present rows untouched, so an empty
  // history does not bring up the hot words either.
  if (id != requestId_) return;
  QJsonArray array;
  if (!StoragePath::parseJsonArray(json, array) || array.isEmpty()) return;
  {
    QMutexLocker lock(&mutex_);
    associate_->hide();
    associate_->clear();
    // The history is cut to four entries and followed by the hot words as plain suggestions: six
    // entries and ten hot words give 14 rows. Suggestions are not cut.
    const int count = isHistory ? qMin(array.size(), 4) : array.size();
    for (int i = 0; i < count; ++i) addSuggestionRow(array.at(i).toString(), isHistory);
    if (isHistory) {
      for (const QString& word : AppConfig::instance()->hotwords) addSuggestionRow(word, false);
    }
  }
  associate_->show();
  associate_->raise();
}

void VSearchWd::addSuggestionRow(const QString& text, bool isHistory) {
  auto* item = new QListWidgetItem(associate_);
  item->setSizeHint(QSize(0, 36));
  auto* row = new VSearchItemWd(this, isHistory, text);
  // The item joined the list in its constructor, so count() - 1 is its own row.
  row->setIndex(associate_->count() - 1);
  connect(row, &VSearchItemWd::removeItem, this, &VSearchWd::onRemoveItem);
  connect(row, &VSearchItemWd::itemClicked, this, &VSearchWd::onItemClicked);
  // The list takes over the row widget, so removing the item or clearing the list disposes of it
  // too.
  associate_->setItemWidget(item, row);
}

// The history entry is found by its text but the row by its index, which must therefore be
// current. Removing row 1 of five turns the old rows 2, 3 and 4 into 1, 2 and 3.
void VSearchWd::onRemoveItem(int index, const QString& txt) {
  VrelayUtil::instance()->eraseAssociateHistory(txt);
  delete associate_->takeItem(index);
  // Later rows moved up by one.
  for (int i = index; i < associate_->count(); ++i) {
    if (auto* row = qobject_cast<VSearchItemWd*>(associate_->itemWidget(associate_->item(i)))) row->setIndex(i);
  }
}

void VSearchWd::onItemClicked(int index, const QString& txt) {
  // The history keeps the text as entered, while the results get the link built from it.
  VrelayUtil::instance()->saveAssociateHistory(txt);
  const QString query = searchQuery(txt);
  // Rows and hot words pass 0 or more and are copied into the box; Return passes -1 because the
  // text is already there.
  if (index >= 0) edit_->setText(txt);
  associate_->hide();
  hotwordsArea_->hide();
  // This must come before startSearch(): it empties the list and shows the loading area that the
  // answer will replace.
  results_->clearResults();
  results_->startSearch(query);
  GAnalytics::instance()->sendEvent(QString(), QStringLiteral("search_item"), QStringLiteral("keyword"), txt);
}

// The 0 is not a row number here; it makes onItemClicked() copy the word into the box.
void VSearchWd::onHotwordsClicked(const QString& txt) { onItemClicked(0, txt); }

void VSearchWd::onAdjustRect(bool hasResult) {
  // Set before adjustLayout(), which reads it to choose between the centred and the top position.
  hasResult_ = hasResult;
  adjustLayout();
  if (hasResult) {
    hotwordsArea_->hide();
    // Suggestions that arrived during the search may have opened the drop-down again, and it would
    // cover the new rows.
    associate_->hide();
  }
}

void VSearchWd::onResultMousePressed() { associate_->hide(); }

void VSearchWd::mousePressEvent(QMouseEvent* event) {
  QWidget::mousePressEvent(event);
  associate_->hide();
}

void VSearchWd::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  adjustLayout();
}

// Places everything from the widget's size and hasResult_, each step using the geometry set before
// it, so the top strip and the edit must come first. At 858 px wide without results, the picture
// starts at 329 and the edit at 100 with a width of 658.
void VSearchWd::adjustLayout() {
  const int w = width();
  const int left = hasResult_ ? 25 : 100;
  icon_->setVisible(!hasResult_);
  icon_->move((w - icon_->width()) / 2, 20);
  top_->setGeometry(0, hasResult_ ? 0 : 120, w, top_->height());
  edit_->setGeometry(left, edit_->y(), top_->width() - 200, edit_->height());
  iconLab_->move(left + 11, iconLab_->y());
  // QRect::right() is left + width - 1, hence the + 1. With the edit from 100 to 758 and a 30 px
  // button, x becomes 758 - 11 - 30 = 717.
  delBtn_->move(edit_->geometry().right() + 1 - 11 - delBtn_->width(), delBtn_->y());
  // The drop-down is a sibling of the strip, so the edit's position has to be mapped to this
  // widget. It starts 40 px below the top of the 55 px edit and overlaps its last 15 px; the 20 px
  // top padding in the style keeps the rows below that.
  const QPoint corner = top_->mapTo(this, edit_->pos() + QPoint(1, 40));
  associate_->setGeometry(corner.x(), corner.y(), edit_->width() - 2, associate_->height());
  const int hotwordsTop = corner.y() + 15;
  // On a window shorter than hotwordsTop the difference would be negative, so the height stops at
  // 0.
  hotwordsArea_->setGeometry(1, hotwordsTop, w - 2, qMax(0, height() - hotwordsTop));
  // The results begin 5 px above the end of the strip: at 120 + 91 - 5 = 206 before there are any,
  // and at 86 once the strip has moved to the top.
  const int resultsTop = top_->geometry().bottom() + 1 - 5;
  results_->setGeometry(0, resultsTop, w, height() - 2 - resultsTop);
}
