// The whole way with the real engine and the application's test site scripts
// on the loopback server: paste a page link, see its qualities, choose one,
// and the download becomes a file at the chosen name; the finished row is in
// the library, where it plays, reveals its folder and goes to the trash.
#include <gtest/gtest.h>

#include <QAction>
#include <QComboBox>
#include <QDesktopServices>
#include <QDir>
#include <QListWidget>
#include <QMessageBox>
#include <QStandardPaths>
#include <QUrl>
#include <functional>
#include <filesystem>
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
#include "library_rows.h"
#include "open_catcher.h"
#include "support/audio_pages.h"
#include "support/http_server.h"
#include "support/media_fixtures.h"
#include "support/temp_dir.h"
#include "ui/dialogs/vdialogs.h"
#include "ui/dialogs/vmenu.h"
#include "ui/library/vdownloaded_wd.h"
#include "ui/parse/vquality_item_wd.h"
#include "ui/shell/main_window.h"

namespace {

const int kDeadlineMs = 90000;

// The scripts as the engine's updater leaves them in its work folder; the
// update source is an empty folder, so the updater keeps them.
void installScripts(const QTemporaryDir& emptySource) {
  qputenv("FETCHORA_UPDATE_BASE_URL", QUrl::fromLocalFile(emptySource.path() + '/').toEncoded());
  const std::filesystem::path target = (StoragePath::scriptsDir() + QStringLiteral(".kavel/youtubedl3/")).toStdString();
  std::filesystem::create_directories(target);
  std::filesystem::copy(FETCHORA_TEST_SCRIPTS, target,
                        std::filesystem::copy_options::recursive | std::filesystem::copy_options::overwrite_existing);
}

QAction* menuAction(VMenu* menu, int id) {
  for (QAction* action : menu->actions())
    if (action->data().toInt() == id) return action;
  return nullptr;
}

// Answers every save dialog with one file in a folder of its own and keeps
// the name the dialog offered.
struct SaveAs {
  explicit SaveAs(const QString& name) : chosen(folder.filePath(name)) {
    VDialogs::setSaveHook([this](QWidget*, const QString&, const QString& file, const QString&) {
      suggested = QFileInfo(file).fileName();
      return chosen;
    });
  }
  ~SaveAs() { VDialogs::setSaveHook(nullptr); }

  QTemporaryDir folder;
  const QString chosen;
  QString suggested;
};

// The file is an MP3 of sound alone at the bit rate.
void expectMp3(const QString& path, int bitRate) {
  const testkit::MediaProbe probe = testkit::probeMedia(path.toStdString());
  EXPECT_EQ(probe.format, "mp3");
  ASSERT_NE(probe.first("audio"), nullptr);
  EXPECT_EQ(probe.first("audio")->codec, "mp3");
  EXPECT_EQ(probe.first("audio")->bitRate, bitRate);
  EXPECT_EQ(probe.count("video"), 0);
}

}  // namespace

// A quality row of the main window that is visible and matches, or null.
VQualityItemWd* visibleRow(const MainWindow& window, const std::function<bool(VQualityItemWd*)>& match) {
  for (VQualityItemWd* candidate : window.findChildren<VQualityItemWd*>())
    if (candidate->isVisible() && match(candidate)) return candidate;
  return nullptr;
}

// Pastes a link into the search box and waits for the quality row whose icon
// names the kind of media; null when none shows within the deadline.
VQualityItemWd* pasteAndWaitForRow(MainWindow& window, const std::string& link, const QString& icon) {
  auto* edit = window.findChild<QLineEdit*>(QStringLiteral("search_edit"));
  edit->setText(QString::fromStdString(link));
  QTest::keyClick(edit, Qt::Key_Return);
  VQualityItemWd* row = nullptr;
  const bool shown = QTest::qWaitFor(
      [&] {
        row = visibleRow(window, [&](VQualityItemWd* r) { return r->iconPath().endsWith(icon); });
        return row != nullptr;
      },
      kDeadlineMs);
  return shown ? row : nullptr;
}

TEST(Journey, PastedLinkShowsItsQualitiesAndTheChosenOneIsDownloaded) {
  QTemporaryDir emptySource;
  installScripts(emptySource);
  testkit::HttpServer server;
  server.serve("/media/v.mp4", testkit::readFile(testkit::mediaFixture(testkit::MediaFixture::H264Mp4)));
  server.serve("/media/a.m4a", testkit::readFile(testkit::mediaFixture(testkit::MediaFixture::AacM4a5)));
  server.serve("/watch/clip", "<html><body>a video page</body></html>");

  MainWindow window;
  ASSERT_TRUE(VrelayUtil::instance()->isLoaded()) << VrelayUtil::instance()->loadProblem().toStdString();
  window.show();
  SaveAs save(QStringLiteral("journey.mp4"));
  const QString& chosen = save.chosen;

  auto* edit = window.findChild<QLineEdit*>(QStringLiteral("search_edit"));
  edit->setText(QString::fromStdString(server.url("/watch/clip")));
  QTest::keyClick(edit, Qt::Key_Return);

  VQualityItemWd* row = nullptr;
  ASSERT_TRUE(QTest::qWaitFor(
      [&] {
        row = visibleRow(window, [](VQualityItemWd* r) { return r->qualityText() == QStringLiteral("720p"); });
        return row != nullptr;
      },
      kDeadlineMs));

  QSignalSpy inserted(DataManage::instance().data(), &DataManage::sInsertLibraryItem);
  QSignalSpy archived(DataManage::instance().data(), &DataManage::sArchivesLibraryItem);
  QTest::mouseClick(row->findChild<QPushButton*>(QStringLiteral("quality_download_btn")), Qt::LeftButton);
  EXPECT_EQ(save.suggested, QStringLiteral("Clip.mp4"));
  ASSERT_EQ(inserted.count(), 1);  // a row starts downloading
  ASSERT_TRUE(QTest::qWaitFor([&] { return archived.count() == 1; }, kDeadlineMs));
  // The video and its separate audio stream, joined into the chosen file.
  const testkit::MediaProbe probe = testkit::probeMedia(chosen.toStdString());
  EXPECT_EQ(probe.count("video"), 1);
  EXPECT_EQ(probe.count("audio"), 1);
  VDialogs::setSaveHook(nullptr);

  // The finished row is on top of the library page.
  auto* library = window.findChild<VDownloadedWd*>();
  ASSERT_NE(library, nullptr);
  ASSERT_TRUE(QTest::qWaitFor([&] { return library->list()->count() >= 1; }, kDeadlineMs));
  const LibraryItemPtr done = library->itemAt(0);
  ASSERT_NE(done, nullptr);
  const LibraryItemPtr item = archived.at(0).at(0).value<LibraryItemPtr>();
  EXPECT_EQ(done->fileId, item->fileId);

  // Play and reveal open the file and its folder (no file manager on the bus).
  qputenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent");
  OpenCatcher opens;
  apptest::doubleClickRow(*library, 0);
  ASSERT_EQ(opens.opened.size(), 1);
  EXPECT_EQ(opens.opened.last(), QUrl::fromLocalFile(chosen));
  apptest::rightClickRow(*library, 0);
  ASSERT_NE(library->menu(), nullptr);
  QAction* reveal = menuAction(library->menu(), VDownloadedWd::ActOpenFolder);
  ASSERT_NE(reveal, nullptr);
  reveal->trigger();
  ASSERT_TRUE(QTest::qWaitFor([&] { return opens.opened.size() == 2; }, 5000));
  EXPECT_EQ(opens.opened.last(), QUrl::fromLocalFile(save.folder.path()));

  // Delete, confirmed, moves the file to the trash of the test's data folder.
  VDialogs::setModalHook([](QDialog*) { return int(QMessageBox::Yes); });
  QAction* remove = menuAction(library->menu(), VDownloadedWd::ActDelete);
  ASSERT_NE(remove, nullptr);
  remove->trigger();
  VDialogs::setModalHook(nullptr);
  EXPECT_FALSE(QFile::exists(chosen));
  EXPECT_TRUE(QFile::exists(QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) +
                            QStringLiteral("/Trash/files/journey.mp4")));
  EXPECT_EQ(library->list()->count(), 0);
}

// Out of the box: a fresh data folder, the site scripts installed by the
// engine from the update folder beside the program, and a direct media link.
TEST(Journey, OutOfTheBoxADirectMediaLinkIsDownloaded) {
  testkit::HttpServer server;
  const std::string clip = testkit::mediaFixture(testkit::MediaFixture::H264Mp4);
  server.serve("/media/clip.mp4", testkit::readFile(clip), "video/mp4");

  MainWindow window;
  ASSERT_TRUE(VrelayUtil::instance()->isLoaded()) << VrelayUtil::instance()->loadProblem().toStdString();
  window.show();
  QTemporaryDir saveDir;
  const QString chosen = saveDir.filePath(QStringLiteral("direct.mp4"));
  VDialogs::setSaveHook([&](QWidget*, const QString&, const QString&, const QString&) { return chosen; });

  VQualityItemWd* row = pasteAndWaitForRow(window, server.url("/media/clip.mp4"), QStringLiteral("video.png"));
  ASSERT_NE(row, nullptr);
  EXPECT_TRUE(QFileInfo::exists(StoragePath::scriptsDir() + QStringLiteral(".kavel/youtubedl3/quorvex.py")));

  QSignalSpy archived(DataManage::instance().data(), &DataManage::sArchivesLibraryItem);
  QTest::mouseClick(row->findChild<QPushButton*>(QStringLiteral("quality_download_btn")), Qt::LeftButton);
  ASSERT_TRUE(QTest::qWaitFor([&] { return archived.count() == 1; }, kDeadlineMs));
  EXPECT_EQ(QFileInfo(chosen).size(), QFileInfo(QString::fromStdString(clip)).size());
  VDialogs::setSaveHook(nullptr);
}

// Out of the box, a page whose only medium is its <audio>: the result shows
// the music row and no video row, and the chosen bit rate gives the MP3.
TEST(Journey, OutOfTheBoxAnAudioPageGivesItsMusic) {
  testkit::HttpServer server;
  const testkit::AudioPages pages(server);

  MainWindow window;
  ASSERT_TRUE(VrelayUtil::instance()->isLoaded()) << VrelayUtil::instance()->loadProblem().toStdString();
  window.show();
  SaveAs save(QStringLiteral("song.mp3"));

  VQualityItemWd* row = pasteAndWaitForRow(window, server.url(testkit::AudioPages::page), QStringLiteral("music.png"));
  ASSERT_NE(row, nullptr);
  EXPECT_EQ(visibleRow(window, [](VQualityItemWd* r) { return r->iconPath().endsWith(QStringLiteral("video.png")); }),
            nullptr);
  auto* bitRate = row->findChild<QComboBox*>(QStringLiteral("music_combx"));
  ASSERT_NE(bitRate, nullptr);
  bitRate->setCurrentIndex(bitRate->findText(QStringLiteral("320k")));

  QSignalSpy archived(DataManage::instance().data(), &DataManage::sArchivesLibraryItem);
  QTest::mouseClick(row->findChild<QPushButton*>(QStringLiteral("quality_download_btn")), Qt::LeftButton);
  EXPECT_EQ(save.suggested, QStringLiteral("Loopback song.mp3"));
  ASSERT_TRUE(QTest::qWaitFor([&] { return archived.count() == 1; }, kDeadlineMs));
  expectMp3(save.chosen, 320000);
}

// The music row of a page whose site offers its sound as "m4a": the user
// who picks "192k" gets an MP3 at 192 kb/s, not the site's AAC named .mp3.
TEST(Journey, TheMusicRowGivesAnMp3AtTheChosenBitRate) {
  QTemporaryDir emptySource;
  installScripts(emptySource);
  testkit::HttpServer server;
  server.serve("/media/v.mp4", testkit::readFile(testkit::mediaFixture(testkit::MediaFixture::H264Mp4)));
  server.serve("/media/a.m4a", testkit::readFile(testkit::mediaFixture(testkit::MediaFixture::AacM4a5)));
  server.serve("/watch/clip", "<html><body>a video page</body></html>");

  MainWindow window;
  ASSERT_TRUE(VrelayUtil::instance()->isLoaded()) << VrelayUtil::instance()->loadProblem().toStdString();
  window.show();
  QTemporaryDir saveDir;
  const QString chosen = saveDir.filePath(QStringLiteral("song.mp3"));
  VDialogs::setSaveHook([&](QWidget*, const QString&, const QString&, const QString&) { return chosen; });

  VQualityItemWd* row = pasteAndWaitForRow(window, server.url("/watch/clip"), QStringLiteral("music.png"));
  ASSERT_NE(row, nullptr);
  auto* bitRate = row->findChild<QComboBox*>(QStringLiteral("music_combx"));
  ASSERT_NE(bitRate, nullptr);
  bitRate->setCurrentIndex(bitRate->findText(QStringLiteral("192k")));

  QSignalSpy archived(DataManage::instance().data(), &DataManage::sArchivesLibraryItem);
  QTest::mouseClick(row->findChild<QPushButton*>(QStringLiteral("quality_download_btn")), Qt::LeftButton);
  ASSERT_TRUE(QTest::qWaitFor([&] { return archived.count() == 1; }, kDeadlineMs));
  VDialogs::setSaveHook(nullptr);
  expectMp3(chosen, 192000);
}
