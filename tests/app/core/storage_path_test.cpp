/*
 * Exercises the helpers that turn titles, URLs, sizes and times into text and file names, keep the
 * data folders, empty folder trees and hand files to the desktop. The text tests compare results
 * with tables of inputs and expected values, while those that create or remove files build their
 * own tree in a temporary folder. The two desktop tests redirect file URLs into a recorder, and
 * the second also starts a private session bus. The recorder and the bus stub are QObjects
 * declared in a .cpp file, so the moc output has to be included at the end.
 */
#include "core/storage_path.h"

#include <gtest/gtest.h>

#include <QDBusAbstractAdaptor>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QFont>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <QUrl>

#include "app_test_kit.h"

namespace {

// Opening for writing creates an empty file and would truncate an existing one. The ASSERT returns
// from this helper alone: the failure is recorded, but the calling test goes on.
void touch(const QString& path) {
  QFile file(path);
  ASSERT_TRUE(file.open(QIODevice::WriteOnly)) << path.toStdString();
}

// Negative times count as zero, and the hours field appears from 3600 seconds on. Hours do not
// wrap into days: 360000 / 3600 gives "100:00:00".
TEST(StoragePathTest, DurationText) {
  const std::pair<int, const char*> cases[] = {{-1, "00:00"},     {0, "00:00"},         {59, "00:59"},
                                               {61, "01:01"},     {3599, "59:59"},      {3600, "01:00:00"},
                                               {3661, "01:01:01"}, {360000, "100:00:00"}};
  for (const auto& [seconds, text] : cases) EXPECT_EQ(StoragePath::durationText(seconds), text) << seconds;
}

TEST(StoragePathTest, SizeText) {
  // The dash flag decides how "no size" looks: zero and negative values give "--" with it, "0B"
  // and "-5B" without. The unit is chosen before rounding, so 1048575 bytes, one short of a
  // megabyte, print as "1024.00KB" and not as "1.00MB".
  const struct {
    qint64 bytes;
    bool dash;
    const char* text;
  } cases[] = {{0, true, "--"},          {-3, true, "--"},          {0, false, "0B"},
               {1023, false, "1023B"},   {1024, false, "1.00KB"},   {1536, false, "1.50KB"},
               {1048575, true, "1024.00KB"}, {1048576, false, "1.00MB"}, {1073741824, false, "1.00GB"},
               {5368709120LL, false, "5.00GB"}, {-5, false, "-5B"},    {1, true, "1B"}};
  for (const auto& c : cases) EXPECT_EQ(StoragePath::sizeText(c.bytes, c.dash), c.text) << c.bytes;
}

// Separators, reserved characters, tabs and line breaks turn into blanks and runs of blanks shrink
// to one, while other controls and direction marks vanish. Dots and blanks are then stripped from
// both ends, and "unnamed" replaces an empty rest. For example "../../etc/passwd" becomes ".. ..
// etc passwd" and ends as "etc passwd".
TEST(StoragePathTest, SafeFileName) {
  const QString decomposed = QStringLiteral("Cafe\u0301");  // e + combining acute
  // The row with the embedded null passes its length, 6, because a plain C string would end after
  // "nul".
  const struct {
    QString title;
    QString name;
  } cases[] = {
      {"a/b:c_d", "a b c d"},
      {"   ...   ", "unnamed"},
      {"", "unnamed"},
      {"name. .", "name"},
      {"..", "unnamed"},
      {"../../etc/passwd", "etc passwd"},
      // Hidden files, controls and bidirectional overrides.
      {".bashrc", "bashrc"},
      {" . .profile", "profile"},
      {"a.b..", "a.b"},
      {"ring\a the bell\x1b[31mred", "ring the bell[31mred"},
      {QStringLiteral("evil\u202Efdp.exe"), "evilfdp.exe"},
      {QStringLiteral("\u2066left\u2069 \u200Fmark\u061C"), "left mark"},
      {QString::fromUtf8("nul\0in", 6) + QChar(0x85) + "next\x7f", "nulin next"},
      {"a\\b*c?d\"e<f>g|h'i%j#k", "a b c d e f g h i j k"},
      {"line\r\nbreak\ttab", "line break tab"},
      {decomposed, QStringLiteral("Caf\u00e9")},
  };
  for (const auto& c : cases) {
    const QString name = StoragePath::safeFileName(c.title);
    EXPECT_EQ(name, c.name) << c.title.toStdString();
    // A slash left in the name would turn it into a path through other folders.
    EXPECT_FALSE(name.contains('/'));
  }
}

TEST(StoragePathTest, SafeFileNameCutsAtCharacterBoundaries) {
  // The limit is in UTF-8 bytes, not characters: 127 two-byte letters take 254 bytes and one more
  // would need 256. So the result stays one byte under the limit of 255 that plain ASCII reaches.
  const QString twoByte = StoragePath::safeFileName(QString(300, QChar(0x00e9)));
  EXPECT_EQ(twoByte.size(), 127);
  EXPECT_EQ(twoByte.toUtf8().size(), 254);
  const QString ascii = StoragePath::safeFileName(QString(300, 'a'));
  EXPECT_EQ(ascii.toUtf8().size(), 255);
  // Four-byte characters (outside the BMP): 63 fit, never a broken one.
  QString emoji;
  // Each emoji is two UTF-16 units in a QString but four bytes in UTF-8, so a cut that counts
  // units could both misjudge the length and split a pair.
  for (int i = 0; i < 100; ++i) emoji += QString::fromUcs4(U"\U0001F600");
  const QByteArray bytes = StoragePath::safeFileName(emoji).toUtf8();
  EXPECT_EQ(bytes.size(), 252);
  EXPECT_EQ(QString::fromUtf8(bytes).toUtf8(), bytes);
}

// The extension that follows the name counts toward the 255 bytes.
TEST(StoragePathTest, SafeFileNameLeavesRoomForTheExtension) {
  QString emoji;
  for (int i = 0; i < 100; ++i) emoji += QString::fromUcs4(U"\U0001F600");
  // The name gets 255 bytes less the extension, 251 for ".mp4". Two-byte letters fill 250 of them
  // (125 letters) and four-byte ones 248 (62 characters). In the last row a cut at 251 bytes would
  // end in the dot, which is stripped and leaves 250.
  const struct {
    QString title;
    const char* extension;
    int bytes;  // of the name without the extension
  } cases[] = {
      {QString(300, 'a'), ".mp4", 251},
      {QString(300, QChar(0x00e9)), ".mp4", 250},
      {emoji, ".mp3", 248},
      {QString(300, 'a'), "", 255},
      {QString(251, 'a') + " tail", ".mp4", 251},
      {QString(250, 'a') + ". x", ".mp4", 250},  // no trailing dot or blank after the cut
  };
  for (const auto& c : cases) {
    const QString name = StoragePath::safeFileName(c.title, QString::fromLatin1(c.extension));
    EXPECT_EQ(name.toUtf8().size(), c.bytes) << c.extension;
    EXPECT_LE((name + c.extension).toUtf8().size(), 255);
  }
}

// A free name comes back unchanged. A taken one gets a counter before its extension, starting at 1
// and skipping numbers in use, so "x.mp4" moves past "x(1).mp4" to "x(2).mp4". The dot in
// "dotted.folder" belongs to the folder, so the counter for "clip" goes at the very end.
TEST(StoragePathTest, UniqueFileName) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const QString base = dir.path() + "/";
  touch(base + "x.mp4");
  touch(base + "x(1).mp4");
  touch(base + "noext");
  // Opening a file does not create its folders, so this has to come before the touch inside it.
  QDir().mkpath(base + "dotted.folder");
  touch(base + "dotted.folder/clip");
  const QSharedPointer<StoragePath> paths = StoragePath::instance();
  const std::pair<QString, QString> cases[] = {
      {"x.mp4", "x(2).mp4"},
      {"y.mp4", "y.mp4"},
      {"noext", "noext(1)"},
      {"dotted.folder/clip", "dotted.folder/clip(1)"},
      {"missing", "missing"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(paths->uniqueFileName(base + in), base + out) << in.toStdString();
}

// Any directory entry takes a name, a dangling link too (writing to it
// would create the file wherever it points); and a counter never pushes a
// name that fits over 255 bytes.
TEST(StoragePathTest, UniqueFileNameCountsEveryEntryAndKeepsNamesShort) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const QString base = dir.path() + "/";
  // The target does not exist, so a check that follows links would report this name as free.
  ASSERT_TRUE(QFile::link(base + "nowhere/planted.mp4", base + "dangling.mp4"));
  QDir().mkpath(base + "folder.mp4");
  // 251 + 4 = 255 bytes: the name is already at the limit, with no room for a counter.
  const QString longName = QString(251, 'a') + ".mp4";
  touch(base + longName);
  const QSharedPointer<StoragePath> paths = StoragePath::instance();
  EXPECT_EQ(paths->uniqueFileName(base + "dangling.mp4"), base + "dangling(1).mp4");
  EXPECT_EQ(paths->uniqueFileName(base + "folder.mp4"), base + "folder(1).mp4");
  EXPECT_TRUE(StoragePath::isTaken(base + "dangling.mp4"));
  const QString next = paths->uniqueFileName(base + longName);
  // The counter takes three bytes, so the stem gives up three: 248 + 3 + 4 = 255.
  EXPECT_EQ(next, base + QString(248, 'a') + "(1).mp4");
  // Creating the file shows that the filesystem really accepts a name of this length.
  touch(next);
  EXPECT_TRUE(QFileInfo::exists(next));
}

TEST(StoragePathTest, IsUrl) {
  const std::pair<const char*, bool> cases[] = {
      {"http://example.com/watch?v=1", true},
      {"HTTPS://Example.com", true},
      {"ftp://files.example.org/a", true},
      {"www.example.com", true},
      {"WWW.Example.com/path", true},
      {"  https://example.com/x  ", true},
      {"https://a", true},
      {"https://example.com/a b", false},
      {"https://example.com/\nx", false},
      {"ftp:/example.com", false},
      {"example.com", false},
      {"https://", false},
      {"www.", false},
      {"cats and dogs", false},
      {"", false},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(StoragePath::isUrl(text), expected) << text;
}

TEST(StoragePathTest, IsBlankUrlAndJson) {
  for (const char* blank : {"", "/", "blank", "about:blank"}) EXPECT_TRUE(StoragePath::isBlankUrl(blank));
  // The match is exact: a fragment after "about:blank" makes it an ordinary address.
  EXPECT_FALSE(StoragePath::isBlankUrl("about:blank#x"));

  QJsonArray array;
  EXPECT_TRUE(StoragePath::parseJsonArray("[\"a\",1]", array));
  EXPECT_EQ(array.size(), 2);
  // Valid JSON with the wrong outermost type is refused in the same way as broken text.
  EXPECT_FALSE(StoragePath::parseJsonArray("{\"a\":1}", array));
  EXPECT_FALSE(StoragePath::parseJsonArray("[1,", array));
  EXPECT_EQ(array.size(), 2);  // untouched by the failures

  QJsonObject object;
  EXPECT_TRUE(StoragePath::parseJsonObject("{\"k\":\"\u00e9\"}", object));
  EXPECT_EQ(object.value("k").toString(), QStringLiteral("\u00e9"));
  EXPECT_FALSE(StoragePath::parseJsonObject("[]", object));
}

TEST(StoragePathTest, FoldersLiveUnderTheDataRoot) {
  const QString root = StoragePath::dataRoot();
  // The test relies on XDG_DATA_HOME being set for the process; without it the expected root would
  // shrink to "/tuwa/".
  EXPECT_EQ(root, QString::fromLocal8Bit(qgetenv("XDG_DATA_HOME")) + "/tuwa/");
  EXPECT_TRUE(QFileInfo(root).isDir());
  EXPECT_TRUE(StoragePath::dataRootProblem().isEmpty());
  // The folders must exist by the time their paths are returned, and the trailing slash lets a
  // caller append a file name directly.
  for (const QString& dir : {StoragePath::databaseDir(), StoragePath::downloadingDir(), StoragePath::scriptsDir()}) {
    EXPECT_TRUE(dir.startsWith(root) && dir.endsWith('/')) << dir.toStdString();
    EXPECT_TRUE(QFileInfo(dir).isDir()) << dir.toStdString();
  }
  EXPECT_EQ(StoragePath::databaseFile("Fetchora"), root + ".029m3gex2gxd2rt/Fetchora.vdb");

  const QString thumb = StoragePath::thumbnailFile("https://img.example/a.jpg");
  // The same URL has to map to the same file, or a cached picture could not be found again;
  // different URLs must not share one.
  EXPECT_EQ(thumb, StoragePath::thumbnailFile("https://img.example/a.jpg"));
  EXPECT_NE(thumb, StoragePath::thumbnailFile("https://img.example/b.jpg"));
  EXPECT_TRUE(thumb.startsWith(root + "storages/.jejngxbb80/thumbnail/"));
  EXPECT_EQ(QFileInfo(thumb).fileName().size(), 32 + 4);
  // The folder for the picture already exists, so a caller can write to the path at once.
  EXPECT_TRUE(QFileInfo(QFileInfo(thumb).path()).isDir());
}

// The last part of the given path is replaced by "tuwa/", so ".../share/Fetchora" becomes
// ".../share/tuwa/". A double quote anywhere in the path gives an empty result and a message in
// the out parameter instead. A path without a slash has no parent to use and just gains a trailing
// one.
TEST(StoragePathTest, DataRootWithADoubleQuoteIsRefused) {
  QString problem;
  EXPECT_EQ(StoragePath::dataRootFor("/home/a\"b/.local/share/Fetchora", &problem), QString());
  EXPECT_TRUE(problem.contains("double quote"));
  // Emptied so that the check below can tell whether the accepted path wrote a message.
  problem.clear();
  EXPECT_EQ(StoragePath::dataRootFor("/home/ab/.local/share/Fetchora", &problem), "/home/ab/.local/share/tuwa/");
  EXPECT_TRUE(problem.isEmpty());
  EXPECT_EQ(StoragePath::dataRootFor("noslash", &problem), "noslash/");
}

TEST(StoragePathTest, RemoveDirEmptiesTheTreeButKeepsTheFolder) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const QString top = dir.path() + "/cache";
  QDir().mkpath(top + "/a/b/c");
  touch(top + "/one");
  touch(top + "/a/two");
  touch(top + "/a/b/c/three");
  // A link into a folder outside is removed as a link, never followed.
  const QString outside = dir.path() + "/outside";
  QDir().mkpath(outside);
  touch(outside + "/keep");
  ASSERT_TRUE(QFile::link(outside, top + "/link"));

  StoragePath::removeDir(top);
  EXPECT_TRUE(QFileInfo(top).isDir());
  // The System flag also lists entries such as dangling links, which the other filters would leave
  // out of the count.
  EXPECT_TRUE(QDir(top).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System).isEmpty());
  EXPECT_TRUE(QFileInfo::exists(outside + "/keep"));
  StoragePath::removeDir(QString());  // nothing to do, no crash
  StoragePath::removeDir(dir.path() + "/missing");
}

TEST(StoragePathTest, ElidedText) {
  const QFont font(QStringLiteral("DejaVu Sans"), 10);
  const QString text = QStringLiteral("A fairly long title for a video");
  // Widths are measured, not written as constants, so the test holds for whichever font the system
  // picks.
  const int width = StoragePath::textWidth(text, font);
  ASSERT_GT(width, 0);
  EXPECT_EQ(StoragePath::elidedText(text, font, width), text);
  // A cut title fits the width it is drawn in and shows that it was cut, so
  // the painter never clips a letter in half.
  for (const int room : {width - 1, width * 3 / 4, width / 2, width / 5}) {
    const QString cut = StoragePath::elidedText(text, font, room);
    EXPECT_LE(StoragePath::textWidth(cut, font), room) << cut.toStdString();
    EXPECT_TRUE(cut.endsWith(QChar(0x2026))) << cut.toStdString();
    // What precedes the ellipsis must be the start of the title, which rules out a cut in the
    // middle or at the front.
    EXPECT_TRUE(text.startsWith(cut.chopped(1))) << cut.toStdString();
  }
  // Even a width too small for useful text must not be exceeded.
  EXPECT_LE(StoragePath::textWidth(StoragePath::elidedText(text, font, 3), font), 3);
  EXPECT_GT(StoragePath::textHeight(font, 4), 4);
}

// Receives what QDesktopServices would have launched.
class UrlRecorder : public QObject {
  Q_OBJECT

 public:
  QList<QUrl> urls;

 public Q_SLOTS:
  // The handler is looked up by the name "open" at run time, so renaming this slot breaks the
  // tests without a compile error.
  void open(const QUrl& url) { urls.append(url); }
};

// Stands in for the desktop's file manager on a private session bus.
class FileManagerStub : public QDBusAbstractAdaptor {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.freedesktop.FileManager1")

 public:
  // An adaptor exports its slots on the object that is its parent, which also owns it.
  explicit FileManagerStub(QObject* parent) : QDBusAbstractAdaptor(parent) {}
  QStringList shown;

 public Q_SLOTS:
  // The argument types form the D-Bus signature, so the unused second string has to stay or
  // callers would not match this method.
  void ShowItems(const QStringList& uris, const QString&) { shown += uris; }
};

// Routes file URLs to the recorder for the length of one test. The handler is registered for the
// whole process, so it is removed before the recorder goes away.
class DesktopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QDesktopServices::setUrlHandler("file", &recorder_, "open");
  }
  void TearDown() override { QDesktopServices::unsetUrlHandler("file"); }

  UrlRecorder recorder_;
};

TEST_F(DesktopTest, OpenFileUsesALocalFileUrl) {
  // In URL text "#" starts a fragment, "?" a query and "%" an escape, so this path survives only
  // if it is converted as a local file.
  const QString path = QStringLiteral("/tmp/a b/#1 100% \u00e9t\u00e9?.mp4");
  StoragePath::openFile(path);
  ASSERT_EQ(recorder_.urls.size(), 1);
  EXPECT_TRUE(recorder_.urls[0].isLocalFile());
  EXPECT_EQ(recorder_.urls[0].toLocalFile(), path);
}

TEST_F(DesktopTest, ShowInFolderAsksTheFileManagerAndFallsBackToTheFolder) {
  // A private session bus: nothing on the developer's desktop is reached.
  QProcess daemon;
  // With --nofork the bus stays our child process and can be terminated below; the address it
  // prints goes to standard output.
  daemon.start("dbus-daemon", {"--session", "--nofork", "--print-address=1"});
  ASSERT_TRUE(daemon.waitForStarted(10000)) << "dbus-daemon is missing (scripts/deps.sh installs it)";
  ASSERT_TRUE(QTest::qWaitFor([&] { return daemon.canReadLine(); }, 10000) || daemon.waitForReadyRead(10000));
  const QByteArray address = daemon.readLine().trimmed();
  ASSERT_FALSE(address.isEmpty());
  // Qt connects to the session bus on first use and keeps that connection, so the address must be
  // set before the call below.
  qputenv("DBUS_SESSION_BUS_ADDRESS", address);
  ASSERT_TRUE(QDBusConnection::sessionBus().isConnected());

  const QString path = QStringLiteral("/tmp/show me/clip #2.mp4");
  // No file manager on the bus: the folder opens instead.
  StoragePath::showInFolder(path);
  // Waiting runs the event loop, which lets a reply or a fallback that comes after the call
  // returns be handled.
  ASSERT_TRUE(QTest::qWaitFor([&] { return !recorder_.urls.isEmpty(); }, 10000));
  EXPECT_EQ(recorder_.urls[0].toLocalFile(), QStringLiteral("/tmp/show me"));

  // With one, the file itself is shown and nothing is opened.
  {
    // The stub gets a connection of its own, like a separate program on the bus.
    QDBusConnection stubBus = QDBusConnection::connectToBus(QString::fromUtf8(address), "file-manager-stub");
    ASSERT_TRUE(stubBus.isConnected());
    QObject service;
    auto* stub = new FileManagerStub(&service);
    // The object is exported before the service name is claimed, so whoever sees the name also
    // finds the object.
    ASSERT_TRUE(stubBus.registerObject("/org/freedesktop/FileManager1", &service));
    ASSERT_TRUE(stubBus.registerService("org.freedesktop.FileManager1"));
    recorder_.urls.clear();
    StoragePath::showInFolder(path);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !stub->shown.isEmpty(); }, 10000));
    EXPECT_EQ(stub->shown, QStringList{QUrl::fromLocalFile(path).toString()});
    EXPECT_EQ(QUrl(stub->shown[0]).toLocalFile(), path);
    stubBus.unregisterService("org.freedesktop.FileManager1");
  }
  // The named connection can close only after the copies that refer to it are gone, which the end
  // of the block above ensures.
  QDBusConnection::disconnectFromBus("file-manager-stub");
  daemon.terminate();
  // Destroying a QProcess that still runs would kill it, so the bus gets time to exit.
  daemon.waitForFinished(5000);
}

}  // namespace

#include "storage_path_test.moc"
