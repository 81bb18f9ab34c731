/*
 * Runs a search from the query to visible rows and switches between a loading area, the list and
 * the no-result picture. A request stores its id in searchId_; its answer passes onSearchResult(),
 * is read by AnswerParse and ends in takeSearchAnswer(), which fills the list, asks for a login or
 * reports a failure. searchId_ both filters out stale answers and blocks a second page request
 * while one is open, with -1 meaning idle. footer_ points at a widget inside the list, so it must
 * be reset whenever the list is cleared.
 */
#include "ui/search/vsearch_result_container_wd.h"

#include <QHBoxLayout>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLabel>
#include <QPushButton>
#include <QScrollBar>
#include <QVBoxLayout>

#include "core/answer_parse.h"
#include "core/cookies_manage.h"
#include "core/data_manage.h"
#include "core/failure_reason.h"
#include "core/vrelay_util.h"
#include "ui/search/vnext_page_state_wd.h"
#include "ui/search/vresult_item_wd.h"
#include "ui/search/vsearch_batch_op_wd.h"
#include "ui/vlogin_notice.h"
#include "ui/widgets/vlist_widget.h"
#include "ui/widgets/vloding_wd.h"

VSearchResultContainerWd::VSearchResultContainerWd(QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("VSearchResultContainerWd"));
  resize(828, 960);
  setLayoutDirection(Qt::LeftToRight);
  auto* column = new QVBoxLayout(this);
  column->setSpacing(0);
  const QMargins defaults = column->contentsMargins();
  column->setContentsMargins(0, 3, 0, defaults.bottom());
  batchBar_ = new VSearchBatchOpWd(this);
  batchBar_->setObjectName(QStringLiteral("batchOpWd"));
  batchBar_->setMaximumHeight(86);
  column->addWidget(batchBar_);
  list_ = new VListWidget(this);
  list_->setObjectName(QStringLiteral("result_list"));
  list_->setSelectionMode(QAbstractItemView::NoSelection);
  column->addWidget(list_);

  noResultBg_ = new QWidget(this);
  noResultBg_->setObjectName(QStringLiteral("result_bg_wd"));
  auto* noResultRow = new QHBoxLayout(noResultBg_);
  noResultRow->addItem(new QSpacerItem(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum));
  auto* noResult = new QWidget(noResultBg_);
  noResult->setObjectName(QStringLiteral("no_result_wd"));
  // 600 x 450 where there is room; on a short window the picture's empty
  // top gives way first, so the reason and Retry stay in view.
  noResult->setFixedWidth(600);
  noResult->setMinimumHeight(340);
  noResult->setMaximumHeight(450);
  noResultRow->addWidget(noResult);
  noResultRow->addItem(new QSpacerItem(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum));
  auto* noResultColumn = new QVBoxLayout(noResult);
  noResultColumn->setContentsMargins(0, 0, 0, 35);
  noResultColumn->setSpacing(6);
  noResultColumn->addStretch(1);
  reasonLab_ = new QLabel(noResult);
  reasonLab_->setObjectName(QStringLiteral("result_reason_lab"));
  reasonLab_->setFixedHeight(34);
  reasonLab_->setAlignment(Qt::AlignCenter);
  reasonLab_->hide();
  noResultColumn->addWidget(reasonLab_);
  retryBtn_ = new QPushButton(tr("Retry"), noResult);
  retryBtn_->setObjectName(QStringLiteral("result_retry_btn"));
  retryBtn_->setFixedSize(130, 35);
  retryBtn_->setCursor(Qt::PointingHandCursor);
  // The reason keeps its place whether Retry is offered or not.
  QSizePolicy keepRoom = retryBtn_->sizePolicy();
  keepRoom.setRetainSizeWhenHidden(true);
  retryBtn_->setSizePolicy(keepRoom);
  retryBtn_->hide();
  noResultColumn->addWidget(retryBtn_, 0, Qt::AlignHCenter);
  column->addWidget(noResultBg_);

  loadingBg_ = new QWidget(this);
  loadingBg_->setObjectName(QStringLiteral("result_loading_bg_wd"));
  auto* loadingColumn = new QVBoxLayout(loadingBg_);
  loadingColumn->setContentsMargins(loadingColumn->contentsMargins().left(), 130,
                                    loadingColumn->contentsMargins().right(), loadingColumn->contentsMargins().bottom());
  auto* loadingHost = new QWidget(loadingBg_);
  loadingHost->setObjectName(QStringLiteral("widget"));
  auto* loadingRow = new QHBoxLayout(loadingHost);
  loading_ = new VLodingWd(loadingHost);
  loading_->setObjectName(QStringLiteral("result_loading_wd"));
  loading_->setFixedSize(90, 90);
  loadingRow->addWidget(loading_);
  loadingColumn->addWidget(loadingHost);
  loadingColumn->addItem(new QSpacerItem(20, 40, QSizePolicy::Minimum, QSizePolicy::Expanding));
  column->addWidget(loadingBg_);
  setStyleSheet(QStringLiteral(
      "QWidget#no_result_wd{background-image:url(:/fch/resource/img/no_result.png);"
      "background-position:bottom center;background-repeat:no-repeat;}\n"
      "QListWidget#result_list::item:hover{background:#f3f1f2;}\n"
      "QPushButton#result_retry_btn{color:#595959;font-size:14px;"
      "image:url(:/fch/resource/img/retry_gray.png);image-position:left;padding-left:10px;padding-right:18px;"
      "border:none;background:transparent;}\n"
      "QLabel#result_reason_lab{color:#595959;font-size:14px;}\n"));

  answers_ = new AnswerParse(this);
  // The engine object is shared and its signal reaches every listener, so onSearchResult() has to
  // pick out its own answers by id.
  connect(VrelayUtil::instance().data(), &VrelayUtil::sSearchResult, this,
          &VSearchResultContainerWd::onSearchResult);
  connect(list_->verticalScrollBar(), &QScrollBar::valueChanged, this,
          &VSearchResultContainerWd::onListWidgetScrollBarValueChanged);
  connect(list_, &VListWidget::mousePressed, this, &VSearchResultContainerWd::mousePressed);
  connect(DataManage::instance().data(), &DataManage::sShowParsedArrayResult, this,
          &VSearchResultContainerWd::onShowParsedArrayResult);
  connect(VLoginNotice::instance(), &VLoginNotice::sLoginAbandoned, this,
          &VSearchResultContainerWd::onLoginAbandoned);
  // Retry repeats the last full query from page one; the footer has its own retry for a further
  // page.
  connect(retryBtn_, &QPushButton::clicked, this, [this] {
    clearResults();
    startSearch(lastQuery_);
  });
  list_->verticalScrollBar()->setSingleStep(10);
  loading_->setFrameSet(1);
  // Everything starts hidden; clearResults(), showResultsArea() and showNoResult() then decide
  // what is seen.
  batchBar_->hide();
  list_->hide();
  noResultBg_->hide();
  loadingBg_->hide();
}

// Prepares for a new search but leaves searchId_ alone; the callers follow with startSearch(),
// which replaces it.
void VSearchResultContainerWd::clearResults() {
  show();
  loadingBg_->show();
  loading_->start();
  noResultBg_->hide();
  retryBtn_->hide();
  reasonLab_->hide();
  list_->hide();
  batchBar_->setMode(0);
  // This may fire valueChanged with 0, which the scroll handler ignores, so the reset does not ask
  // for another page.
  list_->verticalScrollBar()->setValue(0);
  list_->clear();
  // clear() disposes of the footer along with the rows, so the pointer would dangle. Dropping
  // loginPage_ as well means that a login abandoned later no longer touches the new search.
  footer_ = nullptr;
  loginPage_ = -1;
}

void VSearchResultContainerWd::startSearch(const QString& query) {
  lastQuery_ = query;
  // The new id replaces the old one, so an answer to an earlier search is ignored when it arrives.
  // The false marks a fresh query; next-page requests pass true.
  searchId_ = VrelayUtil::instance()->search(query, false);
}

// Leaves the Retry button as it is: clearResults() has hidden it, and offerRetry() shows it after
// this call. An empty reason hides the text line.
void VSearchResultContainerWd::showNoResult(const QString& reason) {
  show();
  reasonLab_->setText(reason);
  reasonLab_->setVisible(!reason.isEmpty());
  loadingBg_->hide();
  noResultBg_->show();
  list_->hide();
  batchBar_->setMode(0);
  loading_->stop();
}

// Leaves the batch bar alone, because its mode depends on what was put into the list and is set
// there.
void VSearchResultContainerWd::showResultsArea() {
  show();
  list_->show();
  loadingBg_->hide();
  noResultBg_->hide();
  loading_->stop();
}

void VSearchResultContainerWd::offerRetry(const QString& reason) {
  // Back to idle first: the footer's retry and the scroll handler both refuse to start while an id
  // is set, and a late answer to the given-up search is now ignored.
  searchId_ = -1;
  loginPage_ = -1;
  if (list_->count() > 0) {
    // Rows already loaded stay in place and the retry appears in the footer below them, so the
    // reason text is not shown in this case.
    if (footer_) footer_->showRetry();
    return;
  }
  showNoResult(reason);
  retryBtn_->show();
}

void VSearchResultContainerWd::onSearchResult(int searchIndxId, int datetime, int httpcode,
                                              const QString& response) {
  if (searchIndxId != searchId_) return;
  // Reading may finish later, so the callback takes copies of the numbers and takeSearchAnswer()
  // compares the id once more.
  answers_->parse(response, [this, searchIndxId, datetime, httpcode](const AnswerParse::Parsed& parsed) {
    takeSearchAnswer(searchIndxId, datetime, httpcode, parsed.document, parsed.readable);
  });
}

// datetime serves as the page number here: 0 replaces the list, while a higher number adds to it.
void VSearchResultContainerWd::takeSearchAnswer(int searchIndxId, int datetime, int httpcode,
                                                const QJsonDocument& document, bool readable) {
  // A newer search may have started while a large answer was being read.
  if (searchIndxId != searchId_) return;
  // The request counts as finished before its result is looked at, so each failure path below
  // leaves the footer usable. The login case puts the id back.
  searchId_ = -1;
  loginPage_ = -1;
  const QString reason = FailureReason::describe(httpcode, document, readable);
  if (httpcode != 200) {
    if (list_->count() == 0) {
      showNoResult(reason);
    } else if (footer_) {
      // The next page can be asked for again.
      footer_->showRetry();
    }
    return;
  }
  const QJsonObject answer = document.object();
  // An unreadable body leaves codeText empty, so it falls through to the last branch, which offers
  // the footer's retry if there are rows.
  if (!readable && list_->count() == 0) showNoResult(reason);
  const QJsonObject code = answer.value(QStringLiteral("code")).toObject();
  const QString codeText = code.value(QStringLiteral("error")).toString();
  if (codeText == QLatin1String("10003")) {
    // The search is still open while the user logs in. Keeping the id lets an answer with the same
    // id through and stops scrolling from starting another request; the page number marks the wait
    // for onLoginAbandoned().
    searchId_ = searchIndxId;
    loginPage_ = datetime;
    QString param;
    CookiesManage::appendParam(searchIndxId, param);
    CookiesManage::appendParam(datetime, param);
    CookiesManage::instance()->requestWebLogin(code.value(QStringLiteral("redirect_url")).toString(),
                                               code.value(QStringLiteral("source_url")).toString(), param,
                                               CookiesManage::RelaySearch);
    return;
  }
  if (codeText == QLatin1String("0000")) {
    const QJsonObject data = answer.value(QStringLiteral("data")).toObject();
    if (data.contains(QStringLiteral("items"))) {
      // Data without "items" describes a single medium that is already parsed. It becomes one row
      // with no links to the batch bar, which is therefore hidden.
      fillResultItems(data, datetime > 0);
    } else {
      auto* hit = new VResultItemWd(data, true, code.value(QStringLiteral("source_url")).toString(), list_);
      auto* row = new QListWidgetItem(list_);
      list_->setItemWidget(row, hit);
      hit->setListItem(row);
      batchBar_->setMode(0);
    }
    emit sAdjustRect(true);
    showResultsArea();
    return;
  }
  // "100031" (a second login the program cannot do) and every other code.
  if (list_->count() > 0) {
    if (footer_) footer_->showRetry();
  } else if (codeText == QLatin1String("100031")) {
    // This code gets a Retry button along with its reason, while other codes on an empty list show
    // the reason alone.
    offerRetry(reason);
  } else {
    showNoResult(reason);
  }
}

void VSearchResultContainerWd::onLoginAbandoned() {
  // The notice is shared, so it may concern a login that this list did not ask for. Both values
  // must be set; page 0 is a valid first page, which is why -1 stands for no wait.
  if (searchId_ == -1 || loginPage_ == -1) return;
  offerRetry(tr("This site needs a login."));
}

// A first page resets the bar and the list, while a next page keeps the hits and their ticks. The
// bar's mode must be settled before the loop, because each new hit takes its check box setting
// from it.
void VSearchResultContainerWd::fillResultItems(const QJsonObject& data, bool nextPage) {
  list_->hide();
  if (!nextPage) {
    batchBar_->setSelectAllState(Qt::Unchecked);
    batchBar_->setMode(1);
    list_->verticalScrollBar()->setValue(0);
    list_->clear();
    footer_ = nullptr;
  } else if (footer_) {
    // Only the footer leaves: every hit of the pages so far stays.
    delete list_->takeItem(list_->row(footer_->listItem()));
    footer_ = nullptr;
  }
  const QJsonArray items = data.value(QStringLiteral("items")).toArray();
  for (const QJsonValue& value : items) {
    // If a further page arrives while the batch controls are open, the mode is 2 and the new hits
    // show check boxes like the earlier ones.
    auto* hit = new VResultItemWd(value.toObject(), false, batchBar_->mode() == 2, list_);
    // Qt removes these connections when the hit is destroyed, so clearing the list needs no
    // disconnect.
    connect(batchBar_, &VSearchBatchOpWd::sSearchBatchOpStateChanged, hit, &VResultItemWd::onSearchBatchOpStateChanged);
    connect(batchBar_, &VSearchBatchOpWd::sBatchSelectAll, hit, &VResultItemWd::setChecked);
    connect(batchBar_, &VSearchBatchOpWd::sBatchDownload, hit, &VResultItemWd::onBatchDownload);
    connect(hit, &VResultItemWd::checkChanged, this, &VSearchResultContainerWd::onItemChekced);
    // New hits follow a full Select All; a partial state counts as not checked, so they then
    // arrive unticked.
    hit->setChecked(batchBar_->isSelectAllChecked());
    auto* row = new QListWidgetItem(list_);
    list_->setItemWidget(row, hit);
    hit->setListItem(row);
  }
  list_->show();
  nextPage_ = data.value(QStringLiteral("next_page")).toString();
  // A link of five characters or fewer counts as no link, and a page without hits ends the paging
  // too. In both cases footer_ stays null, which stops the scroll handler and onRetrySearch().
  if (nextPage_.size() > 5 && !items.isEmpty()) {
    footer_ = new VNextPageStateWd(list_);
    auto* row = new QListWidgetItem(list_);
    row->setSizeHint(QSize(0, 35));
    list_->setItemWidget(row, footer_);
    footer_->setListItem(row);
    connect(footer_, &VNextPageStateWd::retryClicked, this, &VSearchResultContainerWd::onRetrySearch);
  }
}

void VSearchResultContainerWd::onListWidgetScrollBarValueChanged(int value) {
  auto* bar = qobject_cast<QScrollBar*>(sender());
  // Asks for the next page within 30 px of the end: with a maximum of 1000, from 970 on. Scrolling
  // sends many values in that zone, and the searchId_ test lets just the first start a request.
  if (value <= 0 || nextPage_.isEmpty() || !bar || !footer_ || value < bar->maximum() - 30 || searchId_ != -1)
    return;
  footer_->showLoading();
  searchId_ = VrelayUtil::instance()->search(nextPage_, true);
}

void VSearchResultContainerWd::onRetrySearch() {
  // The same guards as for scrolling, without the position test, since the user asked for the page
  // directly.
  if (searchId_ != -1 || !footer_) return;
  footer_->showLoading();
  searchId_ = VrelayUtil::instance()->search(nextPage_, true);
}

// Takes a list that came from elsewhere than this widget's own search and shows it as a first
// page, with its source link sent to the search box. Data without "items" is ignored.
void VSearchResultContainerWd::onShowParsedArrayResult(const QString& sourceUrl, const QJsonObject& dataobj) {
  if (!dataobj.contains(QStringLiteral("items"))) return;
  fillResultItems(dataobj, false);
  emit sAdjustRect(true);
  emit sSearchTextUpdate(sourceUrl);
  showResultsArea();
}

// The flag tells about one hit, so the whole list is counted again: 3 ticked of 20 gives the
// partial state, 20 of 20 gives Checked, and a list without hits gives Unchecked.
void VSearchResultContainerWd::onItemChekced(bool) {
  // Hit rows only: the footer is not a hit and never counts.
  int checked = 0;
  int hits = 0;
  for (int i = 0; i < list_->count(); ++i) {
    auto* hit = qobject_cast<VResultItemWd*>(list_->itemWidget(list_->item(i)));
    if (!hit) continue;
    ++hits;
    if (hit->isChecked()) ++checked;
  }
  Qt::CheckState state = Qt::PartiallyChecked;
  if (checked == 0) state = Qt::Unchecked;
  if (checked == hits && hits > 0) state = Qt::Checked;
  batchBar_->setSelectAllState(state);
}
