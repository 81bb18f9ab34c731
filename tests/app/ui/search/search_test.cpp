// The search page: search links, the suggestion drop-down and starting a search.
#include <gtest/gtest.h>

#include <QApplication>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>

#include "app_test_kit.h"
#include "core/app_config.h"
#include "fake_engine.h"
#include "ui/search/vhotwords_wd.h"
#include "ui/search/vsearch_item_wd.h"
#include "ui/search/vsearch_result_container_wd.h"
#include "ui/search/vsearch_wd.h"
#include "ui/widgets/vlabel.h"

namespace {

// Tests the search page with typed keys, clicks and focus changes, again with a fake engine that
// records requests. A click in the box asks for the history, typing asks for suggestions, and
// Return or a hot word starts a search. A test answers a request by its recorded id and then reads
// the drop-down or the recorded calls. The page sits in a plain outer window, so that focus can
// also move to a widget outside it. The tests without the fixture check how queries are built and
// how hot words are laid out.
struct SearchPage : ::testing::Test {
  SearchPage() {
    // Calls recorded by earlier tests would otherwise be found by lastOf() and callsOf().
    fakeengine::clearCalls();
    window.resize(858, 573);
    page = new VSearchWd(&window);
    page->resize(858, 573);
    window.show();
    // Qt gives keyboard focus only to widgets in the active window, and the drop-down depends on
    // focus.
    QApplication::setActiveWindow(&window);
    edit = page->findChild<QLineEdit*>(QStringLiteral("search_edit"));
    dropDown = page->findChild<QListWidget*>(QStringLiteral("search_associate"));
  }
  // Lists the drop-down's rows, with "h:" before a history entry and "s:" before the others. It
  // expects a VSearchItemWd in every row, as the cast is used without a check.
  QStringList rows() const {
    QStringList texts;
    for (int i = 0; i < dropDown->count(); ++i) {
      auto* row = qobject_cast<VSearchItemWd*>(dropDown->itemWidget(dropDown->item(i)));
      texts << (row->isHistory() ? QStringLiteral("h:") : QStringLiteral("s:")) + row->text();
    }
    return texts;
  }
  // Builds the JSON text of an answer with n strings numbered from 1: array(2, "old") gives
  // ["old1","old2"]. The prefix is not escaped, so it must not contain quotes or backslashes.
  static QByteArray array(int n, const char* prefix) {
    QStringList items;
    for (int i = 1; i <= n; ++i) items << QStringLiteral("\"%1%2\"").arg(QString::fromLatin1(prefix)).arg(i);
    return "[" + items.join(',').toUtf8() + "]";
  }

  // Parent of the page, which it deletes on its own destruction; the pointers below do not own
  // what they point to.
  QWidget window;
  VSearchWd* page = nullptr;
  QLineEdit* edit = nullptr;
  QListWidget* dropDown = nullptr;
};

}  // namespace

TEST(SearchLinks, KeywordsArePercentEncodedIntoTheTemplateLinksStayAsTheyAre) {
  const QString base = AppConfig::instance()->searchInfo.search_url;
  // The configured address must have a place for the keywords, or the expected values below could
  // not be built.
  ASSERT_TRUE(base.contains(QStringLiteral("%1")));
  const struct {
    const char* text;
    const char* filled;  // null: the text is a link and goes unchanged
  } cases[] = {{"lofi  mix", "lofi%20%20mix"},
               {"rock&roll#1", "rock%26roll%231"},
               {"100%1 sure", "100%251%20sure"},
               {"caf\xc3\xa9", "caf%C3%A9"},
               {"a+b=c?", "a%2Bb%3Dc%3F"},
               {"https://video.example/watch?v=1&t=2", nullptr},
               {"http://127.0.0.1:8080/page", nullptr}};
  for (const auto& c : cases) {
    // The texts are UTF-8, so the accented letter is two bytes and becomes %C3%A9. The encoded
    // forms are plain ASCII.
    const QString text = QString::fromUtf8(c.text);
    // A single arg() call does not look for markers in the text it inserts. So "100%1 sure",
    // encoded as 100%251%20sure, goes in whole, with its own percent sign written as %25.
    const QString expected = c.filled ? base.arg(QString::fromLatin1(c.filled)) : text;
    EXPECT_EQ(VSearchWd::searchQuery(text), expected) << c.text;
  }
}

TEST_F(SearchPage, AFreshProfileOpensNoEmptyDropDown) {
  QTest::mouseClick(edit, Qt::LeftButton);
  EXPECT_FALSE(dropDown->isVisible());
  // An empty history opens nothing, neither now nor at the next click.
  fakeengine::answerAssociateHistory(fakeengine::lastOf(QStringLiteral("associateHistory")).id, "[]");
  EXPECT_FALSE(dropDown->isVisible());
  QTest::mouseClick(edit, Qt::LeftButton);
  EXPECT_FALSE(dropDown->isVisible());
}

TEST_F(SearchPage, HistoryShowsFourEntriesThenTheHotWords) {
  QTest::mouseClick(edit, Qt::LeftButton);
  const FakeCall history = fakeengine::lastOf(QStringLiteral("associateHistory"));
  ASSERT_NE(history.id, 0);
  // Six entries are offered and only the first four are kept, in the order of the answer.
  fakeengine::answerAssociateHistory(history.id, array(6, "old"));
  EXPECT_TRUE(dropDown->isVisible());
  QStringList expected{QStringLiteral("h:old1"), QStringLiteral("h:old2"), QStringLiteral("h:old3"),
                       QStringLiteral("h:old4")};
  // The hot words come from the configuration, so the test does not depend on which ones are set.
  for (const QString& word : AppConfig::instance()->hotwords) expected << QStringLiteral("s:") + word;
  EXPECT_EQ(rows(), expected);

  // An empty history changes nothing.
  QTest::mouseClick(edit, Qt::LeftButton);
  // The second click made a new request, so the answer needs the new id.
  fakeengine::answerAssociateHistory(fakeengine::lastOf(QStringLiteral("associateHistory")).id, "[]");
  EXPECT_EQ(rows(), expected);
}

TEST_F(SearchPage, OnlyTheLatestSuggestionAnswerIsShown) {
  edit->setFocus();
  // The keys arrive one by one, and each change of the text asks again: "a", "ab" and "abc" make
  // three requests.
  QTest::keyClicks(edit, QStringLiteral("abc"));
  const QList<FakeCall> asked = fakeengine::callsOf(QStringLiteral("associate"));
  ASSERT_EQ(asked.size(), 3);
  EXPECT_EQ(asked.at(2).text, QStringLiteral("abc"));
  // The answer for "a" comes after "abc" was asked for and must not fill the list.
  fakeengine::answerAssociate(asked.at(0).id, array(2, "stale"));
  EXPECT_EQ(dropDown->count(), 0);
  fakeengine::answerAssociate(asked.at(2).id, array(10, "abc"));
  EXPECT_EQ(rows().size(), 10);
  EXPECT_EQ(rows().first(), QStringLiteral("s:abc1"));
  // The id is still the current one, so it is the unreadable text that is dropped, and the ten
  // rows stay.
  fakeengine::answerAssociate(asked.at(2).id, "not json");
  EXPECT_EQ(rows().size(), 10);
}

TEST_F(SearchPage, DropDownClosesWhenFocusLeavesTheBoxButNotForItsOwnRows) {
  QTest::mouseClick(edit, Qt::LeftButton);
  fakeengine::answerAssociateHistory(fakeengine::lastOf(QStringLiteral("associateHistory")).id, array(2, "old"));
  ASSERT_TRUE(dropDown->isVisible());
  auto* row = qobject_cast<VSearchItemWd*>(dropDown->itemWidget(dropDown->item(0)));
  // Focus leaves the box here too, but for a button inside a row. Closing now would take the row
  // away before it could be used.
  row->findChild<QPushButton*>(QStringLiteral("search_txtbtn"))->setFocus();
  EXPECT_TRUE(dropDown->isVisible());
  edit->setFocus();
  page->findChild<QWidget*>(QStringLiteral("search_result_wd"))->setFocus();
  auto* other = new QPushButton(&window);
  // A child added to a window already on screen starts hidden and could not take the focus without
  // this.
  other->show();
  other->setFocus();
  EXPECT_FALSE(dropDown->isVisible());
}

TEST_F(SearchPage, ReturnSearchesTheTrimmedTextAndStoresItInTheHistory) {
  edit->setText(QStringLiteral("  piano  lessons "));
  QTest::keyClick(edit, Qt::Key_Return);
  // Only the outer blanks are cut; the two between the words stay, in the history as in the
  // search.
  EXPECT_EQ(fakeengine::lastOf(QStringLiteral("saveAssociateHistory")).text, QStringLiteral("piano  lessons"));
  EXPECT_EQ(fakeengine::lastOf(QStringLiteral("search")).text, VSearchWd::searchQuery(QStringLiteral("piano  lessons")));
  EXPECT_EQ(edit->text(), QStringLiteral("  piano  lessons "));  // Return keeps what was typed
  EXPECT_FALSE(page->findChild<VHotwordsWd*>()->isVisible());

  // Blanks only: the hot words come back, nothing is searched.
  fakeengine::clearCalls();
  // With the calls cleared above, an empty list of searches speaks for this Return alone.
  edit->setText(QStringLiteral("   "));
  QTest::keyClick(edit, Qt::Key_Return);
  EXPECT_TRUE(fakeengine::callsOf(QStringLiteral("search")).isEmpty());
  EXPECT_TRUE(page->findChild<VHotwordsWd*>()->isVisible());
  EXPECT_FALSE(page->findChild<VSearchResultContainerWd*>()->isVisible());
}

TEST_F(SearchPage, HotWordChipSearchesAndFillsTheBox) {
  auto* hotwords = page->findChild<VHotwordsWd*>();
  // Calling first() on an empty list is invalid, so the test stops here if there are no chips.
  ASSERT_FALSE(hotwords->keywordChips().isEmpty());
  VLabel* chip = hotwords->keywordChips().first();
  QTest::mouseClick(chip, Qt::LeftButton);
  EXPECT_EQ(edit->text(), chip->text());
  EXPECT_EQ(fakeengine::lastOf(QStringLiteral("search")).text, VSearchWd::searchQuery(chip->text()));
}

TEST(HotWords, LinksTakeALineEachAndChipsStartAtTheCentredLeft) {
  const struct {
    int width;
    int left;
  } cases[] = {{858, 96}, {1000, 100}};
  // The panel is never shown, so the chips must already have their places after resize() and
  // setHotwords().
  for (const auto& c : cases) {
    VHotwordsWd panel;
    panel.resize(c.width, 300);
    panel.setHotwords({QStringLiteral("one"), QStringLiteral("https://a.example/x"), QStringLiteral("HTTPS://b.example"),
                       QStringLiteral("two")});
    ASSERT_EQ(panel.linkChips().size(), 1);
    ASSERT_EQ(panel.keywordChips().size(), 3);  // the prefix test is case-sensitive
    EXPECT_EQ(panel.keywordChips().first()->pos(), QPoint(c.left, 28)) << c.width;
    EXPECT_EQ(panel.linkChips().first()->x(), c.left);
    // The link was second of the four words, yet it stands below the last keyword: links are
    // placed after all keywords.
    EXPECT_GT(panel.linkChips().first()->y(), panel.keywordChips().last()->y());
  }
}

TEST(HotWords, MoreThanTheWindowHoldsScrollIntoView) {
  // A reference to the shared configuration, so the forty extra words reach the page built below.
  QStringList& words = AppConfig::instance()->hotwords;
  const QStringList configured = words;
  for (int i = 1; i <= 40; ++i) words.append(QStringLiteral("hot word %1").arg(i));
  VSearchWd page;
  // Put back right after the page is built, as the page has taken its words by then. Doing it
  // before the first ASSERT keeps the list right for other tests even if this one stops early.
  words = configured;
  // The search page of the window at its minimum size.
  page.resize(842, 508);
  page.show();
  // Sizes and scroll range are final only after the window has been laid out.
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&page));
  auto* panel = page.findChild<VHotwordsWd*>();
  auto* area = page.findChild<QScrollArea*>(QStringLiteral("search_hotword_area"));
  ASSERT_TRUE(panel && area);
  const VLabel* last = panel->keywordChips().last();
  // Each chip lies inside the panel, and the scroll bar reaches the panel's end.
  EXPECT_LE(last->geometry().bottom(), panel->height());
  // The range is the part of the panel that does not fit: a panel of 900 pixels in a viewport of
  // 400 would give 500.
  EXPECT_EQ(area->verticalScrollBar()->maximum(), panel->height() - area->viewport()->height());
  EXPECT_GT(area->verticalScrollBar()->maximum(), 0);
  EXPECT_LE(area->geometry().bottom(), page.height());
}
