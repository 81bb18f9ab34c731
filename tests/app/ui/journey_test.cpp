// The whole way with the real engine and the journey's site scripts on the
// loopback server: paste a page link, see its qualities, choose one, and the
// download becomes a file at the chosen name.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include "core/data_manage.h"
#include "core/storage_path.h"
#include "core/vrelay_util.h"
#include "support/http_server.h"
#include "support/media_fixtures.h"
#include "support/temp_dir.h"
#include "ui/main_window.h"
#include "ui/vdialogs.h"
#include "ui/vquality_item_wd.h"

namespace {

const int kDeadlineMs = 90000;

// The scripts as the engine's updater leaves them in its work folder.
void installScripts() {
  const QString target = StoragePath::scriptsDir() + QStringLiteral(".kavel/youtubedl3/");
  ASSERT_TRUE(QDir().mkpath(target));
  const QString source = QStringLiteral(FETCHORA_JOURNEY_SCRIPTS) + QStringLiteral("/quorvex.py");
  QFile::remove(target + QStringLiteral("quorvex.py"));
  ASSERT_TRUE(QFile::copy(source, target + QStringLiteral("quorvex.py")));
}

}  // namespace

TEST(Journey, PastedLinkShowsItsQualitiesAndTheChosenOneIsDownloaded) {
  installScripts();
  testkit::HttpServer server;
  const std::string clip = testkit::mediaFixture(testkit::MediaFixture::H264Mp4);
  server.serve("/clip.mp4", testkit::readFile(clip));
  server.serve("/watch", "<html><body>a video page</body></html>");

  MainWindow window;
  ASSERT_TRUE(VrelayUtil::instance()->isLoaded()) << VrelayUtil::instance()->loadProblem().toStdString();
  window.show();
  QTemporaryDir saveDir;
  const QString chosen = saveDir.filePath(QStringLiteral("journey.mp4"));
  QString suggested;
  VDialogs::setSaveHook([&](QWidget*, const QString&, const QString& file, const QString&) {
    suggested = QFileInfo(file).fileName();
    return chosen;
  });

  auto* edit = window.findChild<QLineEdit*>(QStringLiteral("search_edit"));
  edit->setText(QString::fromStdString(server.url("/watch")));
  QTest::keyClick(edit, Qt::Key_Return);

  VQualityItemWd* row = nullptr;
  ASSERT_TRUE(QTest::qWaitFor(
      [&] {
        for (VQualityItemWd* candidate : window.findChildren<VQualityItemWd*>())
          if (candidate->isVisible() && candidate->qualityText() == QStringLiteral("120p")) row = candidate;
        return row != nullptr;
      },
      kDeadlineMs));

  QSignalSpy inserted(DataManage::instance().data(), &DataManage::sInsertLibraryItem);
  QSignalSpy archived(DataManage::instance().data(), &DataManage::sArchivesLibraryItem);
  QTest::mouseClick(row->findChild<QPushButton*>(QStringLiteral("quality_download_btn")), Qt::LeftButton);
  EXPECT_EQ(suggested, QStringLiteral("Journey clip.mp4"));
  ASSERT_EQ(inserted.count(), 1);  // a row starts downloading
  ASSERT_TRUE(QTest::qWaitFor([&] { return archived.count() == 1; }, kDeadlineMs));
  EXPECT_EQ(QFileInfo(chosen).size(), QFileInfo(QString::fromStdString(clip)).size());
  VDialogs::setSaveHook(nullptr);
}
