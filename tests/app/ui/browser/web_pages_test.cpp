// The browser pages under Xvfb with the real QtWebEngine: pages come from
// the loopback server only. The online page, its navigation policy, the
// popup cap, the floating download button, the site-login window and
// clearing the browsing data.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QProcess>
#include <QScreen>
#include <QWebEngineView>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>
#include <QWebEngineCookieStore>
#include <QWebEngineProfile>
#include <memory>
#include <unistd.h>

#include "app_test_kit.h"
#include "core/cookies_manage.h"
#include "core/data_manage.h"
#include "core/event_loop_stall.h"
#include "core/vrelay_util.h"
#include "fake_engine.h"
#include "browser/page_answer_wait.h"
#include "support/flooding_page.h"
#include "support/http_server.h"
#include "ui/browser/vlink_web_view.h"
#include "ui/browser/vonline_wd.h"
#include "ui/browser/vonline_web_wd.h"
#include "ui/browser/vweb_login_window.h"
#include "ui/browser/web_bridge.h"
#include "ui/dialogs/vdialogs.h"
#include "ui/parse/vonline_parse_wd.h"
#include "ui/parse/vparse_result_container.h"
#include "ui/shell/main_window.h"
#include "ui/vlogin_notice.h"
#include "ui_answers.h"

namespace {

constexpr int kWait = 20000;

QUrl pageUrl(int id) {
  VWebEnginePage* page = WebBridge::instance()->getPage(id, false);
  return page ? page->url() : QUrl();
}

bool loaded(int id, const QString& url) {
  return QTest::qWaitFor([&] { return pageUrl(id).toString() == url; }, kWait);
}

std::string html(const std::string& body) { return "<html><body>" + body + "</body></html>"; }

class WebPages : public ::testing::Test {
 protected:
  void SetUp() override {
    server.serve("/", html("front"), "text/html");
    server.serve("/watch", html("<a id='f' href='file:///etc/hostname'>f</a>"), "text/html");
    page.resize(1000, 700);
    page.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&page));
  }
  void TearDown() override { VDialogs::setModalHook(nullptr); }

  QString url(const std::string& path) { return QString::fromStdString(server.url(path)); }
  // The site-login window the main window opens when a site asks for a
  // login on this page.
  VWebLoginWindow* askLogin(const std::string& path) {
    if (!mainWindow) {
      mainWindow = std::make_unique<MainWindow>();
      mainWindow->show();
    }
    emit CookiesManage::instance()->toWebLogin(url(path));
    return mainWindow->loginWindow();
  }
  void type(const QString& text) {
    page.urlEdit()->setText(text);
    QTest::keyClick(page.urlEdit(), Qt::Key_Return);
  }

  testkit::HttpServer server;
  VOnlineWd page;
  std::unique_ptr<MainWindow> mainWindow;
};

TEST_F(WebPages, AddressBarAndLinksStayOnTheWeb) {
  type(url("/watch"));
  ASSERT_TRUE(loaded(1, url("/watch")));
  // Nothing but web links from the address bar.
  for (const char* refused : {"file:///etc/hostname", "javascript:alert(1)", "ftp://127.0.0.1/x"}) {
    type(QString::fromLatin1(refused));
    EXPECT_EQ(pageUrl(1).toString(), url("/watch")) << refused;
  }
  // A page's own navigation to a local file is refused by the page.
  VWebEnginePage* web = WebBridge::instance()->getPage(1, false);
  web->runJavaScript(QStringLiteral("location.href='file:///etc/hostname'"));
  web->runJavaScript(QStringLiteral("document.getElementById('f').click()"));
  QTest::qWait(300);  // nothing to wait for: the refused navigation leaves no event
  EXPECT_EQ(pageUrl(1).toString(), url("/watch"));
  EXPECT_FALSE(VWebEnginePage::isAllowedUrl(QUrl(QStringLiteral("javascript:location='file:///'"))));
  EXPECT_EQ(VWebEnginePage::addressUrl(QStringLiteral("about:blank")), QUrl(QStringLiteral("about:blank")));
  EXPECT_EQ(VWebEnginePage::addressUrl(QStringLiteral("127.0.0.1:8/x")).scheme(), QStringLiteral("http"));
}

TEST_F(WebPages, PopupsAreCappedAndFreed) {
  WebBridge* bridge = WebBridge::instance();
  QList<QPointer<VWebEnginePage>> popups;
  for (int i = 0; i < WebBridge::kMaxPopups; ++i) {
    VWebEnginePage* popup = bridge->createPopupPage();
    ASSERT_NE(popup, nullptr) << i;
    popups << popup;
  }
  EXPECT_GE(popups.first()->pageId(), 162);
  EXPECT_EQ(bridge->createPopupPage(), nullptr) << "the cap holds";
  for (const QPointer<VWebEnginePage>& popup : popups) bridge->removePage(popup->pageId());
  EXPECT_TRUE(QTest::qWaitFor([&] {
    for (const QPointer<VWebEnginePage>& popup : popups)
      if (popup) return false;
    return true;
  }, kWait));
  EXPECT_EQ(bridge->popupCount(), 0);
  EXPECT_NE(bridge->createPopupPage(), nullptr);
}

TEST_F(WebPages, FloatingButtonShowsOnVideoPagesAndListsQualities) {
  VOnlineParseWd* floating = page.webWd()->parseWd();
  type(url("/"));
  ASSERT_TRUE(loaded(1, url("/")));
  EXPECT_FALSE(floating->isVisible()) << "a site's front page has no download";
  type(url("/watch"));
  ASSERT_TRUE(loaded(1, url("/watch")));
  ASSERT_TRUE(QTest::qWaitFor([&] { return floating->isVisible(); }, kWait));
  EXPECT_EQ(floating->state(), VOnlineParseWd::StButton);
  EXPECT_EQ(floating->geometry().top(), 80);

  fakeengine::clearCalls();
  QTest::mouseClick(floating->findChild<QPushButton*>(QStringLiteral("onlineDownloadBtn")), Qt::LeftButton);
  ASSERT_EQ(fakeengine::callsOf(QStringLiteral("parseUtubedlUrl")).size(), 1);
  EXPECT_EQ(fakeengine::lastOf(QStringLiteral("parseUtubedlUrl")).text, url("/watch"));
  EXPECT_EQ(floating->state(), VOnlineParseWd::StAnalysing);
  const QByteArray answer =
      R"({"code":{"error":"0000","source_url":"SRC"},"data":{"info":{"title":"Clip","thumbnail":"",)"
      R"("description":"","duration":"10","view_count":"1","publishedAt":""},"meta":{},)"
      R"("videos":[{"ext":"mp4","fileSize":"1MB","url":"v1","origin_audio_url":"","formatNote":"720p","hd":true},)"
      R"({"ext":"mp4","fileSize":"1MB","url":"v2","origin_audio_url":"","formatNote":"360p","hd":false}],)"
      R"("audios":[],"subtitles":[{"abbr":"en","showname":"English","url":"s"}]}})";
  fakeengine::answerParse(floating->awaitedCallbackId(), 200, answer);
  ASSERT_TRUE(QTest::qWaitFor([&] { return floating->state() == VOnlineParseWd::StResult; }, kWait));
  EXPECT_EQ(floating->popup()->rows().size(), 4);  // two videos, music, subtitles
  EXPECT_EQ(floating->size(), QSize(570, 110 + 40 * 4));

  // A failed parse leaves Retry and the close button.
  QTest::mouseClick(floating->findChild<QPushButton*>(QStringLiteral("onlineParseCloseBtn")), Qt::LeftButton);
  QTest::mouseClick(floating->findChild<QPushButton*>(QStringLiteral("onlineDownloadBtn")), Qt::LeftButton);
  fakeengine::answerParse(floating->awaitedCallbackId(), 429, "{}");
  ASSERT_TRUE(QTest::qWaitFor([&] { return floating->state() == VOnlineParseWd::StFailed; }, kWait));
  ASSERT_NE(floating->retryButton(), nullptr);
  EXPECT_TRUE(floating->retryButton()->isVisible());
  EXPECT_TRUE(floating->findChild<QPushButton*>(QStringLiteral("onlineParseCloseBtn"))->isVisible());
}

TEST_F(WebPages, LoginWindowLoadsSecurePagesAndClearingEmptiesTheCookieStore) {
  server.handle("/signin", [](const testkit::RequestRecord&) {
    testkit::Reply reply;
    reply.contentType = "text/html";
    reply.body = html("signed in");
    reply.headers.push_back({"Set-Cookie", "SID=secret-value; Path=/"});
    return reply;
  });
  std::atomic<int> cookieSeen{0};
  server.handle("/echo", [&](const testkit::RequestRecord& request) {
    cookieSeen = request.headers.count("Cookie") ? 1 : 2;
    testkit::Reply reply;
    reply.contentType = "text/html";
    reply.body = html("echo");
    return reply;
  });
  QSignalSpy abandoned(VLoginNotice::instance(), &VLoginNotice::sLoginAbandoned);
  VWebLoginWindow* login = askLogin("/signin");
  ASSERT_NE(login, nullptr);
  EXPECT_TRUE(login->isVisible());
  ASSERT_TRUE(loaded(2, url("/signin")));
  // The login page's cookie reached the site-cookie manager (page 2 hooked the store).
  QString cookies;
  ASSERT_TRUE(QTest::qWaitFor([&] {
    CookiesManage::instance()->cookiesForUrl(url("/watch"), cookies);
    return cookies.contains(QStringLiteral("SID="));
  }, kWait));
  // A plain-http sign-in page elsewhere than this machine is refused.
  emit CookiesManage::instance()->toWebLogin(QStringLiteral("http://192.0.2.1/signin"));
  EXPECT_EQ(mainWindow->loginWindow(), login);
  EXPECT_EQ(pageUrl(2).host(), QStringLiteral("127.0.0.1"));
  emit CookiesManage::instance()->sCloseLoginWindow();
  EXPECT_FALSE(login->isVisible());
  EXPECT_EQ(abandoned.count(), 0);

  // The browser sends the cookie; after clearing it no longer does.
  type(url("/echo"));
  ASSERT_TRUE(QTest::qWaitFor([&] { return cookieSeen.load() != 0; }, kWait));
  EXPECT_EQ(cookieSeen.load(), 1);
  QString told;
  VDialogs::setModalHook([&](QDialog* dialog) {
    told = dialog->findChild<QLabel*>(QStringLiteral("qt_msgbox_label"))->text();
    return 0;
  });
  QTest::mouseClick(page.findChild<QPushButton*>(QStringLiteral("online_clearBtn")), Qt::LeftButton);
  EXPECT_TRUE(told.contains(QStringLiteral("Cookies")));
  cookieSeen = 0;
  QTest::qWait(500);  // the store deletes asynchronously; there is no signal for "all gone"
  page.findChild<QPushButton*>(QStringLiteral("online_refreshBtn"))->click();
  ASSERT_TRUE(QTest::qWaitFor([&] { return cookieSeen.load() != 0; }, kWait));
  EXPECT_EQ(cookieSeen.load(), 2) << "the cookie store was really emptied";
}

TEST_F(WebPages, ClearCacheClearsSiteStorageAndSaysSo) {
  // A site that keeps data in local storage and IndexedDB.
  server.serve("/store",
               "<html><body><script>"
               "localStorage.setItem('k', 'kept');"
               "const open = indexedDB.open('box', 1);"
               "open.onupgradeneeded = () => open.result.createObjectStore('s');"
               "open.onsuccess = () => {"
               "  const t = open.result.transaction('s', 'readwrite');"
               "  t.objectStore('s').put('v', 'k');"
               "  t.oncomplete = () => { document.title = 'stored'; };"
               "};"
               "</script></body></html>",
               "text/html");
  type(url("/store"));
  ASSERT_TRUE(QTest::qWaitFor([&] {
    VWebEnginePage* web = WebBridge::instance()->getPage(1, false);
    return web && web->title() == QStringLiteral("stored");
  }, kWait));
  const QString storage = QWebEngineProfile::defaultProfile()->persistentStoragePath();
  EXPECT_EQ(storage, WebBridge::siteStorageFolder());
  ASSERT_TRUE(QTest::qWaitFor([&] { return QDir(storage + QStringLiteral("/IndexedDB")).exists(); }, kWait));

  QString told;
  VDialogs::setModalHook([&](QDialog* dialog) {
    told = dialog->findChild<QLabel*>(QStringLiteral("qt_msgbox_label"))->text();
    return 0;
  });
  QTest::mouseClick(page.findChild<QPushButton*>(QStringLiteral("online_clearBtn")), Qt::LeftButton);
  EXPECT_TRUE(told.contains(QStringLiteral("Cookies"))) << told.toStdString();
  EXPECT_TRUE(told.contains(QStringLiteral("local storage, IndexedDB"))) << told.toStdString();
  // The browser is running: the storage goes at the next start, before the
  // browser opens it again.
  EXPECT_TRUE(told.contains(QStringLiteral("next starts"))) << told.toStdString();
  EXPECT_TRUE(WebBridge::clearPendingSiteStorage());
  EXPECT_FALSE(QDir(storage + QStringLiteral("/IndexedDB")).exists());
  EXPECT_FALSE(QDir(storage + QStringLiteral("/Local Storage")).exists());
  EXPECT_FALSE(WebBridge::clearPendingSiteStorage()) << "cleared once";
}

TEST_F(WebPages, TabsOpenedWithinTheDelayAreEachShownOrDeleted) {
  type(url("/"));
  ASSERT_TRUE(loaded(1, url("/")));
  WebBridge* bridge = WebBridge::instance();
  // Two quick opens of a target=_blank link: each new tab page reaches the
  // online page as a site's tab does.
  QList<QPointer<VWebEnginePage>> tabs;
  for (const char* path : {"/watch?v=1", "/watch?v=2"}) {
    VWebEnginePage* tab = bridge->createPopupPage();
    ASSERT_NE(tab, nullptr);
    tab->load(QUrl(url(path)));
    emit bridge->createNewWebPage(tab);
    tabs << tab;
  }
  // The last one is shown as page 1; the other is gone, not running unseen.
  ASSERT_TRUE(QTest::qWaitFor([&] { return bridge->getPage(1, false) == tabs[1].data(); }, kWait));
  EXPECT_TRUE(QTest::qWaitFor([&] { return tabs[0].isNull(); }, kWait)) << "the first tab page was leaked";
  EXPECT_EQ(bridge->popupCount(), 0);
  EXPECT_TRUE(loaded(1, url("/watch?v=2")));
}

TEST_F(WebPages, TheFloatingPopupForgetsTheLastPagesAnswerOnNavigation) {
  VOnlineParseWd* floating = page.webWd()->parseWd();
  auto* download = floating->findChild<QPushButton*>(QStringLiteral("onlineDownloadBtn"));
  const QByteArray answer =
      R"({"code":{"error":"0000","source_url":"SRC"},"data":{"info":{"title":"Clip","thumbnail":"",)"
      R"("description":"","duration":"10","view_count":"1","publishedAt":""},"meta":{},)"
      R"("videos":[{"ext":"mp4","fileSize":"1MB","url":"v1","origin_audio_url":"","formatNote":"720p","hd":true}],)"
      R"("audios":[],"subtitles":[]}})";
  type(url("/watch?v=1"));
  ASSERT_TRUE(loaded(1, url("/watch?v=1")));
  ASSERT_TRUE(QTest::qWaitFor([&] { return floating->isVisible(); }, kWait));
  QTest::mouseClick(download, Qt::LeftButton);
  fakeengine::answerParse(floating->awaitedCallbackId(), 200, answer);
  ASSERT_TRUE(QTest::qWaitFor([&] { return floating->state() == VOnlineParseWd::StResult; }, kWait));

  // Another video: the first one's qualities must not be offered there.
  type(url("/watch?v=2"));
  ASSERT_TRUE(loaded(1, url("/watch?v=2")));
  EXPECT_TRUE(QTest::qWaitFor([&] { return floating->state() == VOnlineParseWd::StButton; }, kWait));
  EXPECT_TRUE(floating->popup()->rows().isEmpty());
  EXPECT_TRUE(floating->result()->title.isEmpty());

  // A parse on its way when the user moves on is cancelled, and its late
  // answer shows nothing.
  fakeengine::clearCalls();
  QTest::mouseClick(download, Qt::LeftButton);
  const int pending = floating->awaitedCallbackId();
  ASSERT_EQ(floating->state(), VOnlineParseWd::StAnalysing);
  type(url("/watch?v=3"));
  ASSERT_TRUE(loaded(1, url("/watch?v=3")));
  ASSERT_TRUE(QTest::qWaitFor([&] { return floating->state() == VOnlineParseWd::StButton; }, kWait));
  ASSERT_EQ(fakeengine::callsOf(QStringLiteral("cancelDownoad")).size(), 1);
  EXPECT_EQ(fakeengine::lastOf(QStringLiteral("cancelDownoad")).text, QString::number(pending));
  fakeengine::answerParse(pending, 200, answer);
  QCoreApplication::processEvents();
  EXPECT_EQ(floating->state(), VOnlineParseWd::StButton);
  EXPECT_TRUE(floating->popup()->rows().isEmpty());
}

// The engine's answer when its site scripts could not be started.
const QByteArray kScriptsNotStarted = R"({"code":{"error":"50002","msg":"init failed"},"data":null})";

TEST_F(WebPages, AFailedParseSaysWhyUnderRetry) {
  VOnlineParseWd* floating = page.webWd()->parseWd();
  type(url("/watch"));
  ASSERT_TRUE(loaded(1, url("/watch")));
  ASSERT_TRUE(QTest::qWaitFor([&] { return floating->isVisible(); }, kWait));
  auto* download = floating->findChild<QPushButton*>(QStringLiteral("onlineDownloadBtn"));
  const struct {
    int http;
    QByteArray text;
    const char* reason;
  } cases[] = {
      {400, R"({"code":{"error":"10002","msg":"ERROR: Unsupported URL: http://x/"},"data":null})",
       "This link is not supported."},
      {200, R"({"code":{"error":"10002","msg":"ERROR: boom in the extractor"},"data":null})",
       "The site scripts failed: boom in the extractor"},
      {200, kScriptsNotStarted, "The site scripts are not installed yet. Fetchora will try again with the next search."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    QTest::mouseClick(download, Qt::LeftButton);
    fakeengine::answerParse(floating->awaitedCallbackId(), c.http, c.text);
    ASSERT_TRUE(QTest::qWaitFor([&] { return floating->state() == VOnlineParseWd::StFailed; }, kWait));
    auto* line = floating->findChild<QLabel*>(QStringLiteral("onlineParseReasonLab"));
    ASSERT_NE(line, nullptr);
    EXPECT_EQ(line->text(), QString::fromLatin1(c.reason));
    EXPECT_TRUE(line->isVisible());
    EXPECT_GE(line->y(), floating->retryButton()->geometry().bottom()) << "under Retry";
    // All of it in the white popup: off the strip, and every line inside.
    auto* strip = floating->findChild<QWidget*>(QStringLiteral("onlineLeftBarWd"));
    const QRect stripRect(strip->mapTo(floating, QPoint(0, 0)), strip->size());
    EXPECT_FALSE(line->geometry().intersects(stripRect)) << "over the strip";
    EXPECT_TRUE(floating->rect().contains(line->geometry()));
    EXPECT_LE(line->heightForWidth(line->width()), line->height()) << "the reason runs out of its place";
    QTest::mouseClick(floating->findChild<QPushButton*>(QStringLiteral("onlineParseCloseBtn")), Qt::LeftButton);
  }
}

TEST_F(WebPages, TheFloatingPanelRefusesAnAnswerPastTheBoundAndShowsALargeOne) {
  VOnlineParseWd* floating = page.webWd()->parseWd();
  type(url("/watch"));
  ASSERT_TRUE(loaded(1, url("/watch")));
  ASSERT_TRUE(QTest::qWaitFor([&] { return floating->isVisible(); }, kWait));
  // One medium whose description has the size asked for.
  const auto clip = [](int descriptionBytes) {
    QJsonObject data = answers::medium({answers::video("720p")}, {}, {});
    QJsonObject info = data.value("info").toObject();
    info.insert("description", QString(descriptionBytes, QLatin1Char('d')));
    data.insert("info", info);
    return answers::parsed(data);
  };
  const struct {
    const char* name;
    QByteArray answer;
    int state;
    const char* reason;
  } cases[] = {
      {"past the bound", clip(VrelayUtil::kMostAnswerBytes), VOnlineParseWd::StFailed,
       "The site scripts' answer was too large to read."},
      {"large, under the bound", clip(3 * 1024 * 1024), VOnlineParseWd::StResult, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    QTest::mouseClick(floating->findChild<QPushButton*>(QStringLiteral("onlineDownloadBtn")), Qt::LeftButton);
    fakeengine::answerParse(floating->awaitedCallbackId(), 200, c.answer);
    ASSERT_TRUE(QTest::qWaitFor([&] { return floating->state() == c.state; }, kWait)) << floating->state();
    if (c.reason) {
      EXPECT_EQ(floating->findChild<QLabel*>(QStringLiteral("onlineParseReasonLab"))->text(), QString::fromLatin1(c.reason));
    } else {
      EXPECT_EQ(floating->result()->videos().size(), 1);
    }
    QTest::mouseClick(floating->findChild<QPushButton*>(QStringLiteral("onlineParseCloseBtn")), Qt::LeftButton);
  }
}

TEST_F(WebPages, WithoutScriptsRetryOnTheFloatingPanelUpdatesThemAgain) {
  // As the program's start does, before any page is parsed.
  VrelayUtil::instance()->checkUpdateYoutbueDl(MainWindow::workPathSpec());
  VOnlineParseWd* floating = page.webWd()->parseWd();
  type(url("/watch"));
  ASSERT_TRUE(loaded(1, url("/watch")));
  ASSERT_TRUE(QTest::qWaitFor([&] { return floating->isVisible(); }, kWait));
  QTest::mouseClick(floating->findChild<QPushButton*>(QStringLiteral("onlineDownloadBtn")), Qt::LeftButton);
  fakeengine::answerParse(floating->awaitedCallbackId(), 200, kScriptsNotStarted);
  ASSERT_TRUE(QTest::qWaitFor([&] { return floating->state() == VOnlineParseWd::StFailed; }, kWait));

  fakeengine::clearCalls();
  QTest::mouseClick(floating->retryButton(), Qt::LeftButton);
  const QList<FakeCall> calls = fakeengine::calls();
  ASSERT_EQ(calls.size(), 2);
  EXPECT_EQ(calls[0].name, QStringLiteral("checkUpdateYoutbueDl"));
  EXPECT_EQ(calls[0].text, MainWindow::workPathSpec());
  EXPECT_EQ(calls[1].name, QStringLiteral("parseUtubedlUrl"));
  // Once per answer that said so: a parse that works does not update again.
  fakeengine::answerParse(floating->awaitedCallbackId(), 200, R"({"code":{"error":"10002","msg":"x"}})");
  ASSERT_TRUE(QTest::qWaitFor([&] { return floating->state() == VOnlineParseWd::StFailed; }, kWait));
  fakeengine::clearCalls();
  QTest::mouseClick(floating->retryButton(), Qt::LeftButton);
  EXPECT_TRUE(fakeengine::callsOf(QStringLiteral("checkUpdateYoutbueDl")).isEmpty());
}

TEST_F(WebPages, APageThatCannotLoadShowsTheBrowsersReason) {
  // A port nobody listens on: the connection is refused.
  quint16 closedPort = 0;
  {
    testkit::HttpServer gone;
    closedPort = static_cast<quint16>(gone.port());
  }
  const QString dead = QStringLiteral("http://127.0.0.1:%1/").arg(closedPort);
  type(dead);
  VWebEnginePage* web = WebBridge::instance()->getPage(1, false);
  ASSERT_NE(web, nullptr);
  // Answers may come after the wait: they write into a copy they share.
  const auto shown = std::make_shared<QString>();
  const bool told = QTest::qWaitFor([&] {
    web->toPlainText([shown](const QString& text) { *shown = text; });
    return !shown->trimmed().isEmpty();
  }, kWait);
  EXPECT_TRUE(told) << "a white page instead of the reason";
}

// The widgets of the floating button that are on show, besides the round
// button itself; a closed panel leaves none of them behind.
QStringList panelPartsOnShow(VOnlineParseWd* floating) {
  QStringList shown;
  for (QWidget* part : floating->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly))
    if (part->isVisibleTo(floating) && part->objectName() != QLatin1String("onlineDownloadBtn"))
      shown << part->objectName();
  return shown;
}

TEST_F(WebPages, AClosedFloatingPanelLeavesNothingOnThePage) {
  VOnlineParseWd* floating = page.webWd()->parseWd();
  auto* download = floating->findChild<QPushButton*>(QStringLiteral("onlineDownloadBtn"));
  type(url("/watch"));
  ASSERT_TRUE(loaded(1, url("/watch")));
  ASSERT_TRUE(QTest::qWaitFor([&] { return floating->isVisible(); }, kWait));
  const QRect buttonOnly = floating->geometry();

  // The top right corner of the page as the screen shows it, the mouse away
  // from the button; the panels all open there.
  QWidget* window = page.window();
  QWidget* view = floating->parentWidget();
  const QRect corner(view->mapTo(window, QPoint(view->width() - 320, 60)), QSize(320, 300));
  QScreen* screen = window->screen();
  const auto cornerShot = [&] {
    QTest::mouseMove(window, QPoint(5, window->height() - 5));
    return screen->grabWindow(window->winId(), corner.x(), corner.y(), corner.width(), corner.height()).toImage();
  };
  QImage before;
  ASSERT_TRUE(QTest::qWaitFor([&] {
    const QImage now = cornerShot();
    const bool settled = !now.isNull() && now == before;
    before = now;
    return settled;
  }, kWait));

  QTest::mouseClick(download, Qt::LeftButton);
  fakeengine::answerParse(floating->awaitedCallbackId(), 400,
                          R"({"code":{"error":"10002","msg":"ERROR: Unsupported URL: http://x/"},"data":null})");
  ASSERT_TRUE(QTest::qWaitFor([&] { return floating->state() == VOnlineParseWd::StFailed; }, kWait));
  ASSERT_TRUE(QTest::qWaitFor([&] { return cornerShot() != before; }, kWait)) << "the panel never showed";
  QTest::mouseClick(floating->findChild<QPushButton*>(QStringLiteral("onlineParseCloseBtn")), Qt::LeftButton);
  ASSERT_EQ(floating->state(), VOnlineParseWd::StButton);
  EXPECT_TRUE(panelPartsOnShow(floating).isEmpty()) << panelPartsOnShow(floating).join(' ').toStdString();
  EXPECT_EQ(floating->geometry(), buttonOnly);
  // The screen shows the page and the round button again, and nothing of
  // the panel's words.
  EXPECT_TRUE(QTest::qWaitFor([&] { return cornerShot() == before; }, kWait)) << "the panel's text stayed painted";
}

TEST_F(WebPages, TheFloatingButtonStaysInsideTheViewWhenASourcePageOpens) {
  page.hide();
  MainWindow window;
  window.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
  emit DataManage::instance()->sSwitchMainwindowPage(DownloadedPage);
  DataManage::instance()->viewSourceLink(url("/watch"));
  auto* online = window.findChild<VOnlineWebWd*>();
  ASSERT_NE(online, nullptr);
  VOnlineParseWd* floating = online->parseWd();
  ASSERT_TRUE(loaded(1, url("/watch")));
  ASSERT_TRUE(QTest::qWaitFor([&] { return floating->isVisible(); }, kWait));
  auto* round = floating->findChild<QPushButton*>(QStringLiteral("onlineDownloadBtn"));
  // Wherever the view's size comes from (the page shown late, the window
  // made narrower), the button keeps its place at the top right, whole.
  for (const int narrower : {0, 120}) {
    SCOPED_TRACE(narrower);
    if (narrower) {
      const int width = online->width();
      window.resize(window.width() - narrower, window.height());
      ASSERT_TRUE(QTest::qWaitFor([&] { return online->width() < width; }, kWait));
    }
    const QRect inView(round->mapTo(online, QPoint(0, 0)), round->size());
    EXPECT_TRUE(online->rect().contains(inView)) << inView.x() << "," << inView.y() << " " << inView.width() << "x"
                                                 << inView.height() << " in " << online->width() << "x"
                                                 << online->height();
    EXPECT_EQ(floating->geometry(), QRect(online->rect().right() - 45 - 160, 80, 160, 160))
        << "the same place as on a page opened from the address bar";
  }
}

TEST_F(WebPages, TheLoginWindowForAnEmptyRefusalSaysWhereAndWhatToDo) {
  server.handle("/members", [](const testkit::RequestRecord&) {
    testkit::Reply reply;
    reply.status = 401;
    reply.contentType = "text/html";
    return reply;
  });
  QSignalSpy abandoned(VLoginNotice::instance(), &VLoginNotice::sLoginAbandoned);
  VWebLoginWindow* login = askLogin("/members");
  ASSERT_NE(login, nullptr);
  ASSERT_TRUE(QTest::qWaitForWindowExposed(login));
  ASSERT_TRUE(loaded(2, url("/members")));
  auto* address = login->findChild<QLabel*>(QStringLiteral("addressLab"));
  auto* instruction = login->findChild<QLabel*>(QStringLiteral("instructionLab"));
  ASSERT_NE(address, nullptr);
  ASSERT_NE(instruction, nullptr);
  EXPECT_TRUE(address->isVisible());
  EXPECT_TRUE(instruction->isVisible());
  EXPECT_EQ(address->text(), url("/members"));
  EXPECT_EQ(instruction->text(), QStringLiteral("Sign in to 127.0.0.1, then close this window"));

  // Escape closes it as it closes the other dialogs, also while the page has
  // the keyboard; closing by hand is an abandoned login.
  login->activateWindow();
  QApplication::setActiveWindow(login);
  login->webView()->setFocus();
  ASSERT_TRUE(QTest::qWaitFor([&] { return QApplication::focusWidget() != nullptr; }, kWait));
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
  EXPECT_TRUE(QTest::qWaitFor([&] { return !login->isVisible(); }, kWait));
  EXPECT_EQ(abandoned.count(), 1);
}

// On a screen lower than its form (983x576 is what a 1024x600 netbook at
// 100 dpi offers) the login window shows whole: its close button and the
// page's lower edge stay on the screen. The lane of that screen runs it
// there; on a larger one it shows at its form's size.
TEST_F(WebPages, TheLoginWindowShowsWholeOnTheScreen) {
  VWebLoginWindow* login = askLogin("/");
  ASSERT_NE(login, nullptr);
  ASSERT_TRUE(QTest::qWaitForWindowExposed(login));
  const QRect room = login->screen()->availableGeometry();
  const QRect shown = login->frameGeometry();
  EXPECT_TRUE(room.contains(shown)) << shown.width() << "x" << shown.height() << "+" << shown.x() << "+"
                                    << shown.y() << " on " << room.width() << "x" << room.height();
  EXPECT_EQ(shown.size(), QSize(800, 600).boundedTo(room.size()));
  const struct {
    const char* name;
    QWidget* part;
  } parts[] = {{"close button", login->findChild<QWidget*>(QStringLiteral("closeBtn"))},
               {"page", login->webView()}};
  for (const auto& p : parts) {
    SCOPED_TRACE(p.name);
    ASSERT_NE(p.part, nullptr);
    EXPECT_TRUE(room.contains(QRect(p.part->mapToGlobal(QPoint(0, 0)), p.part->size())));
  }
}

// A site whose sign-in page the scripts do not know: the login window shows
// the page that asked for the login, or says why it shows nothing.
TEST_F(WebPages, TheLoginWindowForASiteWithNoKnownSignInPageShowsTheAskingPage) {
  server.serve("/results", html("<form>sign in here</form>"), "text/html");
  mainWindow = std::make_unique<MainWindow>();
  mainWindow->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(mainWindow.get()));
  const struct {
    const char* name;
    QString asking;       // the source_url of the answer
    QString address;      // shown above the page
    QString instruction;
  } cases[] = {
      {"asking page", url("/results"), url("/results"), QStringLiteral("Sign in to 127.0.0.1, then close this window")},
      {"no page at all", QString(), QString(),
       QStringLiteral("The site asked for a login but named no page to sign in on, so there is nothing to show here.")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto* edit = mainWindow->findChild<QLineEdit*>(QStringLiteral("search_edit"));
    edit->setText(QStringLiteral("cats"));
    QTest::keyClick(edit, Qt::Key_Return);
    fakeengine::answerSearch(fakeengine::lastOf(QStringLiteral("search")).id, 200,
                             answers::json({{"code", answers::code("10003", QString(), c.asking)}}));
    VWebLoginWindow* login = mainWindow->loginWindow();
    ASSERT_NE(login, nullptr);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(login));
    if (!c.asking.isEmpty()) {
      ASSERT_TRUE(loaded(2, c.asking));
    }
    EXPECT_EQ(login->findChild<QLabel*>(QStringLiteral("addressLab"))->text(), c.address);
    auto* instruction = login->findChild<QLabel*>(QStringLiteral("instructionLab"));
    EXPECT_EQ(instruction->text(), c.instruction);
    EXPECT_TRUE(instruction->isVisible());
    QTest::mouseClick(login->findChild<QPushButton*>(QStringLiteral("closeBtn")), Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !login->isVisible(); }, kWait));
  }
}

TEST_F(WebPages, AScriptHandedToTheBridgeRunsInItsPage) {
  server.serve("/titled", "<html><head><title>start</title></head><body></body></html>", "text/html");
  type(url("/titled"));
  WebBridge* bridge = WebBridge::instance();
  VWebEnginePage* web = bridge->getPage(1, false);
  ASSERT_TRUE(QTest::qWaitFor([&] { return web->title() == QStringLiteral("start"); }, kWait));
  emit bridge->toRunJs(1, QStringLiteral("document.title = 'ran on ' + location.pathname"));
  EXPECT_TRUE(QTest::qWaitFor([&] { return web->title() == QStringLiteral("ran on /titled"); }, kWait))
      << web->title().toStdString();
}

TEST_F(WebPages, AWindowASiteOpensTakesItsSizeOverTheMainWindowWithAFrame) {
  server.serve("/opener",
               html("<button id='b' style='position:fixed;left:0;top:0;width:100%;height:100%' "
                    "onclick=\"window.open('/small','small','width=500,height=400')\">open</button>"),
               "text/html");
  server.serve("/small", html("small"), "text/html");
  type(url("/opener"));
  ASSERT_TRUE(loaded(1, url("/opener")));
  VLinkWebView* view = page.webWd()->webView();
  const QList<QWidget*> before = QApplication::topLevelWidgets();
  QWidget* popup = nullptr;
  // The click reaches the page once it has drawn its button.
  ASSERT_TRUE(QTest::qWaitFor([&] {
    QWidget* target = view->focusProxy() ? view->focusProxy() : view;
    QTest::mouseClick(target, Qt::LeftButton, Qt::NoModifier, target->rect().center());
    for (QWidget* top : QApplication::topLevelWidgets())
      if (!before.contains(top) && top->isVisible()) popup = top;
    return popup != nullptr;
  }, kWait));
  ASSERT_TRUE(QTest::qWaitFor([&] { return pageUrl(WebBridge::instance()->pageIds().last()).path() == "/small"; },
                              kWait));
  auto* popupView = popup->findChild<QWebEngineView*>();
  ASSERT_NE(popupView, nullptr);
  // The size the site asked for, for its page.
  EXPECT_TRUE(QTest::qWaitFor([&] { return popupView->size() == QSize(500, 400); }, kWait))
      << popupView->width() << "x" << popupView->height();
  const QRect room = popup->screen()->availableGeometry();
  EXPECT_TRUE(room.contains(popup->frameGeometry()));
  // Over the main window, not at the screen's corner.
  EXPECT_TRUE(page.window()->frameGeometry().contains(popup->frameGeometry().center()));
  EXPECT_TRUE(popup->windowFlags() & Qt::FramelessWindowHint);
  auto* title = popup->findChild<QWidget*>(QStringLiteral("titleWd"));
  auto* close = popup->findChild<QPushButton*>(QStringLiteral("closeBtn"));
  ASSERT_NE(title, nullptr);
  ASSERT_NE(close, nullptr);
  EXPECT_TRUE(title->isVisible());
  EXPECT_TRUE(close->isVisible());
  const QPointer<QWidget> held(popup);
  QTest::mouseClick(close, Qt::LeftButton);
  EXPECT_TRUE(QTest::qWaitFor([&] { return held.isNull() || !held->isVisible(); }, kWait));
  EXPECT_TRUE(QTest::qWaitFor([&] { return WebBridge::instance()->popupCount() == 0; }, kWait));
}

// The most of these moments (ms) that fall within one second.
int mostInOneSecond(const QVector<qint64>& moments) {
  int most = 0;
  for (int first = 0, last = 0; last < moments.size(); ++last) {
    while (moments[last] - moments[first] > 1000) ++first;
    most = qMax(most, last - first + 1);
  }
  return most;
}

// A site that floods its address and title (history.pushState and
// replaceState, document.title in a loop) costs the window a few updates a
// second, not one per change: the address field, the history buttons and
// the floating button follow the latest link, and the last link and title
// still arrive.
TEST_F(WebPages, APageThatFloodsItsAddressAndTitleDoesNotFloodTheWindow) {
  // Chromium lets a page change its history 200 times in 10 s; the flood
  // stays under that, so that every change is made. It goes between a
  // site's front page and video pages, where the floating button hides and
  // shows.
  constexpr int kChanges = 150;
  server.serve("/flood",
               "<html><head><title>ready</title></head><body><script>"
               "function flood() {"
               "  for (let i = 1; i <= " + std::to_string(kChanges) + "; ++i) {"
               "    if (i % 2) history.pushState(null, '', '/watch?v=' + i);"
               "    else history.replaceState(null, '', '/?p=' + i);"
               "  }"
               "  for (let i = 1; i <= " + std::to_string(kChanges) + "; ++i) document.title = 'title ' + i;"
               "  history.pushState(null, '', '/watch?v=last');"
               "  document.title = 'flood over';"
               "}"
               "</script></body></html>",
               "text/html");
  type(url("/flood"));
  ASSERT_TRUE(loaded(1, url("/flood")));
  VWebEnginePage* web = WebBridge::instance()->getPage(1, false);
  ASSERT_TRUE(QTest::qWaitFor([&] { return web->title() == QStringLiteral("ready"); }, kWait));

  // When each update of the flood reached the window; the load's own
  // updates before it do not count.
  QElapsedTimer clock;
  clock.start();
  QVector<qint64> links;
  QVector<qint64> titles;
  QVector<qint64> edits;
  QString lastTitle;
  QObject context;
  QObject::connect(WebBridge::instance(), &WebBridge::urlChanged, &context, [&](int id, const QUrl& link) {
    if (id == 1 && link.path() != QLatin1String("/flood")) links << clock.elapsed();
  });
  QObject::connect(WebBridge::instance(), &WebBridge::titleChanged, &context, [&](int id, const QString& title) {
    if (id != 1 || title == QLatin1String("ready")) return;
    titles << clock.elapsed();
    lastTitle = title;
  });
  QObject::connect(page.urlEdit(), &QLineEdit::textChanged, &context, [&](const QString& text) {
    if (!text.endsWith(QLatin1String("/flood"))) edits << clock.elapsed();
  });
  {
    apptest::EventLoopStall stall;
    web->runJavaScript(QStringLiteral("flood()"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return web->title() == QStringLiteral("flood over"); }, 60000))
        << web->title().toStdString();
    // The last link and title reach the window.
    EXPECT_TRUE(QTest::qWaitFor([&] { return page.urlEdit()->text() == url("/watch?v=last"); }, kWait))
        << page.urlEdit()->text().toStdString();
    EXPECT_TRUE(QTest::qWaitFor([&] { return lastTitle == QStringLiteral("flood over"); }, kWait))
        << lastTitle.toStdString();
    EXPECT_LT(stall.longestMs(), apptest::kMostStallMs) << "the window stalled under the flood";
  }
  EXPECT_TRUE(page.webWd()->parseWd()->isVisible()) << "the last link is a video page";
  // A few a second, however fast the browser passes the changes on.
  constexpr int kFew = 5;
  EXPECT_LE(mostInOneSecond(links), kFew) << links.size() << " link updates for " << kChanges << " changes";
  EXPECT_LE(mostInOneSecond(titles), kFew) << titles.size() << " title updates for " << kChanges << " changes";
  EXPECT_LE(mostInOneSecond(edits), kFew) << edits.size() << " address field updates";
}

// The memory the test's process holds now (resident), in MiB.
qint64 residentMiB() {
  QFile statm(QStringLiteral("/proc/self/statm"));
  if (!statm.open(QIODevice::ReadOnly)) return -1;
  return statm.readAll().split(' ').value(1).toLongLong() * ::sysconf(_SC_PAGESIZE) / (1024 * 1024);
}

// A site that keeps writing its address and title for seconds
// (history.pushState and document.title in a loop that never ends on its
// own). Chromium hands each write to the window's thread as a task of its
// own; unpaced, they come faster than the thread runs them, the queue grows
// by up to 200 MB a second and the window stalls whenever it is moved or
// freed. The page stays answerable, the process does not grow, the window
// does not hang, and the address field and the title end at the page's own
// last values.
TEST_F(WebPages, APageThatKeepsWritingItsAddressAndTitleLeavesTheWindowFree) {
  // A thousand writes a turn outrun the window's thread even on an idle
  // machine.
  server.serve("/flood", testkit::floodingPage(1000), "text/html");
  type(url("/flood"));
  ASSERT_TRUE(loaded(1, url("/flood")));
  VWebEnginePage* web = WebBridge::instance()->getPage(1, false);
  ASSERT_TRUE(QTest::qWaitFor([&] { return web->title() == QStringLiteral("ready"); }, kWait));
  QString lastTitle;
  QObject context;
  QObject::connect(WebBridge::instance(), &WebBridge::titleChanged, &context, [&](int id, const QString& title) {
    if (id == 1) lastTitle = title;
  });

  const qint64 memoryBefore = residentMiB();
  // Whether the window's thread keeps up with the page's tasks: the page's
  // answers to a script come at once, or after the queue before them.
  apptest::PageAnswerWait answers(web, QStringLiteral("i"));
  constexpr int kFloodMs = 6000;
  qint64 stallMs = 0;
  {
    apptest::EventLoopStall stall;
    web->runJavaScript(QStringLiteral("flood()"));
    answers.start();
    QTest::qWait(kFloodMs);  // the flood's length; nothing to wait for
    answers.stop();
    stallMs = stall.longestMs();
  }
  // Paced, an answer takes a few milliseconds and the process grows by
  // some 20 MiB; unpaced, the answers wait seconds behind the queue, which
  // grows by tens of MiB a second.
  EXPECT_LT(answers.longestMs(), 1000) << answers.answers() << " answers during the flood";
  EXPECT_LT(residentMiB() - memoryBefore, 64) << "MiB the process grew during the flood";
  EXPECT_LT(stallMs, apptest::kMostStallMs) << "the window stalled under the flood";

  const auto last = std::make_shared<QStringList>();
  web->runJavaScript(QStringLiteral("stop()"), [last](const QVariant& result) { *last = result.toStringList(); });
  ASSERT_TRUE(QTest::qWaitFor([&] { return !last->isEmpty(); }, kWait)) << "the page never answered";
  ASSERT_EQ(last->size(), 2);
  // The page reads back the title it wrote as the browser's own getter
  // gives it.
  EXPECT_EQ(last->at(1), QStringLiteral("flood over"));
  // Nothing the page wrote last is lost on the way.
  EXPECT_TRUE(QTest::qWaitFor([&] { return page.urlEdit()->text() == last->at(0); }, kWait))
      << page.urlEdit()->text().toStdString() << " vs " << last->at(0).toStdString();
  EXPECT_TRUE(QTest::qWaitFor([&] { return lastTitle == QStringLiteral("flood over"); }, kWait))
      << lastTitle.toStdString();
  EXPECT_EQ(web->title(), QStringLiteral("flood over"));
  EXPECT_EQ(pageUrl(1).toString(), last->at(0));
}

TEST(BrowserStart, AsRootTheBrowserStartsWithoutItsSandboxAndSaysSo) {
  QProcess probe;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  // Only what the program itself does: no test switch for the sandbox.
  env.remove(QStringLiteral("QTWEBENGINE_DISABLE_SANDBOX"));
  probe.setProcessEnvironment(env);
  probe.start(QStringLiteral(FETCHORA_BROWSER_START_PROBE),
              {QStringLiteral("data:text/html,<p>started</p>")});
  ASSERT_TRUE(probe.waitForFinished(90000));
  const QString out = QString::fromLocal8Bit(probe.readAllStandardOutput());
  const QString err = QString::fromLocal8Bit(probe.readAllStandardError());
  EXPECT_EQ(probe.exitStatus(), QProcess::NormalExit) << err.toStdString();
  EXPECT_EQ(probe.exitCode(), 0) << err.toStdString();
  EXPECT_EQ(out.trimmed(), QStringLiteral("loaded"));
  const bool said = err.contains(QStringLiteral("starts without its sandbox"));
  EXPECT_EQ(said, ::geteuid() == 0);
  EXPECT_EQ(err.count(QStringLiteral("starts without its sandbox")), said ? 1 : 0);
}

}  // namespace

