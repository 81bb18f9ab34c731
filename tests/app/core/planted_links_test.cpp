// Links planted in the data folder at the names of the files the program
// replaces, its thumbnails, records, marks and settings (someone who can
// write there, a synced or shared folder): every such write replaces the
// link with the program's own file, and what the link leads to (a file of
// the user's) is never written, emptied or deleted. The library and the
// browser's cookie file are databases opened where a link leads, not
// replaced files: their tests are with the download model and the cookies.
#include <gtest/gtest.h>

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QPainter>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <functional>
#include <sys/stat.h>

#include "app_test_kit.h"
#include "core/completion_record.h"
#include "core/library_item.h"
#include "core/storage_path.h"
#include "core/vimage_tool.h"
#include "core/vrelay_util.h"
#include "support/http_server.h"
#include "ui/browser/web_bridge.h"
#include "ui/dialogs/vdialogs.h"
#include "ui/library/library_thumbnails.h"

namespace {

constexpr int kDeadlineMs = 60000;

QByteArray bytesOf(const QString& path) {
  QFile file(path);
  return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

bool isLink(const QString& path) {
  struct stat st {};
  return ::lstat(QFile::encodeName(path).constData(), &st) == 0 && S_ISLNK(st.st_mode);
}

bool isPlainFile(const QString& path) {
  struct stat st {};
  return ::lstat(QFile::encodeName(path).constData(), &st) == 0 && S_ISREG(st.st_mode);
}

QByteArray jpeg(Qt::GlobalColor colour) {
  QImage image(320, 180, QImage::Format_RGB32);
  image.fill(colour);
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, "JPG");
  return bytes;
}

void writeFile(const QString& path, const QByteArray& bytes) {
  QFile file(path);
  ASSERT_TRUE(file.open(QIODevice::WriteOnly)) << path.toStdString();
  ASSERT_EQ(file.write(bytes), bytes.size());
}

// The downloading folder's temporary name of a row, as the model makes it.
QString temporaryName() { return StoragePath::downloadingDir() + "{0a1b2c3d-4e5f-6789-abcd-ef0123456789}.mp4"; }

struct Planted {
  const char* name;
  // The program's own name where the link is planted.
  std::function<QString()> at;
  // The program's real path that writes at that name.
  std::function<void(testkit::HttpServer& server)> write;
  // What the program's file holds.
  std::function<bool(const QString& path)> holdsOurs;
};

void PrintTo(const Planted& c, std::ostream* os) { *os << c.name; }

const QString kSource = QStringLiteral("http://site.test/watch?v=planted");

const Planted kPlanted[] = {
    {"thumbnail",
     [] { return StoragePath::thumbnailFile(kSource); },
     [](testkit::HttpServer& server) {
       // The Downloaded page's thumbnails: the row's picture is fetched
       // by the engine and made the row's thumbnail.
       server.serve("/thumb.jpg", jpeg(Qt::blue).toStdString(), "image/jpeg");
       LibraryItem item;
       item.sourceUrl = kSource;
       item.thumbnail = QString::fromStdString(server.url("/thumb.jpg"));
       item.duration = QStringLiteral("03:25");
       LibraryThumbnails thumbnails;
       QSignalSpy ready(&thumbnails, &LibraryThumbnails::sReady);
       thumbnails.pictureFor(item);
       ASSERT_TRUE(QTest::qWaitFor([&] { return ready.count() == 1; }, kDeadlineMs));
       VImageTool::instance()->stop();
       VImageTool::instance()->wait();
     },
     [](const QString& path) { return VImageTool::isPngFile(path) && QImage(path).size() == QSize(208, 117); }},
    {"thumbnail composed",
     [] { return StoragePath::thumbnailFile(kSource); },
     [](testkit::HttpServer&) { EXPECT_TRUE(VImageTool::composeThumbnail(StoragePath::thumbnailFile(kSource), 208, 117, "01:00", 10)); },
     [](const QString& path) { return VImageTool::isPngFile(path); }},
    {"completion record",
     [] { return CompletionRecord::pathFor(temporaryName()); },
     [](testkit::HttpServer&) {
       EXPECT_TRUE((CompletionRecord{QStringLiteral("/music/song.mp3"), 1234, MEDIA_MUSIC, QStringLiteral("00:10")}
                        .save(temporaryName())));
     },
     [](const QString& path) { return bytesOf(path).contains("/music/song.mp3"); }},
    {"finished mark",
     [] { return temporaryName() + ".done"; },
     [](testkit::HttpServer&) {
       writeFile(temporaryName(), QByteArray(4321, 'm'));
       LibraryItem::markFileFinished(temporaryName());
     },
     [](const QString& path) { return bytesOf(path) == "4321"; }},
    {"remembered folders",
     [] { return StoragePath::dataRoot() + "settings.ini"; },
     [](testkit::HttpServer&) {
       const QString chosen = QDir::homePath();
       VDialogs::rememberFolder(2, chosen);
       EXPECT_EQ(VDialogs::startFolder(2), QDir::cleanPath(chosen) + '/');
     },
     [](const QString& path) { return bytesOf(path).contains("saveFolders"); }},
    {"site storage mark",
     [] { return StoragePath::dataRoot() + "clear-site-storage"; },
     [](testkit::HttpServer&) { EXPECT_TRUE(WebBridge::scheduleSiteStorageClearing()); },
     [](const QString& path) { return bytesOf(path).isEmpty(); }},
};

class PlantedLinks : public ::testing::TestWithParam<Planted> {};

TEST_P(PlantedLinks, TheProgramWritesItsOwnFileAndNeverThroughTheLink) {
  const Planted& c = GetParam();
  if (qEnvironmentVariableIsEmpty("FETCHORA_ENGINE")) qputenv("FETCHORA_ENGINE", FETCHORA_TEST_ENGINE);
  ASSERT_TRUE(VrelayUtil::instance()->isLoaded()) << VrelayUtil::instance()->loadProblem().toStdString();
  QTemporaryDir user;
  ASSERT_TRUE(user.isValid());
  // The user's own file, which the link leads to: a photo.
  const QString target = user.filePath("photo.jpg");
  writeFile(target, jpeg(Qt::red));
  const QByteArray before = bytesOf(target);
  ASSERT_FALSE(before.isEmpty());

  const QString name = c.at();
  ASSERT_FALSE(name.isEmpty());
  ASSERT_TRUE(QFile::link(target, name)) << name.toStdString();

  testkit::HttpServer server;
  c.write(server);

  // Compared, not printed: the user's file may be large and binary.
  EXPECT_TRUE(bytesOf(target) == before) << "the user's file was written through the link";
  EXPECT_TRUE(isPlainFile(target));
  EXPECT_TRUE(isPlainFile(name)) << "the link is still at the name";
  EXPECT_TRUE(c.holdsOurs(name));
  VrelayUtil::instance()->terminationAll();
}

INSTANTIATE_TEST_SUITE_P(Names, PlantedLinks, ::testing::ValuesIn(kPlanted),
                         [](const ::testing::TestParamInfo<Planted>& info) {
                           std::string name = info.param.name;
                           for (char& ch : name)
                             if (ch == ' ') ch = '_';
                           return name;
                         });

// The browser's site storage is cleared at the start after a clear: a
// link planted at one of its folders' names is taken away, and the folder
// it leads to keeps what it holds.
TEST(PlantedLinkFolders, ClearingSiteStorageNeverEmptiesAFolderALinkLeadsTo) {
  QTemporaryDir user;
  ASSERT_TRUE(user.isValid());
  writeFile(user.filePath("letter.txt"), "dear");
  const QString profile = WebBridge::siteStorageFolder();
  ASSERT_TRUE(QDir().mkpath(profile));
  ASSERT_TRUE(QFile::link(user.path(), profile + "/IndexedDB"));
  ASSERT_TRUE(QDir().mkpath(profile + "/Local Storage"));
  writeFile(profile + "/Local Storage/000003.log", "site");
  ASSERT_TRUE(WebBridge::scheduleSiteStorageClearing());

  EXPECT_TRUE(WebBridge::clearPendingSiteStorage());

  EXPECT_EQ(bytesOf(user.filePath("letter.txt")), QByteArray("dear"));
  EXPECT_FALSE(isLink(profile + "/IndexedDB"));
  EXPECT_FALSE(QFileInfo::exists(profile + "/Local Storage"));
}

}  // namespace
