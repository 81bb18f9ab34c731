/*
 * Writes small configuration documents to a temporary folder, loads them through
 * AppConfig::loadFrom and compares the public fields with what the document said. Most documents
 * pass through AppConfig::encryptDocument with the test key first, so writing and reading are
 * checked against each other; one is made by the openssl command, which checks the format
 * independently. The failing cases expect empty fields, a single log line and a text in problem().
 * The last two tests leave the test key aside: one loads the configuration made by the build, the
 * other goes through the shared instance.
 */
#include "core/app_config.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include "app_test_kit.h"
#include "core/build_settings.h"

namespace {

// A key of the documented form, used only by these tests.
const QByteArray kTestKey = "00112233445566778899aabbccddeeff";

// GoogleTest builds a new fixture for each test, so the folder and the file counter start afresh
// and no test sees another's documents.
class AppConfigTest : public ::testing::Test {
 protected:
  // The counter gives each call a new name (config1, config2), so a test can hold several
  // documents at once. The file is closed, and so flushed, when the function returns, before a
  // caller loads it. EXPECT is used because ASSERT cannot stand in a function that returns a
  // value.
  QString write(const QByteArray& content) {
    const QString path = dir_.filePath(QStringLiteral("config%1").arg(++files_));
    QFile file(path);
    EXPECT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(content);
    return path;
  }
  QString encrypted(const QByteArray& json) { return write(AppConfig::encryptDocument(json, kTestKey)); }

  QTemporaryDir dir_;
  int files_ = 0;
};

// A failure is reported at these lines and not at the caller's, so callers that loop over cases
// add a SCOPED_TRACE with the case's name.
void expectEmpty(const AppConfig& c) {
  EXPECT_TRUE(c.appname.isEmpty() && c.version.isEmpty() && c.pubdate.isEmpty() && c.email.isEmpty());
  EXPECT_TRUE(c.aboutus.isEmpty() && c.gaId.isEmpty() && c.gaSecret.isEmpty() && c.gatag.isEmpty());
  EXPECT_TRUE(c.appicon.isEmpty() && c.site_bg_color.isEmpty() && c.searchInfo.search_url.isEmpty());
  EXPECT_EQ(c.appicon_width, 0);
  EXPECT_EQ(c.appicon_height, 0);
  EXPECT_FALSE(c.apptitle_show);
  EXPECT_TRUE(c.sites.isEmpty());
  EXPECT_TRUE(c.hotwords.isEmpty());
}

// "showsites" names the set to read, so the hot words of "first" must not turn up. The 7 among the
// sites and the 3 among the hot words have the wrong type on purpose.
const QByteArray kFullDocument = R"({
  "appinfo": {"version": "2.1", "pubdate": "2024-01-02", "email": "help@example.org",
    "app": {"appname": "Name \u00e9", "appicon": "icon.svg", "apptitle_show": true,
            "appicon_size": {"width": 40, "height": 30}},
    "ga": {"gatag": "tag", "gaId": "G-1", "gaSecret": "s3"}},
  "server": {"aboutus": "https://example.org/about"},
  "siteinfoes": {"showsites": "second",
    "first": {"hotwords": ["wrong set"]},
    "second": {
      "searchinfo": {"search_url": "https://s.example/?q=%1", "associate_url": "a", "token_url": "t",
                     "token_flag": "f"},
      "sites": [{"name": "One", "url": "https://one.example/", "icon": "one.svg"}, 7,
                {"name": "Three"}],
      "site_bg_color": "#123456",
      "hotwords": ["alpha", 3, "gamma"]}}})";

TEST_F(AppConfigTest, ReadsEveryKeyPath) {
  AppConfig c;
  c.loadFrom(encrypted(kFullDocument), kTestKey);
  EXPECT_EQ(c.version, "2.1");
  EXPECT_EQ(c.pubdate, "2024-01-02");
  EXPECT_EQ(c.email, "help@example.org");
  EXPECT_EQ(c.appname, QStringLiteral("Name \u00e9"));
  EXPECT_EQ(c.appicon, "icon.svg");
  EXPECT_TRUE(c.apptitle_show);
  EXPECT_EQ(c.appicon_width, 40);
  EXPECT_EQ(c.appicon_height, 30);
  EXPECT_EQ(c.gatag, "tag");
  EXPECT_EQ(c.gaId, "G-1");
  EXPECT_EQ(c.gaSecret, "s3");
  EXPECT_EQ(c.aboutus, "https://example.org/about");
  EXPECT_EQ(c.searchInfo.search_url, "https://s.example/?q=%1");
  EXPECT_EQ(c.searchInfo.associate_url, "a");
  EXPECT_EQ(c.searchInfo.token_url, "t");
  EXPECT_EQ(c.searchInfo.token_flag, "f");
  // The number 7 is no site object, yet it keeps its place as an empty site: three entries, with
  // "Three" still at index 2. ASSERT stops the test before a shorter list is indexed.
  ASSERT_EQ(c.sites.size(), 3);
  EXPECT_EQ(c.sites[0].name, "One");
  EXPECT_EQ(c.sites[0].url, "https://one.example/");
  EXPECT_EQ(c.sites[0].icon, "one.svg");
  EXPECT_TRUE(c.sites[1].name.isEmpty() && c.sites[1].url.isEmpty() && c.sites[1].icon.isEmpty());
  EXPECT_EQ(c.sites[2].name, "Three");
  EXPECT_TRUE(c.sites[2].url.isEmpty());
  EXPECT_EQ(c.site_bg_color, "#123456");
  // A number among the hot words becomes an empty text, not "3", and the words after it keep their
  // positions.
  EXPECT_EQ(c.hotwords, (QStringList{"alpha", "", "gamma"}));
}

TEST_F(AppConfigTest, WrongTypesGiveEmptyValues) {
  AppConfig c;
  // Each level is wrong in its own way: a number for a text, a list for the name, the text "true"
  // for a boolean, an array for an object, and a showsites that names no existing set.
  c.loadFrom(encrypted(R"({"appinfo": {"version": 3, "app": {"appname": ["x"], "apptitle_show": "true"},
      "ga": "not an object"}, "server": [], "siteinfoes": {"showsites": "missing", "x": {}}})"),
             kTestKey);
  expectEmpty(c);

  AppConfig d;
  // One good value has to survive beside broken ones, so a wrong type empties its own field and
  // not the whole document.
  d.loadFrom(encrypted(R"({"appinfo": {"app": {"appname": "A"}}, "siteinfoes": {"showsites": "s",
      "s": {"sites": "not an array", "hotwords": {"a": 1}}}})"),
             kTestKey);
  EXPECT_EQ(d.appname, "A");
  EXPECT_EQ(d.appicon_width, 0);  // no appicon_size
  EXPECT_TRUE(d.sites.isEmpty());
  EXPECT_TRUE(d.hotwords.isEmpty());
}

TEST_F(AppConfigTest, TextAfterTheClosingBraceIsIgnored) {
  // This text is 41 bytes long. Seven blanks make it 48, three whole 16-byte blocks; by itself it
  // takes seven bytes of padding; with the five characters of the third form it has 46 and takes
  // two.
  const QByteArray json = R"({"appinfo": {"app": {"appname": "Tail"}}})";
  // Whole blocks (nothing padded), PKCS#7 padding, and blanks and a line feed
  // after the brace, which the padding then follows.
  for (const QByteArray& plain : {json + QByteArray(48 - json.size(), ' '), json, json + "\n  \r\n"}) {
    AppConfig c;
    c.loadFrom(encrypted(plain), kTestKey);
    EXPECT_EQ(c.appname, "Tail") << plain.size();
  }
}

TEST_F(AppConfigTest, UnreadableDocumentsLeaveEverythingEmptyAndLogOneLine) {
  // The name would show up in the exact comparison of the log lines below if any of the document
  // were logged.
  const QByteArray good = R"({"appinfo": {"app": {"appname": "Secret name"}}})";
  // The cases fail at different stages. The wrong key has the right length and the short one has
  // not; 20 bytes are no multiple of the 16-byte cipher block; "just some words}" decrypts and has
  // a closing brace, but is no JSON.
  const struct {
    const char* name;
    QString path;
    QByteArray key;
  } cases[] = {
      {"missing file", dir_.filePath("none"), kTestKey},
      {"empty file", write(""), kTestKey},
      {"wrong key", encrypted(good), "ffeeddccbbaa99887766554433221100"},
      {"short key", encrypted(good), "0011"},
      {"not base64", write("this is *not* base64!"), kTestKey},
      {"odd cipher length", write(QByteArray(20, 'z').toBase64()), kTestKey},
      {"not json", encrypted("just some words}"), kTestKey},
      {"no brace", encrypted("no closing brace at all"), kTestKey},
      {"json array", encrypted("[{\"appinfo\": {}}]"), kTestKey},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Made anew for each case and before the load, so the list compared below holds this case's
    // lines only; a second line would fail the test as surely as a missing one.
    apptest::MessageCapture log;
    AppConfig config;
    config.loadFrom(c.path, c.key);
    expectEmpty(config);
    EXPECT_EQ(log.lines(), QStringList{"config not loaded"});
    EXPECT_TRUE(config.problem().contains(QStringLiteral("configuration"))) << config.problem().toStdString();
  }
}

TEST_F(AppConfigTest, AFailedReloadLeavesNothingOfTheFormerDocumentAndNamesTheProblem) {
  AppConfig config;
  config.loadFrom(encrypted(kFullDocument), kTestKey);
  ASSERT_FALSE(config.appname.isEmpty());
  EXPECT_TRUE(config.problem().isEmpty());
  // The same object is loaded again, so values of the first document would remain if loadFrom did
  // not reset its fields before it fails.
  config.loadFrom(dir_.filePath("none"), kTestKey);
  expectEmpty(config);
  EXPECT_FALSE(config.problem().isEmpty());
  // A readable document without the application's name is told as well.
  config.loadFrom(encrypted(R"({"appinfo": {"app": {"appnmae": "Typo"}}})"), kTestKey);
  // The key is misspelt on purpose: the document decrypts and parses, but gives no name, and
  // problem() has to say so.
  EXPECT_TRUE(config.appname.isEmpty());
  EXPECT_FALSE(config.problem().isEmpty());
}

TEST_F(AppConfigTest, ReadsADocumentMadeByTheOpensslCommand) {
  const QString json = dir_.filePath("plain.json");
  {
    // The inner scope closes the file, so its whole content is on disk before openssl reads it.
    QFile file(json);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(kFullDocument);
  }
  const QString out = dir_.filePath("openssl-config");
  QProcess openssl;
  // The AES key is the first 16 characters of the key text, taken as bytes and not decoded from
  // hex. The -K option wants hex digits, so "00" is passed as "3030". With -base64 the command
  // breaks its output into lines, which loadFrom has to accept.
  openssl.start("openssl", {"enc", "-aes-128-ecb", "-K", QString::fromLatin1(kTestKey.left(16).toHex()), "-base64",
                            "-in", json, "-out", out});
  // This is also false when the command could not be started, so the test needs openssl on the
  // machine.
  ASSERT_TRUE(openssl.waitForFinished(30000));
  ASSERT_EQ(openssl.exitCode(), 0) << openssl.readAllStandardError().toStdString();

  AppConfig c;
  c.loadFrom(out, kTestKey);
  EXPECT_EQ(c.appname, QStringLiteral("Name \u00e9"));
  EXPECT_EQ(c.sites.size(), 3);
  EXPECT_EQ(c.hotwords.size(), 3);
}

TEST_F(AppConfigTest, TheBuiltConfigurationIsOurs) {
  AppConfig c;
  // Path and key both come from the build, so this fails when the configuration was encrypted with
  // another key than the program carries.
  c.loadFrom(QStringLiteral(FETCHORA_BUILT_CONFIG), buildsettings::configKey());
  EXPECT_EQ(c.appname, "Fetchora");
  EXPECT_FALSE(c.searchInfo.search_url.isEmpty());
  EXPECT_TRUE(c.searchInfo.search_url.contains("%1"));
  EXPECT_GE(c.sites.size(), 3);
  for (const SiteInfo& site : c.sites) {
    EXPECT_TRUE(site.url.startsWith("https://")) << site.url.toStdString();
    // The two parts are joined as they stand, so the slash between folder and icon name has to be
    // in one of them.
    EXPECT_TRUE(QFile::exists(QStringLiteral(FETCHORA_BUILT_IMAGES) + site.icon)) << site.icon.toStdString();
  }
  EXPECT_TRUE(QFile::exists(QStringLiteral(FETCHORA_BUILT_IMAGES) + c.appicon));
  EXPECT_FALSE(c.hotwords.isEmpty());
  // Telemetry stays off: no measurement ids are shipped.
  EXPECT_TRUE(c.gaId.isEmpty());
  EXPECT_TRUE(c.gaSecret.isEmpty());
}

TEST_F(AppConfigTest, InstanceReadsTheFileBesideTheProgram) {
  // No info/config beside the test program: all empty, and one log line.
  apptest::MessageCapture log;
  // The capture is already running, because the load and its log line are expected within these
  // two calls. The second call has to return the same object without loading again, or there would
  // be two lines.
  const QSharedPointer<AppConfig> config = AppConfig::instance();
  EXPECT_EQ(config, AppConfig::instance());
  expectEmpty(*config);
  EXPECT_EQ(log.lines(), QStringList{"config not loaded"});
}

}  // namespace
