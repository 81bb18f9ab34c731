// The search results list: pages, footer, Select All, logins and Retry.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QJsonObject>
#include <QLabel>
#include <QRadioButton>
#include <QPushButton>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include "app_test_kit.h"
#include "core/cookies_manage.h"
#include "fake_engine.h"
#include "ui/dialogs/vdialogs.h"
#include "ui/parse/vparse_result_container.h"
#include "ui/search/vnext_page_state_wd.h"
#include "ui/search/vresult_item_wd.h"
#include "ui/search/vsearch_batch_op_wd.h"
#include "ui/search/vsearch_result_container_wd.h"
#include "ui/vlogin_notice.h"
#include "ui/widgets/vlist_widget.h"
#include "ui_answers.h"

namespace {

// Checks the search results widget from the outside, with a fake engine in place of the real one.
// A test starts a search, takes the id recorded for that call and hands back an answer under the
// same id. It then reads the rows, the footer, the reason line or the buttons. The widget is new
// for each test, but the recorded calls, the login singletons and the folder hook are shared by
// the process, so a test has to start from cleared calls and put back a hook it sets.
struct ResultsList : ::testing::Test {
  ResultsList() {
    // Tests compare exact call counts, so calls recorded by an earlier test must be gone first.
    fakeengine::clearCalls();
    results.resize(828, 700);
    // A child's isVisible() is false as long as its window is hidden, so the visibility checks
    // need the widget shown.
    results.show();
  }
  // Starts a search and returns the engine id the fake engine gave it.
  int search(const QString& query = QStringLiteral("http://127.0.0.1:9/results")) {
    // Clearing first lets one test run several searches on the same widget, as the table of
    // failures does.
    results.clearResults();
    results.startSearch(query);
    // Read straight after the start, because a later search or next page becomes the last call. In
    // answerSearch(search(), ...) the argument runs first, so the answer goes to the search just
    // started.
    return fakeengine::lastOf(QStringLiteral("search")).id;
  }
  // Lists the rows in order, a hit by its title and the next-page row as "footer". A row whose
  // widget is neither kind, or that has no widget, adds nothing, so the result can be shorter than
  // list->count().
  QStringList rowKinds() const {
    QStringList kinds;
    VListWidget* list = results.list();
    for (int i = 0; i < list->count(); ++i) {
      QWidget* w = list->itemWidget(list->item(i));
      if (auto* hit = qobject_cast<VResultItemWd*>(w))
        kinds << hit->panel()->title;
      else if (qobject_cast<VNextPageStateWd*>(w))
        kinds << QStringLiteral("footer");
    }
    return kinds;
  }
  // Finds a descendant by its objectName. Without a match it returns nullptr, and the callers use
  // the result directly, so the names must agree with those set in the widgets.
  QWidget* named(const char* name) const { return results.findChild<QWidget*>(QString::fromLatin1(name)); }

  VSearchResultContainerWd results;
};

}  // namespace

TEST_F(ResultsList, NextPagesAppendAndOnlyTheFooterIsReplaced) {
  // The spy has to exist before the answer is delivered, as it records only signals sent after it
  // was made.
  QSignalSpy adjusted(&results, &VSearchResultContainerWd::sAdjustRect);
  // hits(1, 3, link) makes three hits numbered from 1, with link as the address of the next page.
  fakeengine::answerSearch(search(), 200, answers::hits(1, 3, QStringLiteral("http://127.0.0.1:9/results?page=2")));
  EXPECT_EQ(rowKinds(), (QStringList{"Hit 1", "Hit 2", "Hit 3", "footer"}));
  EXPECT_EQ(adjusted.count(), 1);
  // Mode 1 is the bar before the batch button is pressed; pressing it gives mode 2, as the Select
  // All test shows.
  EXPECT_EQ(results.batchBar()->mode(), 1);

  // Retry on the footer asks for the next page once while it is pending.
  QTest::mouseClick(named("next_retry_btn"), Qt::LeftButton);
  // The first click's request has no answer yet, so this one must not send another: one call from
  // search() and one from the footer make two.
  QTest::mouseClick(named("next_retry_btn"), Qt::LeftButton);
  const QList<FakeCall> searches = fakeengine::callsOf(QStringLiteral("search"));
  ASSERT_EQ(searches.size(), 2);
  EXPECT_EQ(searches.last().text, QStringLiteral("http://127.0.0.1:9/results?page=2"));
  // Hits 4 and 5 go below the first three. "short" stands where the next link would be, and no new
  // footer follows.
  fakeengine::answerSearch(searches.last().id, 200, answers::hits(4, 2, QStringLiteral("short")));
  EXPECT_EQ(rowKinds(), (QStringList{"Hit 1", "Hit 2", "Hit 3", "Hit 4", "Hit 5"}));
  EXPECT_EQ(results.footer(), nullptr);
}

TEST_F(ResultsList, ScrollingToTheEndAsksOnceForTheNextPage) {
  // Eight hits and a footer are meant to be taller than the 700-pixel widget, so that there is
  // something to scroll.
  fakeengine::answerSearch(search(), 200, answers::hits(1, 8, QStringLiteral("http://127.0.0.1:9/results?page=2")));
  QScrollBar* bar = results.list()->verticalScrollBar();
  // The bar gets its range only once the rows are laid out, which needs the event loop to run.
  ASSERT_TRUE(QTest::qWaitFor([&] { return bar->maximum() > 0; }, 2000));
  // Two moves near the end change the value twice, yet only one request for the next page may go
  // out.
  bar->setValue(bar->maximum() - 10);
  bar->setValue(bar->maximum());
  EXPECT_EQ(fakeengine::callsOf(QStringLiteral("search")).size(), 2);
  // The answer for an older search is ignored.
  fakeengine::answerSearch(fakeengine::callsOf(QStringLiteral("search")).first().id, 200, answers::hits(50, 1, ""));
  // Eight hits plus the footer. The id answered above belongs to the first search, which the
  // pending next page has replaced, so Hit 50 must not appear.
  EXPECT_EQ(rowKinds().size(), 9);
}

TEST_F(ResultsList, SelectAllCountsHitsOnly) {
  fakeengine::answerSearch(search(), 200, answers::hits(1, 3, QStringLiteral("http://127.0.0.1:9/results?page=2")));
  QList<QCheckBox*> boxes;
  // Items 0 to 2 are the hits; item 3 is the footer.
  for (int i = 0; i < 3; ++i)
    boxes << results.list()->itemWidget(results.list()->item(i))->findChild<QCheckBox*>(QStringLiteral("result_chkbox"));
  QTest::mouseClick(named("btachBtn"), Qt::LeftButton);
  EXPECT_EQ(results.batchBar()->mode(), 2);
  // The boxes show only after the batch button is pressed, so this confirms the mode before they
  // are clicked.
  ASSERT_TRUE(boxes.first()->isVisible());
  // One of three and two of three give a partial state, three of three a full one. The list has
  // four rows with the footer, so counting rows instead of hits would leave the last state
  // partial.
  const Qt::CheckState expected[] = {Qt::PartiallyChecked, Qt::PartiallyChecked, Qt::Checked};
  for (int i = 0; i < 3; ++i) {
    boxes[i]->click();
    EXPECT_EQ(results.batchBar()->selectAllState(), expected[i]) << i;
  }
  boxes[1]->click();
  EXPECT_EQ(results.batchBar()->selectAllState(), Qt::PartiallyChecked);
}

TEST_F(ResultsList, BatchDownloadAsksForAFolderAndCarriesTheChoice) {
  fakeengine::answerSearch(search(), 200, answers::hits(1, 2, QString()));
  QTest::mouseClick(named("btachBtn"), Qt::LeftButton);
  QSignalSpy batch(results.batchBar(), &VSearchBatchOpWd::sBatchDownload);
  // The hook captures this variable by reference, so a new value here changes what the next folder
  // dialog returns. Empty stands for a cancelled dialog.
  QString folder;
  VDialogs::setFolderHook([&](QWidget*, const QString&, const QString&) { return folder; });
  QTest::mouseClick(named("downloadBtn"), Qt::LeftButton);  // cancelled
  EXPECT_EQ(batch.count(), 0);
  folder = QStringLiteral("/tmp/media");
  static_cast<QRadioButton*>(named("musicRadioBtn"))->setChecked(true);
  static_cast<QComboBox*>(named("musicCmbox"))->setCurrentIndex(1);
  QTest::mouseClick(named("downloadBtn"), Qt::LeftButton);
  ASSERT_EQ(batch.count(), 1);
  // The arguments are the kind (1 for music, 2 for video), the value of the chosen combo box entry
  // and the folder. Music entry 1 gives 192 and video entry 3 gives 480; the folder gains a
  // closing slash.
  EXPECT_EQ(batch.at(0), (QVariantList{1, 192, QStringLiteral("/tmp/media/")}));
  static_cast<QRadioButton*>(named("videoRadioBtn"))->setChecked(true);
  static_cast<QComboBox*>(named("videoCmbox"))->setCurrentIndex(3);
  QTest::mouseClick(named("downloadBtn"), Qt::LeftButton);
  EXPECT_EQ(batch.at(1), (QVariantList{2, 480, QStringLiteral("/tmp/media/")}));
  // The next batch of the same kind starts in the folder chosen last.
  QTemporaryDir chosen;
  folder = chosen.path();
  QTest::mouseClick(named("downloadBtn"), Qt::LeftButton);
  QString offered;
  // This hook notes the start folder and then cancels. The video button is still checked from
  // before, so this batch is of the same kind as the last one.
  VDialogs::setFolderHook([&](QWidget*, const QString&, const QString& start) {
    offered = start;
    return QString();
  });
  QTest::mouseClick(named("downloadBtn"), Qt::LeftButton);
  EXPECT_EQ(offered, chosen.path() + QLatin1Char('/'));
  // The hook refers to local variables of this test and would outlive them, so it is removed
  // before they go.
  VDialogs::setFolderHook(nullptr);
}

// The engine's failure answer for a search: code 400 and the scripts'
// message.
QByteArray scriptError(const char* message) {
  QJsonObject code = answers::code("10002");
  code.insert("msg", QString::fromUtf8(message));
  // A default QJsonValue is null, so "data" is present in the answer but holds nothing.
  return answers::json({{"code", code}, {"data", QJsonValue()}});
}

TEST_F(ResultsList, FailuresShowTheNoResultPictureWithTheirReasonAndEmptyPagesShowAnEmptyList) {
  // Each case gives a status and a body, then what the page must show. A failure without a script
  // message gets a general line, while known messages are turned into a plain reason. An unknown
  // one is quoted from its ERROR line, without the traceback above it.
  const struct {
    int http;
    QByteArray text;
    bool noResult;
    const char* reason;  // the line under the picture; empty: none shown
  } cases[] = {
      {500, "", true, "No answer from the site scripts (code 500)."},
      {200, "not json", true, "The site scripts gave no readable answer."},
      {200, answers::json({{"code", answers::code("10002")}}), true, "The site scripts failed."},
      {400,
       scriptError("ERROR: Unable to download webpage: <urlopen error [Errno -3] Temporary failure in name "
                   "resolution> (caused by URLError(gaierror(-3, 'Temporary failure in name resolution')))"),
       true, "No network connection."},
      {400, scriptError("ERROR: [generic] Unable to download webpage: HTTP Error 404: Not Found"), true,
       "The page was not found (HTTP 404)."},
      {400, scriptError("ERROR: Unsupported URL: http://127.0.0.1:9/about"), true, "This link is not supported."},
      {400, scriptError("ERROR: [generic] Unable to download webpage: HTTP Error 403: Forbidden"), true,
       "This site needs a login (HTTP 403)."},
      {400, scriptError("ERROR: <urlopen error [Errno 111] Connection refused>"), true,
       "The site could not be reached."},
      {400, scriptError("Traceback ...\nERROR: [site] v1: KeyError 'title'\n"), true,
       "The site scripts failed: [site] v1: KeyError 'title'"},
      {429, "http://127.0.0.1:9/results", true, "The site refused: too many requests (HTTP 429)."},
      {200, answers::hits(1, 0, "http://127.0.0.1:9/next"), false, ""}};
  for (const auto& c : cases) {
    fakeengine::answerSearch(search(), c.http, c.text);
    EXPECT_EQ(named("result_bg_wd")->isVisible(), c.noResult) << c.text.constData();
    // The picture and the list take each other's place, so exactly one of them is visible.
    EXPECT_EQ(results.list()->isVisible(), !c.noResult);
    EXPECT_FALSE(named("result_retry_btn")->isVisible());
    // This matters most for the last case: its answer has a next link but no hits, and still gets
    // no footer.
    EXPECT_EQ(results.footer(), nullptr);
    auto* reason = results.findChild<QLabel*>(QStringLiteral("result_reason_lab"));
    ASSERT_NE(reason, nullptr);
    EXPECT_EQ(reason->isVisible(), *c.reason != 0) << c.text.constData();
    if (*c.reason) {
      EXPECT_EQ(reason->text(), QString::fromUtf8(c.reason)) << c.text.constData();
    }
  }
  // A login the user walked away from says so beside Retry.
  fakeengine::answerSearch(search(), 200,
                           answers::json({{"code", answers::code("10003", "http://127.0.0.1:9/signin",
                                                                 "http://127.0.0.1:9/results")}}));
  // Sent by hand in place of a login window being closed. The search above was answered with 10003
  // and is still waiting for that login.
  emit VLoginNotice::instance()->sLoginAbandoned();
  EXPECT_EQ(results.findChild<QLabel*>(QStringLiteral("result_reason_lab"))->text(),
            QStringLiteral("This site needs a login."));
}

TEST_F(ResultsList, LoginRequestWaitsThenRetryWhenTheLoginWindowIsClosed) {
  QSignalSpy toLogin(CookiesManage::instance(), &CookiesManage::toWebLogin);
  // Code 10003 does not end the search. It asks for a web login and keeps the loading view and the
  // search id until the login is done or given up.
  const int id = search();
  fakeengine::answerSearch(id, 200,
                           answers::json({{"code", answers::code("10003", "http://127.0.0.1:9/signin",
                                                                 "http://127.0.0.1:9/results")}}));
  ASSERT_EQ(toLogin.count(), 1);
  EXPECT_EQ(toLogin.at(0).at(0).toString(), QStringLiteral("http://127.0.0.1:9/signin"));
  EXPECT_TRUE(named("result_loading_bg_wd")->isVisible());
  EXPECT_NE(results.currentSearchId(), -1);

  emit VLoginNotice::instance()->sLoginAbandoned();
  EXPECT_TRUE(named("result_retry_btn")->isVisible());
  // An id of -1 means that no search is running, so giving up the login has ended this one.
  EXPECT_EQ(results.currentSearchId(), -1);
  QTest::mouseClick(named("result_retry_btn"), Qt::LeftButton);
  EXPECT_EQ(fakeengine::lastOf(QStringLiteral("search")).text, QStringLiteral("http://127.0.0.1:9/results"));
  // The first search had the same text as the retry, so the loading view is what shows that a new
  // one has started.
  EXPECT_TRUE(named("result_loading_bg_wd")->isVisible());
}

TEST_F(ResultsList, SecondLoginCodeEndsInRetryOnTheListAndOnTheFooter) {
  // Unlike 10003, code 100031 does not wait for a login but leads straight to Retry.
  const QByteArray secondLogin =
      answers::json({{"code", answers::code("100031", "http://127.0.0.1:9/signin", "http://127.0.0.1:9/x")}});
  fakeengine::answerSearch(search(), 200, secondLogin);
  EXPECT_TRUE(named("result_retry_btn")->isVisible());

  fakeengine::answerSearch(search(), 200, answers::hits(1, 2, QStringLiteral("http://127.0.0.1:9/results?page=2")));
  QTest::mouseClick(named("next_retry_btn"), Qt::LeftButton);
  // The last search call is now the footer's next page, so the failure reaches the footer and not
  // the whole list.
  fakeengine::answerSearch(fakeengine::lastOf(QStringLiteral("search")).id, 200, secondLogin);
  EXPECT_TRUE(named("next_retry_btn")->isVisible());
  EXPECT_FALSE(named("next_loading_wd")->isVisible());
}

TEST_F(ResultsList, AnAnswerThatArrivesBeforeTheSearchCallReturnsIsShown) {
  // Has to be set before search(), since the answer is delivered while startSearch() is still
  // running.
  fakeengine::answerNextSearchDuringTheCall(answers::hits(1, 2, QString()));
  search();
  // The wait runs the event loop, so the rows may also appear shortly after the call has returned.
  EXPECT_TRUE(QTest::qWaitFor([&] { return rowKinds() == QStringList{"Hit 1", "Hit 2"}; }, 5000));
}
