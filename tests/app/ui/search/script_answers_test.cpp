// What the search page says about the site scripts' answers, with the real
// engine and the application's test site scripts: an answer too large to
// take, and a first start whose scripts never arrived.
#include <gtest/gtest.h>

#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QTemporaryDir>
#include <QTest>
#include <QUrl>
#include <filesystem>

#include "app_test_kit.h"
#include "core/storage_path.h"
#include "core/vrelay_util.h"
#include "support/http_server.h"
#include "ui/parse/vquality_item_wd.h"
#include "ui/shell/main_window.h"

namespace {

const int kDeadlineMs = 90000;

void search(MainWindow& window, const QString& text) {
  auto* edit = window.findChild<QLineEdit*>(QStringLiteral("search_edit"));
  edit->setText(text);
  QTest::keyClick(edit, Qt::Key_Return);
}

QLabel* reasonLine(MainWindow& window) { return window.findChild<QLabel*>(QStringLiteral("result_reason_lab")); }

bool qualityRowShown(MainWindow& window) {
  for (VQualityItemWd* row : window.findChildren<VQualityItemWd*>())
    if (row->isVisible() && row->qualityText() == QStringLiteral("720p")) return true;
  return false;
}

}  // namespace

TEST(ScriptAnswers, AnAnswerPastTheBoundFailsTheSearchAndALargeOneUnderItIsShown) {
  // The scripts as the updater leaves them; the update source is an empty
  // folder, so the updater keeps them.
  QTemporaryDir emptySource;
  qputenv("FETCHORA_UPDATE_BASE_URL", QUrl::fromLocalFile(emptySource.path() + '/').toEncoded());
  const std::filesystem::path target = (StoragePath::scriptsDir() + QStringLiteral(".kavel/youtubedl3/")).toStdString();
  std::filesystem::create_directories(target);
  std::filesystem::copy(FETCHORA_TEST_SCRIPTS, target, std::filesystem::copy_options::recursive);
  testkit::HttpServer server;

  MainWindow window;
  ASSERT_TRUE(VrelayUtil::instance()->isLoaded()) << VrelayUtil::instance()->loadProblem().toStdString();
  window.show();
  const struct {
    const char* page;
    const char* reason;  // nullptr: the clip's quality row shows
  } cases[] = {
      {"/watch/big9000", "The site scripts' answer was too large to read."},
      {"/watch/big3000", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.page);
    search(window, QString::fromStdString(server.url(c.page)));
    if (c.reason) {
      ASSERT_TRUE(QTest::qWaitFor([&] { return reasonLine(window) && reasonLine(window)->isVisible(); }, kDeadlineMs));
      EXPECT_EQ(reasonLine(window)->text(), QString::fromLatin1(c.reason));
      EXPECT_FALSE(qualityRowShown(window));
    } else {
      EXPECT_TRUE(QTest::qWaitFor([&] { return qualityRowShown(window); }, kDeadlineMs)) << "the clip was not shown";
      EXPECT_FALSE(reasonLine(window)->isVisible());
    }
  }
}

TEST(ScriptAnswers, WithoutScriptsASearchSaysSoAndTheNextOneUpdatesAgain) {
  // A first start whose update source has nothing: no scripts arrive.
  testkit::HttpServer source;
  qputenv("FETCHORA_UPDATE_BASE_URL", QByteArray::fromStdString(source.url("/update/")));
  const auto versionAsks = [&] {
    int asked = 0;
    for (const testkit::RequestRecord& request : source.requests())
      if (request.path == "/update/version.json") ++asked;
    return asked;
  };

  MainWindow window;
  ASSERT_TRUE(VrelayUtil::instance()->isLoaded()) << VrelayUtil::instance()->loadProblem().toStdString();
  window.show();
  ASSERT_TRUE(QTest::qWaitFor([&] { return versionAsks() == 1; }, kDeadlineMs)) << "the start asked for no update";

  // The scripts' start-up job found none: the first search updates again,
  // and so does every search after an answer that says so.
  search(window, QStringLiteral("cats"));
  ASSERT_TRUE(QTest::qWaitFor([&] { return reasonLine(window) && reasonLine(window)->isVisible(); }, kDeadlineMs));
  EXPECT_EQ(reasonLine(window)->text(),
            QStringLiteral("The site scripts are not installed yet. Fetchora will try again with the next search."));
  ASSERT_TRUE(QTest::qWaitFor([&] { return versionAsks() == 2; }, kDeadlineMs)) << "the search did not update";

  search(window, QStringLiteral("dogs"));
  EXPECT_TRUE(QTest::qWaitFor([&] { return versionAsks() == 3; }, kDeadlineMs)) << "the next search did not update";
}
