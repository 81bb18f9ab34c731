// Site cookies without a browser: the cookie-file fallback, the site keys,
// and the login replay driven by cookie reports (the engine's login test is
// the in-process stand-in here; the WebEngine lane covers the live store).
#include <gtest/gtest.h>

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSignalSpy>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTemporaryDir>

#include "app_test_kit.h"
#include "core/cookies_manage.h"
#include "core/storage_path.h"
#include "core/vrelay_util.h"
#include "fake_engine.h"

namespace {

class CookiesManageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    VrelayUtil::useEngineApi(fakeengine::api());
    VrelayUtil::instance();
    // Any cookie named exactly "LOGIN" counts as a login, whatever its host; the tests below
    // choose their cookie names by this.
    fakeengine::setLoginMatcher([](const QString&, const QString& name) { return name == "LOGIN"; });
  }

  // A cookie file with these columns and rows.
  static void writeCookieFile(const QString& columns, const QList<QVariantList>& rows) {
    const QString path = StoragePath::cookiesDbFile();
    // SQLite creates a missing file but not a missing folder.
    QDir().mkpath(QFileInfo(path).absolutePath());
    {
      // The inner scope destroys the query and the database handle before removeDatabase, which Qt
      // requires: a connection still in use would be warned about and its queries would stop
      // working.
      QSqlDatabase db = QSqlDatabase::addDatabase("QSQLITE", "fixture");
      db.setDatabaseName(path);
      ASSERT_TRUE(db.open());
      QSqlQuery q(db);
      // This fails when the file already has a cookies table, so the helper can fill a given file
      // only once. An ASSERT here leaves the helper, not the calling test.
      ASSERT_TRUE(q.exec("CREATE TABLE cookies (" + columns + ")"));
      for (const QVariantList& row : rows) {
        QStringList marks;
        for (int i = 0; i < row.size(); ++i) marks << "?";
        // One mark for each value, so a row of three gives "?,?,?". The statement names no
        // columns: a row needs as many values as the table has columns, in the same order.
        q.prepare("INSERT INTO cookies VALUES (" + marks.join(',') + ")");
        for (const QVariant& v : row) q.addBindValue(v);
        ASSERT_TRUE(q.exec());
      }
    }
    QSqlDatabase::removeDatabase("fixture");
  }
  // The smallest file: host, name and value only.
  static void writeCookieFile(const QList<QStringList>& rows) {
    // Each row needs at least three texts; further ones are ignored.
    QList<QVariantList> values;
    for (const QStringList& row : rows) values << QVariantList{row[0], row[1], row[2]};
    writeCookieFile("host_key TEXT, name TEXT, value TEXT", values);
  }

  static int cookieRows(const QString& path = StoragePath::cookiesDbFile()) {
    // Stays -1 when the count cannot be read, so an expected 0 also proves that the table is still
    // there and merely empty.
    int n = -1;
    {
      QSqlDatabase db = QSqlDatabase::addDatabase("QSQLITE", "check");
      db.setDatabaseName(path);
      db.open();
      QSqlQuery q("SELECT COUNT(*) FROM cookies", db);
      if (q.next()) n = q.value(0).toInt();
    }
    QSqlDatabase::removeDatabase("check");
    return n;
  }

  // Path, Secure and expiry are left at Qt's defaults, which makes it a session cookie. The domain
  // is passed on as written, because a leading dot decides whether subdomains get the cookie.
  static QNetworkCookie cookie(const char* domain, const char* name, const char* value) {
    QNetworkCookie c(name, value);
    c.setDomain(domain);
    return c;
  }
};

TEST_F(CookiesManageTest, EachCookieReachesOnlyTheLinksABrowserWouldSendItTo) {
  CookiesManage* cookies = CookiesManage::instance();
  const QDateTime past = QDateTime::currentDateTimeUtc().addDays(-1);
  const QDateTime future = QDateTime::currentDateTimeUtc().addDays(1);
  // All of these are reported before the first link is asked for, so each link is tested against
  // the whole set and a cookie that leaks to a foreign site shows up there.
  const struct {
    const char* domain;
    const char* name;
    const char* path;
    bool secure;
    QDateTime expires;  // invalid: a session cookie
  } given[] = {
      {".a.co.uk", "SID", "/", false, {}},
      {"user1.github.io", "token", "/", false, future},
      {"evil.example.com", "evil", "/", false, {}},  // host-only
      {".example.com", "shared", "/", false, {}},
      {"path.test", "deep", "/account", false, {}},
      {"secure.test", "sec", "/", true, {}},
      {"old.test", "gone", "/", false, past},
      // For whole public suffixes: refused.
      {".co.uk", "suffix", "/", false, {}},
      {".github.io", "suffix", "/", false, {}},
  };
  for (const auto& g : given) {
    QNetworkCookie c = cookie(g.domain, g.name, "v");
    c.setPath(g.path);
    c.setSecure(g.secure);
    // An invalid date is not passed on, which leaves the cookie a session cookie.
    if (g.expires.isValid()) c.setExpirationDate(g.expires);
    cookies->onCookieAdded(c);
  }
  // Cookies are joined by a semicolon without a blank, in the order of their names. The path
  // /account covers itself and /account/settings but not /accounts, since a match has to end at a
  // slash. The host-only cookie of evil.example.com does not reach sub.evil.example.com, while the
  // one for .example.com does.
  const struct {
    const char* link;
    const char* text;
  } cases[] = {
      {"https://b.co.uk/", ""},
      {"https://a.co.uk/x", "SID=v"},
      {"https://www.a.co.uk/x", "SID=v"},
      {"https://user2.github.io/", ""},
      {"https://user1.github.io/", "token=v"},
      {"https://www.example.com/", "shared=v"},
      {"https://evil.example.com/", "evil=v;shared=v"},
      {"https://sub.evil.example.com/", "shared=v"},
      {"https://path.test/account", "deep=v"},
      {"https://path.test/account/settings", "deep=v"},
      {"https://path.test/accounts", ""},
      {"https://path.test/", ""},
      {"http://secure.test/", ""},
      {"https://secure.test/", "sec=v"},
      {"https://old.test/", ""},
  };
  for (const auto& c : cases) {
    QString text;
    cookies->cookiesForUrl(c.link, text);
    EXPECT_EQ(text, QString(c.text)) << c.link;
  }

  const struct {
    const char* text;
    const char* key;
  } keys[] = {
      {"https://www.site.test/watch?v=1", "site.test"}, {"https://m.site.test/", "site.test"},
      {".site.test", "site.test"},                      {"b.co.uk", "b.co.uk"},
      {"https://user2.github.io/x", "user2.github.io"}, {"www.example.com", "example.com"},
      {"http://127.0.0.1:8080/x", "127.0.0.1"},         {"localhost", "localhost"},
  };
  for (const auto& k : keys) EXPECT_EQ(CookiesManage::siteKey(k.text), QString(k.key)) << k.text;

  QString param;
  // The text is changed in place: the first call leaves "5" in param, and the second appends to it
  // with a semicolon.
  EXPECT_EQ(CookiesManage::appendParam(5, param), "5");
  EXPECT_EQ(CookiesManage::appendParam(2, param), "5;2");
}

TEST_F(CookiesManageTest, TheCookieFileServesOnlyTheLinksOwnCookies) {
  // badsite.test ends in the same letters as site.test, so a comparison of text endings alone
  // would hand out "stolen"; the match has to begin at a dot.
  writeCookieFile({{".site.test", "sid", "1"},
                   {"a.site.test", "pref", "x"},
                   {"badsite.test", "stolen", "9"},
                   {".other.test", "o", "2"}});
  QString text;
  CookiesManage::instance()->cookiesForUrl("https://www.site.test/watch?v=1", text);
  EXPECT_EQ(text, "sid=1");
  QString sub;
  CookiesManage::instance()->cookiesForUrl("https://a.site.test/other", sub);
  // The subdomain gets its own cookie and the one of .site.test, ordered by name although the file
  // holds them the other way round.
  EXPECT_EQ(sub, "pref=x;sid=1");

  QString none;
  // Text without a host belongs to no site, so the answer stays empty.
  CookiesManage::instance()->cookiesForUrl("not a link", none);
  EXPECT_TRUE(none.isEmpty());
}

TEST_F(CookiesManageTest, TheBrowsersCookieColumnsAreHonoured) {
  // The browser's own schema: path, Secure and expiry (microseconds since
  // 1601, 0 for a session cookie).
  const qint64 to1601 = 11644473600LL * 1000000;
  // Qt counts milliseconds from 1970, so times 1000 gives microseconds, and the offset moves the
  // start to 1601. One second after 1970 would be 1000 * 1000 + 11644473600000000 =
  // 11644473601000000.
  const qint64 tomorrow = QDateTime::currentDateTimeUtc().addDays(1).toMSecsSinceEpoch() * 1000 + to1601;
  const qint64 yesterday = QDateTime::currentDateTimeUtc().addDays(-1).toMSecsSinceEpoch() * 1000 + to1601;
  // host_key is the second column here and the first in the smallest file, so a reader has to find
  // the columns by name and not by position.
  writeCookieFile("creation_utc INTEGER, host_key TEXT, name TEXT, value TEXT, path TEXT, expires_utc INTEGER, "
                  "is_secure INTEGER",
                  {{0, "site.test", "open", "v", "/", 0, 0},
                   {0, "site.test", "safe", "v", "/", tomorrow, 1},
                   {0, "site.test", "stale", "v", "/", yesterday, 0},
                   {0, "site.test", "deep", "v", "/a", 0, 0}});
  QString plain, secure, deep;
  CookiesManage::instance()->cookiesForUrl("http://site.test/", plain);
  CookiesManage::instance()->cookiesForUrl("https://site.test/", secure);
  CookiesManage::instance()->cookiesForUrl("https://site.test/a/b", deep);
  // Only "open" is left for this link: "safe" needs https, "stale" ran out yesterday, and "deep"
  // belongs to /a.
  EXPECT_EQ(plain, "open=v");
  EXPECT_EQ(secure, "open=v;safe=v");
  EXPECT_EQ(deep, "deep=v;open=v;safe=v");
}

TEST_F(CookiesManageTest, ClearForgetsEverySiteAndEmptiesTheFile) {
  writeCookieFile({{".site.test", "sid", "1"}});
  QString text;
  // Reading before clearing lets the manager take up the site first, so that clearing has to drop
  // what it remembers as well as the rows in the file.
  CookiesManage::instance()->cookiesForUrl("https://site.test/", text);
  ASSERT_EQ(text, "sid=1");
  CookiesManage::instance()->clearCookies();
  EXPECT_EQ(cookieRows(), 0);
  // The text still holds "sid=1" from the first call, so this also checks that cookiesForUrl
  // replaces the caller's text when it finds nothing.
  CookiesManage::instance()->cookiesForUrl("https://site.test/", text);
  EXPECT_TRUE(text.isEmpty());
}

// The browser's cookie file kept elsewhere with a link at its name: it is
// read and cleared where the link leads, and the link stays.
TEST_F(CookiesManageTest, TheCookieFileIsUsedThroughALinkAtItsName) {
  QTemporaryDir elsewhere;
  ASSERT_TRUE(elsewhere.isValid());
  const QString name = StoragePath::cookiesDbFile();
  const QString kept = elsewhere.filePath("Cookies");
  // The file is written under its usual name first, then moved away and replaced by the link, so
  // the reader meets a complete file behind the link.
  writeCookieFile({{".site.test", "sid", "1"}});
  ASSERT_TRUE(QFile::rename(name, kept));
  ASSERT_TRUE(QFile::link(kept, name));

  QString text;
  CookiesManage::instance()->cookiesForUrl("https://site.test/", text);
  EXPECT_EQ(text, "sid=1");
  CookiesManage::instance()->clearCookies();
  // Counting at the target shows that the real file was emptied; the next two checks show that the
  // link was not replaced by a new file or pointed elsewhere.
  EXPECT_EQ(cookieRows(kept), 0);
  EXPECT_TRUE(QFileInfo(name).isSymLink());
  EXPECT_EQ(QFileInfo(name).symLinkTarget(), kept);
}

TEST_F(CookiesManageTest, ALoginCookieReplaysThePendingRequestOnce) {
  CookiesManage* cookies = CookiesManage::instance();
  // A spy records only what is emitted after its creation, so all three exist before the request
  // is made.
  QSignalSpy login(cookies, &CookiesManage::toWebLogin);
  QSignalSpy replay(cookies, &CookiesManage::toRelaykitOpearate);
  QSignalSpy close(cookies, &CookiesManage::sCloseLoginWindow);
  apptest::MessageCapture log;

  cookies->requestWebLogin("https://www.site.test/signin", "https://site.test/watch?v=7", "12",
                           CookiesManage::RelayParse);
  ASSERT_EQ(login.count(), 1);
  EXPECT_EQ(login[0][0].toString(), "https://www.site.test/signin");

  // This is no login cookie, so nothing is replayed yet, but it is kept and appears in the
  // replayed cookie text below.
  cookies->onCookieAdded(cookie(".site.test", "pref", "secretvalue1"));
  EXPECT_EQ(replay.count(), 0);
  cookies->onCookieAdded(cookie("site.test", "LOGIN", "secretvalue2"));
  ASSERT_EQ(replay.count(), 1);
  // The replay hands back the link, kind and parameter of the request unchanged, together with the
  // site's cookies known by then, which spares the receiver a second lookup.
  EXPECT_EQ(replay[0][0].toString(), "https://site.test/watch?v=7");
  EXPECT_EQ(replay[0][1].toString(), "LOGIN=secretvalue2;pref=secretvalue1");
  EXPECT_EQ(replay[0][2].toInt(), int(CookiesManage::RelayParse));
  EXPECT_EQ(replay[0][3].toString(), "12");
  EXPECT_EQ(close.count(), 1);

  // Replayed once; later login cookies wait for the next request.
  cookies->onCookieAdded(cookie("site.test", "LOGIN", "v3"));
  // The first replay used up the pending request, so another login cookie of the same site finds
  // nothing to repeat.
  EXPECT_EQ(replay.count(), 1);
  // Removing the login cookie clears the flag.
  cookies->onCookieRemoved(cookie("site.test", "LOGIN", ""));
  EXPECT_FALSE(cookies->getCookieInfo("site.test")->loginSeen);
  // Both cookie values begin with "secretvalue", so one search covers the two of them.
  EXPECT_FALSE(log.joined().contains("secretvalue"));
}

TEST_F(CookiesManageTest, AnAccountDomainLoginIsFiledUnderTheVideoSite) {
  CookiesManage* cookies = CookiesManage::instance();
  QSignalSpy replay(cookies, &CookiesManage::toRelaykitOpearate);
  // The sign-in page is on google.com while the asking page is on youtube.com. The request waits
  // for the asking page's site.
  cookies->requestWebLogin("https://accounts.google.com/signin", "https://www.youtube.com/results?q=x", "3;0",
                           CookiesManage::RelaySearch);
  cookies->onCookieAdded(cookie(".google.com", "LOGIN", "1"));
  // The login cookie of google.com alone must not start the replay, since the video site has no
  // login cookie of its own yet.
  EXPECT_EQ(replay.count(), 0);
  cookies->onCookieAdded(cookie(".youtube.com", "LOGIN", "1"));
  ASSERT_EQ(replay.count(), 1);
  EXPECT_EQ(replay[0][3].toString(), "3;0");
}

TEST_F(CookiesManageTest, ALoginWithNoKnownSignInPageIsAskedOnTheAskingPageAndReplayed) {
  CookiesManage* cookies = CookiesManage::instance();
  QSignalSpy login(cookies, &CookiesManage::toWebLogin);
  QSignalSpy replay(cookies, &CookiesManage::toRelaykitOpearate);
  // With an empty sign-in address the asking page itself is opened, and the later replay still
  // carries the original link and parameter.
  cookies->requestWebLogin(QString(), "https://www.members.test/results?q=x", "5;0", CookiesManage::RelaySearch);
  ASSERT_EQ(login.count(), 1);
  EXPECT_EQ(login[0][0].toString(), "https://www.members.test/results?q=x");
  cookies->onCookieAdded(cookie(".members.test", "LOGIN", "1"));
  ASSERT_EQ(replay.count(), 1);
  EXPECT_EQ(replay[0][0].toString(), "https://www.members.test/results?q=x");
  EXPECT_EQ(replay[0][3].toString(), "5;0");
}

TEST_F(CookiesManageTest, TheSiteLoginDocumentKeepsTwoItemPairs) {
  CookiesManage* cookies = CookiesManage::instance();
  // Only the entries that are arrays of two items are kept: ["b"] is too short and 5 is no array.
  // Neither stops the reading of the entries around it.
  cookies->onSitesLoginUrlInfo("[[\"a\",\"https://a/login\"],[\"b\"],[\"c\",\"https://c/login\"],5]");
  const QMap<QString, QString> table = cookies->siteLoginTable();
  EXPECT_EQ(table.size(), 2);
  EXPECT_EQ(table.value("a"), "https://a/login");
  EXPECT_EQ(table.value("c"), "https://c/login");
  cookies->onSitesLoginUrlInfo("{\"not\":\"an array\"}");
  // A document that is no array leaves the former table as it was instead of emptying it.
  EXPECT_EQ(cookies->siteLoginTable().size(), 2);
}

}  // namespace
