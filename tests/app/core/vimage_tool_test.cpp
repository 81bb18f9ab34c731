// Thumbnails: a loopback picture fetched through the real engine becomes the
// rounded PNG with its duration badge; the loading animation's frames.
#include <gtest/gtest.h>

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QJsonObject>
#include <QPainter>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <functional>

#include "app_test_kit.h"
#include "core/library_item.h"
#include "core/storage_path.h"
#include "core/vimage_tool.h"
#include "core/vrelay_util.h"
#include "disk_sync_calls.h"
#include "fake_engine.h"
#include "support/http_server.h"
#include "ui/library/library_thumbnails.h"
#include "ui/parse/vparse_result_container.h"

namespace {

// 400 x 300, blue above the middle and green below.
QByteArray twoBandPicture(const char* format) {
  QImage image(400, 300, QImage::Format_RGB32);
  image.fill(Qt::blue);
  QPainter(&image).fillRect(0, 150, 400, 150, Qt::green);
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, format);
  return bytes;
}

TEST(VImageTool, ALoopbackPictureBecomesARoundedThumbnailWithItsBadge) {
  if (qEnvironmentVariableIsEmpty("FETCHORA_ENGINE")) qputenv("FETCHORA_ENGINE", FETCHORA_TEST_ENGINE);
  ASSERT_TRUE(VrelayUtil::instance()->isLoaded());
  testkit::HttpServer server;
  const QByteArray picture = twoBandPicture("JPG");
  server.serve("/thumb.jpg", picture.toStdString(), "image/jpeg");
  QTemporaryDir dir;
  const QString cache = dir.filePath("cache.png");

  VImageTool* tool = VImageTool::instance();
  QSignalSpy ready(tool, &VImageTool::sUpdateImage);
  const int id = tool->addTask(QString::fromStdString(server.url("/thumb.jpg")), cache);
  ASSERT_TRUE(QTest::qWaitFor([&] { return ready.count() == 1; }, 30000));
  EXPECT_EQ(ready[0][0].toInt(), id);
  EXPECT_EQ(ready[0][1].toString(), cache);
  EXPECT_FALSE(VImageTool::isPngFile(cache));  // a JPEG under a .png name

  ASSERT_TRUE(VImageTool::composeThumbnail(cache, 208, 117, "03:25", 8));
  EXPECT_TRUE(VImageTool::isPngFile(cache));
  const QImage thumb(cache);
  ASSERT_EQ(thumb.size(), QSize(208, 117));
  EXPECT_EQ(qAlpha(thumb.pixel(0, 0)), 0);  // rounded corner
  // Scaled to 208 x 156 and drawn at y = -19: the band edge lands on row 59.
  EXPECT_GT(qBlue(thumb.pixel(104, 55)), 200);
  EXPECT_GT(qGreen(thumb.pixel(104, 63)), 200);
  // The badge sits at the bottom right: black box, white text.
  bool black = false, white = false;
  for (int x = 150; x < 205; ++x)
    for (int y = 95; y < 114; ++y) {
      const QRgb p = thumb.pixel(x, y);
      black |= qRed(p) < 30 && qGreen(p) < 30 && qBlue(p) < 30;
      white |= qRed(p) > 200 && qGreen(p) > 200 && qBlue(p) > 200;
    }
  EXPECT_TRUE(black);
  EXPECT_TRUE(white);

  // A cached file is served without a download.
  const auto requests = server.requests().size();
  const int again = tool->addTask(QString::fromStdString(server.url("/thumb.jpg")), cache);
  ASSERT_TRUE(QTest::qWaitFor([&] { return ready.count() == 2; }, 10000));
  EXPECT_EQ(ready[1][0].toInt(), again);
  EXPECT_EQ(server.requests().size(), requests);
  tool->stop();
  tool->wait();
  VrelayUtil::instance()->terminationAll();
}

TEST(VImageTool, AnEndlessOrFalsePictureLeavesNoThumbnail) {
  if (qEnvironmentVariableIsEmpty("FETCHORA_ENGINE")) qputenv("FETCHORA_ENGINE", FETCHORA_TEST_ENGINE);
  ASSERT_TRUE(VrelayUtil::instance()->isLoaded());
  testkit::HttpServer server;
  // A "picture" that never ends (chunked, no length) and an error page
  // that calls itself a PNG.
  server.serveGenerated("/endless.png", std::uint64_t(256) << 20, "image/png");
  testkit::FaultPlan chunked;
  chunked.noContentLength = true;
  server.setFaults("/endless.png", chunked);
  server.serve("/page.png", std::string(500, 'x'), "image/png");
  QTemporaryDir dir;
  VImageTool* tool = VImageTool::instance();
  QSignalSpy ready(tool, &VImageTool::sUpdateImage);

  for (const char* path : {"/endless.png", "/page.png"}) {
    const QString cache = dir.filePath(QString::fromLatin1(path).mid(1));
    tool->addTask(QString::fromStdString(server.url(path)), cache);
    // The transfer ends (cut off for the endless one) and its file is gone.
    const bool ended = QTest::qWaitFor([&] {
      for (const testkit::RequestRecord& r : server.requests())
        if (r.path == path && r.finished != std::chrono::steady_clock::time_point{}) return !QFile::exists(cache);
      return false;
    }, 60000);
    EXPECT_TRUE(ended) << path << " file size " << QFileInfo(cache).size();
  }
  std::uint64_t endlessSent = 0;
  for (const testkit::RequestRecord& r : server.requests())
    if (r.path == "/endless.png") endlessSent += r.bytesSent;
  EXPECT_LT(endlessSent, std::uint64_t(16) << 20) << "the transfer was cut near the cap";
  EXPECT_EQ(server.requests().size(), 2u) << "neither is tried again";
  QCoreApplication::processEvents();
  EXPECT_EQ(ready.count(), 0);
  tool->stop();
  tool->wait();
  VrelayUtil::instance()->terminationAll();
}

// A thumbnail is a cache the window makes as each picture arrives (dozens
// when a page of results or of the library shows): it is replaced whole,
// but the window's thread never waits for the disk to sync it.
TEST(Thumbnails, AreMadeWithoutTheWindowWaitingForTheDisk) {
  if (qEnvironmentVariableIsEmpty("FETCHORA_ENGINE")) qputenv("FETCHORA_ENGINE", FETCHORA_TEST_ENGINE);
  ASSERT_TRUE(VrelayUtil::instance()->isLoaded());
  testkit::HttpServer server;
  server.serve("/thumb.jpg", twoBandPicture("JPG").toStdString(), "image/jpeg");
  const QString picture = QString::fromStdString(server.url("/thumb.jpg"));
  const struct {
    const char* name;
    // Shows the thumbnail of the page `source` as the window does; the
    // thumbnail's path once it is made.
    std::function<QString(const QString& source)> show;
  } cases[] = {
      {"a row of the library pages",
       [&](const QString& source) {
         LibraryItem item;
         item.sourceUrl = source;
         item.thumbnail = picture;
         item.duration = QStringLiteral("03:25");
         LibraryThumbnails thumbnails;
         QSignalSpy ready(&thumbnails, &LibraryThumbnails::sReady);
         thumbnails.pictureFor(item);
         return QTest::qWaitFor([&] { return ready.count() == 1; }, 60000) ? StoragePath::thumbnailFile(source)
                                                                          : QString();
       }},
      {"a parse result",
       [&](const QString& source) {
         VParseResultContainer result(nullptr, nullptr);
         result.loadInfo(QJsonObject{{"title", "clip"}, {"thumbnail", picture}, {"url", source},
                                     {"duration", "03:25"}});
         return QTest::qWaitFor([&] { return !result.thumbnailPath().isEmpty(); }, 60000) ? result.thumbnailPath()
                                                                                         : QString();
       }},
  };
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const QString source = QStringLiteral("http://site.test/watch?v=%1").arg(round++);
    const int syncsBefore = apptest::diskSyncsOnThisThread();
    const QString thumbnail = c.show(source);
    ASSERT_FALSE(thumbnail.isEmpty()) << "no thumbnail";
    EXPECT_TRUE(VImageTool::isPngFile(thumbnail));
    EXPECT_EQ(QImage(thumbnail).size(), QSize(208, 117));
    EXPECT_EQ(apptest::diskSyncsOnThisThread() - syncsBefore, 0) << "the window waited for disk syncs";
    // Replaced whole: no working file of the write is left beside it.
    EXPECT_EQ(QDir(QFileInfo(thumbnail).absolutePath()).entryList(QDir::Files | QDir::Hidden),
              QStringList{QFileInfo(thumbnail).fileName()});
    QFile::remove(thumbnail);
  }
  VImageTool::instance()->stop();
  VImageTool::instance()->wait();
  VrelayUtil::instance()->terminationAll();
}

TEST(VImageTool, AFillerPictureIsScaledToCover) {
  QTemporaryDir dir;
  const QString path = dir.filePath("square.png");
  QImage square(100, 100, QImage::Format_RGB32);
  square.fill(Qt::red);
  square.save(path);
  ASSERT_TRUE(VImageTool::composeThumbnail(path, 208, 117, QString(), 0));
  const QImage thumb(path);
  EXPECT_EQ(thumb.size(), QSize(208, 117));
  EXPECT_GT(qRed(thumb.pixel(0, 0)), 200);  // no corner radius, no black margin
  EXPECT_FALSE(VImageTool::composeThumbnail(dir.filePath("missing.png"), 208, 117, QString(), 0));
}

TEST(VImageTool, APictureRefusedEveryTimeIsTriedTenTimes) {
  VrelayUtil::useEngineApi(fakeengine::api());
  VImageTool* tool = VImageTool::instance();
  QSignalSpy ready(tool, &VImageTool::sUpdateImage);
  QTemporaryDir dir;
  tool->addTask("http://pictures.test/a.jpg", dir.filePath("a.png"));
  for (int attempt = 1; attempt <= 10; ++attempt) {
    ASSERT_TRUE(QTest::qWaitFor([&] { return fakeengine::callsOf("downloadFile").size() == attempt; }, 5000));
    const int id = fakeengine::callsOf("downloadFile").last().section('|', -1).toInt();
    fakeengine::callbacks().begin(id, 404, 0);
    QCoreApplication::processEvents();
  }
  // The tenth refusal was handled during the call: nothing was queued again.
  EXPECT_EQ(fakeengine::callsOf("downloadFile").size(), 10);
  EXPECT_EQ(ready.count(), 0);
  tool->stop();
  tool->wait();
}

TEST(VLoadingImageManage, FramesRepeatAndUnknownSetsGiveTheDefault) {
  VLoadingImageManage* frames = VLoadingImageManage::instance();
  frames->loadingFrames(1);
  frames->loadingFrames(4);
  frames->loadingFrames(3);
  EXPECT_EQ(frames->frameCount(1), 10);
  EXPECT_EQ(frames->frameCount(3), 0);
  EXPECT_EQ(frames->frame(1, 13).toImage(), frames->frame(1, 3).toImage());
  EXPECT_NE(frames->frame(1, 0).toImage(), frames->frame(1, 1).toImage());
  EXPECT_EQ(frames->frame(3, 0).size(), QSize(30, 30));
  EXPECT_EQ(frames->frame(4, 0).size(), QSize(120, 120));
  // The largest dot of frame 0 sits at three o'clock on the circle of
  // radius 34 around (40, 40): x = 74.
  const QImage first = frames->frame(4, 0).toImage();
  EXPECT_GT(qAlpha(first.pixel(73, 40)), 0);
  EXPECT_EQ(qAlpha(first.pixel(40, 40)), 0);
}

}  // namespace
