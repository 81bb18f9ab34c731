// Site cookies from a live WebEngine profile: cookies a loopback page sets
// reach the engine's requests, clearing really clears, and a login in the
// browser replays the request that waited for it through the real engine
// and the application's test site scripts.
#include <gtest/gtest.h>

#include <QDir>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QWebEngineCookieStore>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <algorithm>
#include <filesystem>

#include "core/cookies_manage.h"
#include "core/vrelay_util.h"
#include "support/http_server.h"

namespace {

using testkit::Reply;
using testkit::RequestRecord;

constexpr int kDeadlineMs = 60000;

class CookieStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (qEnvironmentVariableIsEmpty("FETCHORA_ENGINE")) qputenv("FETCHORA_ENGINE", FETCHORA_TEST_ENGINE);
    ASSERT_TRUE(VrelayUtil::instance()->isLoaded());
    server_.handle("/set", [](const RequestRecord&) {
      return Reply{200, "<html><body>set</body></html>", "text/html", {{"Set-Cookie", "sid=abc123; Path=/"}}};
    });
    server_.handle("/login", [](const RequestRecord&) {
      return Reply{200, "<html><body>signed in</body></html>", "text/html", {{"Set-Cookie", "LOGIN=yes; Path=/"}}};
    });
    server_.handle("/echo", [](const RequestRecord&) { return Reply{200, "<html></html>", "text/html", {}}; });
    page_ = new QWebEnginePage(&profile_);
    CookiesManage::instance()->hookCookieStore(profile_.cookieStore());
  }
  void TearDown() override {
    delete page_;
    VrelayUtil::instance()->terminationAll();
  }

  QString link(const std::string& path) const { return QString::fromStdString(server_.url(path)); }
  bool load(const std::string& path) {
    QSignalSpy loaded(page_, &QWebEnginePage::loadFinished);
    page_->load(QUrl(link(path)));
    return loaded.wait(kDeadlineMs) && loaded[0][0].toBool();
  }
  QString cookiesFor(const std::string& path) {
    QString text;
    CookiesManage::instance()->cookiesForUrl(link(path), text);
    return text;
  }

  testkit::HttpServer server_;
  QWebEngineProfile profile_;  // off the record: nothing of the user's
  QWebEnginePage* page_ = nullptr;
};

TEST_F(CookieStoreTest, CookiesOfALoopbackPageReachTheRequestsAndClearingClears) {
  ASSERT_TRUE(load("/set"));
  ASSERT_TRUE(QTest::qWaitFor([&] { return cookiesFor("/watch?v=1") == "sid=abc123"; }, kDeadlineMs))
      << cookiesFor("/watch?v=1").toStdString();

  QSignalSpy removed(profile_.cookieStore(), &QWebEngineCookieStore::cookieRemoved);
  CookiesManage::instance()->clearCookies();
  ASSERT_TRUE(removed.wait(kDeadlineMs) || removed.count() > 0);
  EXPECT_TRUE(cookiesFor("/watch?v=1").isEmpty());
  // The browser itself no longer sends it.
  ASSERT_TRUE(load("/echo"));
  // The browser may ask for the site's icon at any time: the page's own
  // request is the one that counts.
  const auto requests = server_.requests();
  const auto echo = std::find_if(requests.rbegin(), requests.rend(),
                                 [](const auto& r) { return r.path == "/echo"; });
  ASSERT_NE(echo, requests.rend());
  EXPECT_EQ(echo->headers.count("Cookie"), 0u);
}

TEST_F(CookieStoreTest, ALoginInTheBrowserReplaysTheWaitingParse) {
  // The engine with the test site scripts, whose login cookie is "LOGIN".
  QTemporaryDir work;
  const std::filesystem::path root = std::filesystem::path(work.path().toStdString()) / "scripts";
  std::filesystem::create_directories(root / ".kavel/youtubedl3");
  std::filesystem::copy(FETCHORA_APP_SCRIPT_FIXTURE_DIR, root / ".kavel/youtubedl3",
                        std::filesystem::copy_options::recursive);
  VrelayUtil* engine = VrelayUtil::instance().data();
  engine->checkUpdateYoutbueDl(QString::fromStdString(root.string() + "/\"" + (root / "app").string()));
  ASSERT_TRUE(QTest::qWaitFor([&] { return engine->isLoginCookiesTagMatched("127.0.0.1", "LOGIN"); }, kDeadlineMs));

  QSignalSpy parsed(engine, &VrelayUtil::sParseUtubedlUrl);
  const QString watch = link("/watch/clip");
  const int parseId = engine->parseUtubedlUrl(watch);
  ASSERT_TRUE(QTest::qWaitFor([&] { return parsed.count() == 1; }, kDeadlineMs));

  // The page was told a login is needed; it files its request.
  CookiesManage* cookies = CookiesManage::instance();
  QSignalSpy toLogin(cookies, &CookiesManage::toWebLogin);
  QSignalSpy closeWindow(cookies, &CookiesManage::sCloseLoginWindow);
  cookies->requestWebLogin(link("/login"), watch, QString::number(parseId), CookiesManage::RelayParse);
  ASSERT_EQ(toLogin.count(), 1);
  ASSERT_TRUE(load("/login"));

  ASSERT_TRUE(QTest::qWaitFor([&] { return parsed.count() == 2; }, kDeadlineMs));
  EXPECT_EQ(closeWindow.count(), 1);
  EXPECT_EQ(parsed[1][0].toInt(), parseId);  // under the id the page holds
  const QJsonObject data = QJsonDocument::fromJson(parsed[1][2].toString().toUtf8()).object().value("data").toObject();
  EXPECT_EQ(data.value("cookies").toString(), "LOGIN=yes");
}

}  // namespace
