/*
 * Pins down how a library row computes and guards its own values: progress from byte counts, size
 * and speed texts, a quality number parsed from text, kind flags, and the files it removes from
 * disk. Most tests feed a table of inputs to a fresh item per row. Others carry one item through
 * several setters, and there the order of statements matters, because later expectations rest on
 * values left by earlier calls. The last test works on file names alone and needs no item or disk.
 */
#include "core/library_item.h"

#include <gtest/gtest.h>

#include <QDateTime>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>

#include "app_test_kit.h"

namespace {

TEST(LibraryItemTest, NewItem) {
  LibraryItem item;
  EXPECT_EQ(item.fileId, -1);
  EXPECT_EQ(item.callbackId(), -1);
  EXPECT_EQ(item.requestId, -1);
  EXPECT_FALSE(item.hasPendingRequest());
  EXPECT_EQ(item.progress_, -1);
  EXPECT_EQ(item.qualityNumber_, -1);
  EXPECT_EQ(item.httpCode(), 200);
  EXPECT_EQ(item.filesize + item.totalSize + item.downloadedSize + item.speed, 0);
  EXPECT_EQ(item.state(), 0);
  // The stored percent is -1 here, which stands for none given, so progress() falls back to the
  // sizes and must give 0 when they are all zero rather than divide by them.
  EXPECT_EQ(item.progress(), 0);
  EXPECT_TRUE(item.mayRetry());
  // Only the shape of the time is checked, since its value depends on the clock.
  EXPECT_TRUE(QRegularExpression("^\\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d$").match(item.createtm).hasMatch())
      << item.createtm.toStdString();
}

TEST(LibraryItemTest, Progress) {
  // A known filesize is the divisor ahead of the total: 500 of 2000 gives 25 although the total is
  // 1000. A total of 0 still gives 0 even with a filesize. The result is cut, not rounded (999 of
  // 1000 is 99), and is not capped (1500 of 1000 is 150). The last row has counts that do not fit
  // in 32 bits.
  const struct {
    qint64 downloaded, filesize, total;
    int explicitPercent, expected;
  } cases[] = {
      {500, 0, 1000, -1, 50}, {500, 2000, 1000, -1, 25}, {0, 2000, 1000, -1, 0},  {500, 2000, 0, -1, 0},
      {999, 1000, 1000, -1, 99}, {1500, 1000, 1000, -1, 150}, {1, 3, 3, 70, 70}, {3000000000LL, 0, 6000000000LL, -1, 50},
  };
  for (const auto& c : cases) {
    LibraryItem item;
    item.setDownloadedSize(c.downloaded);
    // Assigned directly because setFileSize also writes totalSize, and the rows need the two to
    // differ.
    item.filesize = c.filesize;
    item.setTotalSize(c.total);
    item.setProgress(c.explicitPercent);
    EXPECT_EQ(item.progress(), c.expected) << c.downloaded << "/" << c.filesize << "/" << c.total;
    // Going back to -1 drops the explicit percent, so the row with 70 falls back to its sizes: 1
    // of 3 is 33.
    item.setProgress(-1);
    if (c.explicitPercent >= 0) {
      EXPECT_EQ(item.progress(), 33);
    }
  }
}

TEST(LibraryItemTest, SizesOnlyGrowAndHlsVideoKeepsItsScale) {
  LibraryItem item;
  item.setTotalSize(100);
  item.setTotalSize(50);
  EXPECT_EQ(item.totalSize, 100);

  // setTotalSize ignored the smaller 50 above, but setFileSize writes both fields and so takes the
  // total down from 100 to 70.
  item.setFileSize(70);
  EXPECT_EQ(item.filesize, 70);
  EXPECT_EQ(item.totalSize, 70);

  LibraryItem hls;
  hls.media_type = MEDIA_M3U8 | MEDIA_VIDEO | MEDIA_DOWNLOADING;
  hls.setFileSize(1000);
  hls.setDownloadedSize(400);
  hls.setFileSize(500);
  EXPECT_EQ(hls.filesize, 1000);  // still below the first size
  // With 400 of 1000 bytes the report of 500 was ignored. Once the bytes reach the size held, 1000
  // of 1000, the next report of 1500 is taken.
  hls.setDownloadedSize(1000);
  hls.setFileSize(1500);
  EXPECT_EQ(hls.filesize, 1500);
  hls.isHttpLive = true;
  hls.setDownloadedSize(10);
  hls.setFileSize(20);
  EXPECT_EQ(hls.filesize, 20);  // live: follows every report
}

TEST(LibraryItemTest, SizeAndSpeedText) {
  LibraryItem item;
  item.media_type = MEDIA_VIDEO | MEDIA_DOWNLOADING;
  EXPECT_EQ(item.sizeText(), "0B/0B");
  // With no size known, a running speed turns the second part from 0B into dashes.
  item.setSpeed(10);
  EXPECT_EQ(item.sizeText(), "0B/--");
  // Units step by 1024: 3407872 is 3.25 times 1048576.
  item.setDownloadedSize(3407872);
  EXPECT_EQ(item.sizeText(), "3.25MB/--");
  item.filesize = 10485760;
  EXPECT_EQ(item.sizeText(), "3.25MB/10.00MB");
  // Merging shows the one size even though the downloading flag is still set in media_type.
  item.state_ = FILE_MERGING;
  EXPECT_EQ(item.sizeText(), "10.00MB");
  item.state_ = FILE_DOWNLOADED;
  item.media_type = MEDIA_VIDEO;
  EXPECT_EQ(item.sizeText(), "10.00MB");
  item.setSpeed(1536);
  EXPECT_EQ(item.speedText(), "1.50KB/s");
}

TEST(LibraryItemTest, QualityNumber) {
  const std::pair<const char*, int> cases[] = {{"720p", 720}, {"128K", 128}, {"128k", 128}, {"1080", 1080},
                                               {"1080P", 1080}, {"best", 0}, {"", 0}, {"p", 0}};
  for (const auto& [quality, number] : cases) {
    LibraryItem item;
    item.quality = quality;
    EXPECT_EQ(item.qualityNumber(), number) << quality;
  }
  // The number is remembered once it is positive, so a quality changed after that first read has
  // no effect on it.
  LibraryItem item;
  item.quality = "best";
  EXPECT_EQ(item.qualityNumber(), 0);
  item.quality = "480p";  // a stored 0 is computed again
  EXPECT_EQ(item.qualityNumber(), 480);
  item.quality = "720p";  // a positive one is kept
  EXPECT_EQ(item.qualityNumber(), 480);
}

TEST(LibraryItemTest, KindsAndCodes) {
  // The rows show the bits at work: 0x10 marks a download, and 0x02 makes a video even when 0x01
  // is set too, so 0x13 is not audio while 0x11 is. The extra 0x20 in 0x32 changes none of the
  // four answers.
  const struct {
    int type;
    bool audio, audioDownload, video, downloading;
  } cases[] = {{0x13, false, false, true, true}, {0x11, true, true, false, true}, {0x01, true, false, false, false},
               {0x02, false, false, true, false}, {0x32, false, false, true, true}};
  for (const auto& c : cases) {
    LibraryItem item;
    item.media_type = c.type;
    EXPECT_EQ(item.isAudio(), c.audio) << c.type;
    EXPECT_EQ(item.isAudioDownload(), c.audioDownload) << c.type;
    EXPECT_EQ(item.isVideo(), c.video) << c.type;
    EXPECT_EQ(item.isDownloading(), c.downloading) << c.type;
  }
  LibraryItem item;
  item.media_type = MEDIA_M3U8 | MEDIA_MPD | MEDIA_LYRIC | MEDIA_SUBTITLE;
  EXPECT_TRUE(item.isM3u8() && item.isMpd() && item.isLyric() && item.isSubtitle());
  for (const auto& [code, ok] : std::initializer_list<std::pair<int, bool>>{{200, true}, {206, true}, {304, false},
                                                                            {403, false}, {10003, false}}) {
    item.setHttpCode(code);
    EXPECT_EQ(item.isHttpOk(), ok) << code;
  }
  // After both calls, in this order, callbackId() reads -1 and not 5, while the request counts as
  // pending.
  item.setCallbackId(5);
  item.setRequestId(9);
  EXPECT_EQ(item.callbackId(), -1);
  EXPECT_TRUE(item.hasPendingRequest());
  item.setRetried();
  EXPECT_FALSE(item.mayRetry());
}

TEST(LibraryItemTest, TempFilesAndRemoval) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  // Opening for writing is enough to create the empty file. A lambda that returns a value cannot
  // use ASSERT_TRUE, hence EXPECT_TRUE.
  const auto make = [&](const QString& name) {
    const QString path = dir.filePath(name);
    QFile file(path);
    EXPECT_TRUE(file.open(QIODevice::WriteOnly));
    return path;
  };
  LibraryItem two;
  const QString video = make("v.tmp"), audio = make("a.tmp"), final1 = make("final.mp4"), other = make("other");
  // Two temporary files share one field, joined by a semicolon, and removal must split it to reach
  // both. The file named other lies in the same folder and must survive.
  two.temp_filename = video + ";" + audio;
  two.filepath = final1;
  EXPECT_EQ(two.firstTempFile(), video);
  two.removeFiles();
  EXPECT_FALSE(QFile::exists(video) || QFile::exists(audio) || QFile::exists(final1));
  EXPECT_TRUE(QFile::exists(other));

  LibraryItem one;
  const QString single = make("s.tmp"), final2 = make("final.mp3");
  // Without a semicolon the whole field is one path.
  one.temp_filename = single;
  one.filepath = final2;
  EXPECT_EQ(one.firstTempFile(), single);
  one.removeFiles();
  EXPECT_FALSE(QFile::exists(single) || QFile::exists(final2));

  LibraryItem missing;  // files that are gone already: no complaint
  missing.temp_filename = dir.filePath("gone1") + ";" + dir.filePath("gone2");
  missing.filepath = dir.filePath("gone3");
  missing.removeFiles();
  EXPECT_TRUE(QFile::exists(other));
}

// The start-up clean-up deletes what isWorkName accepts: every name the
// engine or the program gives a row's working file beside its temporary
// name S, and nothing else the user may have put in the folder.
TEST(LibraryItemTest, WorkNamesAreExactlyTheEnginesAndOurs) {
  const QString s = QStringLiteral("{0a1b2c3d-4e5f-6789-abcd-ef0123456789}.mp4");
  // Many look-alikes differ from an accepted name in one detail. The random part has exactly six
  // letters or digits, so join-Ab12Cd passes and join-Ab12C fails; a copy number runs from 1 to
  // 99, so 0 and 100 fail; the braces and the extension are required.
  const struct {
    QString name;
    bool work;
  } cases[] = {
      {s, true},
      {QStringLiteral("{0a1b2c3d-4e5f-6789-abcd-ef0123456789}.aac"), true},
      {s + ".new1", true},
      {s + ".new1.validator", true},
      {s + ".lock", true},
      {s + ".parts", true},
      {s + ".done", true},
      {s + ".moved", true},
      {s + ".done.write-Ab3dE9", true},
      {s + ".moved.write-000000", true},
      {s + ".mp3", true},
      {s + ".mp3.aac", true},
      {s + ".aac", true},
      {s + ".video.mp4", true},
      {s + ".m4a", true},
      {s + ".m4a.aac", true},
      {s + ".join-Ab12Cd.mp4", true},
      {s + ".conv-Ef34Gh.mp3", true},
      {s + ".conv-Ef34Gh.aac", true},
      {s + ".m4a.conv-Xy9Z0q.aac", true},
      {s + ".m4a.conv-Xy9Z0q.mp3", true},
      {s + ".mp3.conv-Xy9Z0q.aac", true},
      {s + ".mp4", true},
      {s + ".1.mp4", true},
      {s + ".99.mp4", true},
      {QStringLiteral("{0a1b2c3d-4e5f-6789-abcd-ef0123456789}.mp3.2.mp3"), true},
      // look-alikes
      {QStringLiteral("{0a1b2c3d-4e5f-6789-abcd-ef0123456789}"), false},
      {QStringLiteral("{0a1b2c3d-4e5f-6789-abcd-ef012345678}.mp4"), false},
      {QStringLiteral("0a1b2c3d-4e5f-6789-abcd-ef0123456789.mp4"), false},
      {QStringLiteral("{0a1b2c3d-4e5f-6789-abcd-ef0123456789}.toolongext"), false},
      {QStringLiteral("My video.mp4"), false},
      {s + ".txt", false},
      {s + ".mkv", false},
      {s + ".0.mp4", false},
      {s + ".100.mp4", false},
      {s + ".2.mkv", false},
      {s + ".new2", false},
      {s + ".new1.validator.bak", false},
      {s + ".part", false},
      {s + ".parts.old", false},
      // the form the lock's working file once had beside S: the engine
      // makes it in the piece folder, so such a name is not the engine's
      {s + ".lock.Ab12Cd", false},
      {s + ".lock.Ab12C", false},
      {s + ".lock.Ab12Cd.x", false},
      {s + ".done.write-Ab3dE", false},
      {s + ".write-Ab3dE9", false},
      {s + ".video.mkv", false},
      {s + ".m4a.m4a", false},
      {s + ".join-Ab12C.mp4", false},
      {s + ".join-Ab12Cd.mkv", false},
      {s + ".conv-Ef34Gh.ogg", false},
      {s + ".conv-Ef34Gh!.mp3", false},
      {s + ".m4a.conv-Xy9Z0q.ogg", false},
      {s + ".aac.conv-Xy9Z0q.aac.mp4", false},
      {s + ".m4a.join-Ab12Cd.mp4", false},
      {s + " copy", false},
      {s + ".a.b.c", false},
  };
  // A wrong yes would delete a user's file, while a wrong no only leaves a stray one behind, so a
  // new kind of working file needs both an accepted row and near misses here.
  for (const auto& c : cases) EXPECT_EQ(LibraryItem::isWorkName(c.name), c.work) << c.name.toStdString();
}

}  // namespace
