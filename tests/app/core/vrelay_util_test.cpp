// The engine binding against the in-process stand-in: what each export gets,
// and how callbacks become signals. Each test runs in its own process, so
// every one starts with a fresh singleton.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QSignalSpy>
#include <QThread>
#include <QTimer>
#include <thread>

#include "app_test_kit.h"
#include "core/cookies_manage.h"
#include "core/vrelay_util.h"
#include "fake_engine.h"

namespace {

QSharedPointer<VrelayUtil> fakeBound() {
  VrelayUtil::useEngineApi(fakeengine::api());
  return VrelayUtil::instance();
}

TEST(VrelayUtil, CutsTheQualityMarker) {
  const struct {
    const char* link;
    const char* sent;
  } cases[] = {
      {"http://h/v.mp4?a=1&tavrel_quality=720", "http://h/v.mp4?a=1"},
      {"http://h/v?x&tavrel_quality=1&tavrel_quality=2", "http://h/v?x&tavrel_quality=1"},
      {"&tavrel_quality=720", "&tavrel_quality=720"},
      {"http://h/plain", "http://h/plain"},
  };
  for (const auto& c : cases) EXPECT_EQ(VrelayUtil::cutQualityMarker(c.link), QString(c.sent)) << c.link;
}

TEST(VrelayUtil, ProxyTexts) {
  QNetworkProxy bare(QNetworkProxy::HttpProxy, "proxy.lan", 0);
  QNetworkProxy full(QNetworkProxy::HttpProxy, " proxy.lan ", 3128, " user ", " pw ");
  QNetworkProxy userOnly(QNetworkProxy::HttpProxy, "proxy.lan", 8080, "user", "");
  QNetworkProxy none(QNetworkProxy::NoProxy);
  const struct {
    QList<QNetworkProxy> proxies;
    bool found;
    const char* server;
    const char* credentials;
  } cases[] = {
      {{none, bare}, true, "proxy.lan", ""},
      {{full}, true, "proxy.lan:3128", "user:pw"},
      {{userOnly}, true, "proxy.lan:8080", ""},
      {{none}, false, "", ""},
  };
  for (const auto& c : cases) {
    QString server = "stale", credentials = "stale";
    EXPECT_EQ(VrelayUtil::proxyFrom(c.proxies, server, credentials), c.found);
    EXPECT_EQ(server, QString(c.server));
    EXPECT_EQ(credentials, QString(c.credentials));
  }
}

TEST(VrelayUtil, DownloadFileHandsTheSystemProxyOverFirst) {
  qputenv("http_proxy", "http://user:secret@127.0.0.1:3128");
  auto engine = fakeBound();
  const int id = engine->downloadFile("http://h/a.mp4&tavrel_quality=720", "/tmp/x.mp4", 1, 2, 720, "extra");
  const QStringList calls = fakeengine::calls();
  ASSERT_EQ(calls.size(), 2);
  EXPECT_EQ(calls[0], "setProxyServer 127.0.0.1:3128|user:secret");
  EXPECT_EQ(calls[1], QStringLiteral("downloadFile http://h/a.mp4|/tmp/x.mp4|1|2|720|extra|%1").arg(id));
}

TEST(VrelayUtil, WithoutASystemProxyTheEngineKeepsItsOwn) {
  qunsetenv("http_proxy");
  qunsetenv("HTTP_PROXY");
  auto engine = fakeBound();
  engine->downloadFile("http://h/a", "/tmp/a", 0, 0, 0, "");
  EXPECT_TRUE(fakeengine::callsOf("setProxyServer").isEmpty());
  EXPECT_EQ(fakeengine::callsOf("downloadFile").size(), 1);
}

TEST(VrelayUtil, ASavePathTooLongForTheEngineIsNotPassed) {
  auto engine = fakeBound();
  // 2160 bytes would leave no room for the terminating zero.
  EXPECT_EQ(engine->downloadFile("http://h/a", "/tmp/" + QString(2155, 'a'), 0, 0, 0, ""), 0);
  EXPECT_TRUE(fakeengine::callsOf("downloadFile").isEmpty());
  EXPECT_GT(engine->downloadFile("http://h/a", "/tmp/" + QString(2154, 'a'), 0, 0, 0, ""), 0);
}

TEST(VrelayUtil, AMissingLibraryTurnsEveryCallOff) {
  qputenv("FETCHORA_ENGINE", "/nonexistent/libfetchengine.so");
  auto engine = VrelayUtil::instance();
  EXPECT_FALSE(engine->isLoaded());
  EXPECT_FALSE(engine->loadProblem().isEmpty());
  EXPECT_EQ(engine->downloadFile("http://h/a", "/tmp/a", 0, 0, 0, ""), 0);
  EXPECT_EQ(engine->parseUrl(1, "http://h", 0, "vtt", "en", "", true, "1"), 0);
  engine->pauseDownload(1);  // nothing to call through
}

TEST(VrelayUtil, CallbacksFromEngineThreadsArriveQueuedAsSignals) {
  auto engine = fakeBound();
  // A receiver in the GUI thread, as every receiver of the application is.
  QObject receiver;
  QList<QList<QVariant>> begins;
  QList<int> threadbits;
  bool offThread = false;
  QObject::connect(engine.data(), &VrelayUtil::sDownloadBegin, &receiver,
                   [&](int id, int code, qlonglong size, bool live) {
                     offThread |= QThread::currentThread() != qApp->thread();
                     begins.append({id, code, size, live});
                   });
  QObject::connect(engine.data(), &VrelayUtil::sDownloading, &receiver,
                   [&](int, int bits, int, qlonglong, qlonglong, qlonglong, int) { threadbits << bits; });
  std::thread worker([] {
    fakeengine::callbacks().begin(1, 10206, 500);
    fakeengine::callbacks().begin(2, 403, 0);
    fakeengine::callbacks().begin(3, 10000, 0);
    fakeengine::callbacks().downloading(1, -1, 500, 0, 10, 5);
    fakeengine::callbacks().downloading(1, 0, 500, 250, 10, 5);
    fakeengine::callbacks().downloading(1, 3, 500, 250, 10, 5);
  });
  worker.join();
  EXPECT_TRUE(begins.isEmpty());  // nothing ran on the engine's thread
  QCoreApplication::processEvents();
  EXPECT_FALSE(offThread);
  ASSERT_EQ(begins.size(), 3);
  EXPECT_EQ(begins[0], (QList<QVariant>{1, 206, qlonglong(500), true}));
  EXPECT_EQ(begins[1], (QList<QVariant>{2, 403, qlonglong(0), false}));
  EXPECT_EQ(begins[2], (QList<QVariant>{3, 10000, qlonglong(0), false}));
  EXPECT_EQ(threadbits, (QList<int>{0, 0, 8}));
}

TEST(VrelayUtil, SearchesAreNumberedAndResultsMappedBack) {
  auto engine = fakeBound();
  QSignalSpy results(engine.data(), &VrelayUtil::sSearchResult);
  const int first = engine->search("http://site.test/s?q=a", false);
  const int second = engine->search("http://site.test/s?q=b", true);
  const int third = engine->search("http://site.test/s?q=c", true);
  EXPECT_EQ(second, first + 1);
  EXPECT_EQ(third, first + 2);
  const QStringList searches = fakeengine::callsOf("search ");
  ASSERT_EQ(searches.size(), 3);
  const int engineSecond = searches[1].section('|', -1).toInt();
  const int engineThird = searches[2].section('|', -1).toInt();

  fakeengine::callbacks().searched(engineThird, 200, "{\"c\":3}");
  fakeengine::callbacks().searched(engineSecond, 200, "{\"c\":2}");
  fakeengine::callbacks().searched(engineSecond, 200, "again");  // taken once only
  fakeengine::callbacks().searched(9999, 200, "unbound");
  ASSERT_EQ(results.count(), 2);
  EXPECT_EQ(results[0], (QList<QVariant>{third, 2, 200, QString("{\"c\":3}")}));
  EXPECT_EQ(results[1], (QList<QVariant>{second, 1, 200, QString("{\"c\":2}")}));
}

TEST(VrelayUtil, LoginReplaysRepeatUnderTheIdThePageHolds) {
  auto engine = fakeBound();
  QSignalSpy results(engine.data(), &VrelayUtil::sSearchResult);
  QSignalSpy parses(engine.data(), &VrelayUtil::sParseUtubedlUrl);
  QSignalSpy reparse(engine.data(), &VrelayUtil::sReparseDownloadItem);
  CookiesManage* cookies = CookiesManage::instance();

  const int page = engine->search("http://site.test/s?q=a", false);
  const int oldEngineId = fakeengine::callsOf("search ").last().section('|', -1).toInt();
  emit cookies->toRelaykitOpearate("http://site.test/s?q=a", "sid=1", CookiesManage::RelaySearch,
                                   QStringLiteral("%1;0").arg(page));
  const QString replay = fakeengine::callsOf("search ").last();
  EXPECT_EQ(replay.section('|', 0, 1), "search http://site.test/s?q=a|sid=1");
  const int newEngineId = replay.section('|', -1).toInt();
  fakeengine::callbacks().searched(oldEngineId, 200, "old");  // superseded
  fakeengine::callbacks().searched(newEngineId, 200, "new");
  ASSERT_EQ(results.count(), 1);
  EXPECT_EQ(results[0][0].toInt(), page);
  EXPECT_EQ(results[0][3].toString(), "new");

  // A parse passes through under its own id unless a replay bound it.
  const int parseId = engine->parseUtubedlUrl("http://site.test/watch?v=1");
  fakeengine::callbacks().parsed(parseId, 200, "first");
  emit cookies->toRelaykitOpearate("http://site.test/watch?v=1", "sid=1", CookiesManage::RelayParse,
                                   QString::number(parseId));
  const int replayed = fakeengine::callsOf("parseUtubedlUrl").last().section('|', -1).toInt();
  EXPECT_NE(replayed, parseId);
  fakeengine::callbacks().parsed(replayed, 200, "second");
  ASSERT_EQ(parses.count(), 2);
  EXPECT_EQ(parses[0][0].toInt(), parseId);
  EXPECT_EQ(parses[1][0].toInt(), parseId);

  emit cookies->toRelaykitOpearate("http://site.test/watch?v=1", "", CookiesManage::RelayReparseItem, "42");
  ASSERT_EQ(reparse.count(), 1);
  EXPECT_EQ(reparse[0][0].toInt(), 42);

  // A part count that does not fit the operation does nothing.
  const int before = fakeengine::calls().size();
  emit cookies->toRelaykitOpearate("http://site.test/s", "", CookiesManage::RelaySearch, "7");
  emit cookies->toRelaykitOpearate("http://site.test/s", "", CookiesManage::RelayParse, "7;1");
  EXPECT_EQ(fakeengine::calls().size(), before);
}

TEST(VrelayUtil, TerminationAllRunsOnceWhenTheApplicationQuits) {
  auto engine = fakeBound();
  QTimer::singleShot(0, qApp, &QCoreApplication::quit);
  QCoreApplication::exec();
  engine->terminationAll();
  EXPECT_EQ(fakeengine::callsOf("terminationAll").size(), 1);
}

}  // namespace
