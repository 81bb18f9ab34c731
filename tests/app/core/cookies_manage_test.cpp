// Site cookies without a browser: the cookie-file fallback, the site keys,
// and the login replay driven by cookie reports (the engine's login test is
// the in-process stand-in here; the WebEngine lane covers the live store).
#include <gtest/gtest.h>

#include <QDir>
#include <QFileInfo>
#include <QSignalSpy>
#include <QSqlDatabase>
#include <QSqlQuery>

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
    fakeengine::setLoginMatcher([](const QString&, const QString& name) { return name == "LOGIN"; });
  }

  // A cookie file shaped like the browser's, with these rows.
  static void writeCookieFile(const QList<QStringList>& rows) {
    const QString path = StoragePath::cookiesDbFile();
    QDir().mkpath(QFileInfo(path).absolutePath());
    {
      QSqlDatabase db = QSqlDatabase::addDatabase("QSQLITE", "fixture");
      db.setDatabaseName(path);
      ASSERT_TRUE(db.open());
      QSqlQuery q(db);
      ASSERT_TRUE(q.exec("CREATE TABLE cookies (host_key TEXT, name TEXT, value TEXT)"));
      for (const QStringList& row : rows) {
        q.prepare("INSERT INTO cookies VALUES (?, ?, ?)");
        for (const QString& v : row) q.addBindValue(v);
        ASSERT_TRUE(q.exec());
      }
    }
    QSqlDatabase::removeDatabase("fixture");
  }

  static int cookieRows() {
    int n = -1;
    {
      QSqlDatabase db = QSqlDatabase::addDatabase("QSQLITE", "check");
      db.setDatabaseName(StoragePath::cookiesDbFile());
      db.open();
      QSqlQuery q("SELECT COUNT(*) FROM cookies", db);
      if (q.next()) n = q.value(0).toInt();
    }
    QSqlDatabase::removeDatabase("check");
    return n;
  }

  static QNetworkCookie cookie(const char* domain, const char* name, const char* value) {
    QNetworkCookie c(name, value);
    c.setDomain(domain);
    return c;
  }
};

TEST_F(CookiesManageTest, SiteKeysAndHostMatches) {
  const struct {
    const char* text;
    const char* key;
  } keys[] = {
      {"https://www.site.test/watch?v=1", "site.test"}, {"https://m.site.test/", "site.test"},
      {".site.test", "site.test"},                      {"site.test", "site.test"},
      {"http://127.0.0.1:8080/x", "127.0.0.1"},         {"localhost", "localhost"},
  };
  for (const auto& k : keys) EXPECT_EQ(CookiesManage::siteKey(k.text), QString(k.key)) << k.text;

  const struct {
    const char* hostKey;
    const char* host;
    bool match;
  } hosts[] = {
      {".site.test", "site.test", true},  {"site.test", "site.test", true},
      {"a.site.test", "site.test", true}, {".site.test", "m.site.test", true},
      {"badsite.test", "site.test", false}, {"site.test.evil", "site.test", false},
      {"", "site.test", false},
  };
  for (const auto& h : hosts)
    EXPECT_EQ(CookiesManage::hostMatches(h.hostKey, h.host), h.match) << h.hostKey << " " << h.host;

  QString param;
  EXPECT_EQ(CookiesManage::appendParam(5, param), "5");
  EXPECT_EQ(CookiesManage::appendParam(2, param), "5;2");
}

TEST_F(CookiesManageTest, TheCookieFileServesOnlyTheSitesOwnCookies) {
  writeCookieFile({{".site.test", "sid", "1"},
                   {"a.site.test", "pref", "x"},
                   {"badsite.test", "stolen", "9"},
                   {".other.test", "o", "2"}});
  QString text;
  CookiesManage::instance()->cookiesForUrl("https://www.site.test/watch?v=1", text);
  EXPECT_EQ(text, "sid=1;pref=x");
  // Now held in memory (no login seen): the record answers without the file.
  QString again;
  CookiesManage::instance()->cookiesForUrl("https://site.test/other", again);
  EXPECT_EQ(again, "pref=x;sid=1");

  QString none;
  CookiesManage::instance()->cookiesForUrl("not a link", none);
  EXPECT_TRUE(none.isEmpty());
}

TEST_F(CookiesManageTest, ClearForgetsEverySiteAndEmptiesTheFile) {
  writeCookieFile({{".site.test", "sid", "1"}});
  QString text;
  CookiesManage::instance()->cookiesForUrl("https://site.test/", text);
  ASSERT_EQ(text, "sid=1");
  CookiesManage::instance()->clearCookies();
  EXPECT_EQ(cookieRows(), 0);
  CookiesManage::instance()->cookiesForUrl("https://site.test/", text);
  EXPECT_TRUE(text.isEmpty());
}

TEST_F(CookiesManageTest, ALoginCookieReplaysThePendingRequestOnce) {
  CookiesManage* cookies = CookiesManage::instance();
  QSignalSpy login(cookies, &CookiesManage::toWebLogin);
  QSignalSpy replay(cookies, &CookiesManage::toRelaykitOpearate);
  QSignalSpy close(cookies, &CookiesManage::sCloseLoginWindow);
  apptest::MessageCapture log;

  cookies->requestWebLogin("https://www.site.test/signin", "https://site.test/watch?v=7", "12",
                           CookiesManage::RelayParse);
  ASSERT_EQ(login.count(), 1);
  EXPECT_EQ(login[0][0].toString(), "https://www.site.test/signin");

  cookies->onCookieAdded(cookie(".site.test", "pref", "secretvalue1"));
  EXPECT_EQ(replay.count(), 0);
  cookies->onCookieAdded(cookie("site.test", "LOGIN", "secretvalue2"));
  ASSERT_EQ(replay.count(), 1);
  EXPECT_EQ(replay[0][0].toString(), "https://site.test/watch?v=7");
  EXPECT_EQ(replay[0][1].toString(), "LOGIN=secretvalue2;pref=secretvalue1");
  EXPECT_EQ(replay[0][2].toInt(), int(CookiesManage::RelayParse));
  EXPECT_EQ(replay[0][3].toString(), "12");
  EXPECT_EQ(close.count(), 1);

  // Replayed once; later login cookies wait for the next request.
  cookies->onCookieAdded(cookie("site.test", "LOGIN", "v3"));
  EXPECT_EQ(replay.count(), 1);
  // Removing the login cookie clears the flag.
  cookies->onCookieRemoved(cookie("site.test", "LOGIN", ""));
  EXPECT_FALSE(cookies->getCookieInfo("site.test")->loginSeen);
  EXPECT_FALSE(log.joined().contains("secretvalue"));
}

TEST_F(CookiesManageTest, AnAccountDomainLoginIsFiledUnderTheVideoSite) {
  CookiesManage* cookies = CookiesManage::instance();
  QSignalSpy replay(cookies, &CookiesManage::toRelaykitOpearate);
  cookies->requestWebLogin("https://accounts.google.com/signin", "https://www.youtube.com/results?q=x", "3;0",
                           CookiesManage::RelaySearch);
  cookies->onCookieAdded(cookie(".google.com", "LOGIN", "1"));
  EXPECT_EQ(replay.count(), 0);
  cookies->onCookieAdded(cookie(".youtube.com", "LOGIN", "1"));
  ASSERT_EQ(replay.count(), 1);
  EXPECT_EQ(replay[0][3].toString(), "3;0");
}

TEST_F(CookiesManageTest, TheSiteLoginDocumentKeepsTwoItemPairs) {
  CookiesManage* cookies = CookiesManage::instance();
  cookies->onSitesLoginUrlInfo("[[\"a\",\"https://a/login\"],[\"b\"],[\"c\",\"https://c/login\"],5]");
  const QMap<QString, QString> table = cookies->siteLoginTable();
  EXPECT_EQ(table.size(), 2);
  EXPECT_EQ(table.value("a"), "https://a/login");
  EXPECT_EQ(table.value("c"), "https://c/login");
  cookies->onSitesLoginUrlInfo("{\"not\":\"an array\"}");
  EXPECT_EQ(cookies->siteLoginTable().size(), 2);
}

}  // namespace
