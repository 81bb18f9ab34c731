// Telemetry and the about-us request against a loopback server: nothing
// leaves without configuration; the exact request; one post at a time; the
// four-hour rule; no api secret in the log.
#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QSignalSpy>
#include <QTest>

#include "app_test_kit.h"
#include "core/app_config.h"
#include "core/ganalytics.h"
#include "support/http_server.h"

namespace {

using testkit::HttpServer;
using testkit::Reply;

// Each test runs against its own loopback server and judges telemetry by the requests that server
// recorded, not by what the client reports. GAnalytics and AppConfig are reached through their
// shared instances, so a test first sets what it depends on. Sending is asynchronous: a test
// queues events, turns the event loop until the worker's queue is empty, and only then reads the
// recorded posts.
class GAnalyticsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.handle("/mp/collect", [](const testkit::RequestRecord&) { return Reply{204, "", "text/plain", {}}; });
  }
  // Telemetry configured to post to the loopback server.
  GAnalytics* configured() {
    GAnalytics* ga = GAnalytics::instance();
    ga->setEndpointBase(QString::fromStdString(server_.url("")));
    // The plus sign in the secret is deliberate: it must be percent-encoded in the query, which a
    // purely alphanumeric secret would not show.
    ga->setMeasurementId("G-TEST1");
    ga->setApiSecret("s3cret+key");
    ga->setClientId("client-1");
    ga->setSendInterval(10);
    ga->setEnabled(true);
    return ga;
  }
  // Keeps the order in which the server recorded the requests, so index 0 is the first post sent.
  std::vector<testkit::RequestRecord> posts() const {
    std::vector<testkit::RequestRecord> out;
    for (const auto& r : server_.requests())
      if (r.path == "/mp/collect") out.push_back(r);
    return out;
  }

  HttpServer server_;
};

TEST_F(GAnalyticsTest, WithoutSettingsNothingIsQueuedOrPosted) {
  GAnalytics* ga = GAnalytics::instance();
  ga->setupTracking();  // this build names no endpoint, the configuration no ids
  EXPECT_FALSE(ga->isConfigured());
  EXPECT_FALSE(ga->worker()->timer.isActive());
  ga->sendEvent(QString(), "parse_item", "url", "http://x");
  ga->onlineDurationTick();
  EXPECT_EQ(ga->worker()->queueSize(), 0);
  // Ids but no endpoint: still nothing.
  ga->setMeasurementId("G-1");
  ga->setApiSecret("s");
  ga->setEnabled(true);
  ga->sendEvent("parse_item");
  EXPECT_EQ(ga->worker()->queueSize(), 0);
}

TEST_F(GAnalyticsTest, AnEventIsPostedWithTheExactQueryAndBody) {
  GAnalytics* ga = configured();
  ga->sendEvent(QString(), "parse_item", "url", "http://site.test/watch?v=1");
  ga->sendEvent(QString(), "search_item", "keyword", "");  // empty value: no parameter
  // Both conditions are needed: the server records a request before the client has handled its
  // answer, so the second message can still be queued when two posts are already visible.
  ASSERT_TRUE(QTest::qWaitFor([&] { return posts().size() == 2 && ga->worker()->queueSize() == 0; }, 10000));
  const auto sent = posts();
  EXPECT_EQ(sent[0].method, "POST");
  EXPECT_EQ(sent[0].query, "measurement_id=G-TEST1&api_secret=s3cret%2Bkey");
  // The first post asks to keep the connection because a second message waits behind it; the last
  // one closes it.
  EXPECT_EQ(sent[0].headers.at("Connection"), "keep-alive");
  EXPECT_EQ(sent[1].headers.at("Connection"), "close");
  EXPECT_EQ(sent[0].headers.at("Content-Type"), "application/json; charset=utf-8");

  const QJsonObject body = QJsonDocument::fromJson(QByteArray::fromStdString(sent[0].body)).object();
  EXPECT_EQ(body.value("client_id").toString(), "client-1");
  EXPECT_EQ(body.value("user_id").toString(), "client-1");
  const QJsonObject event = body.value("events").toArray().at(0).toObject();
  // The event name is the configured tag, an underscore and the name passed in, so the tag is read
  // from the configuration here.
  EXPECT_EQ(event.value("name").toString(), AppConfig::instance()->gatag + "_parse_item");
  const QJsonObject params = event.value("params").toObject();
  EXPECT_EQ(params.value("url").toString(), "http://site.test/watch?v=1");
  EXPECT_EQ(params.value("engagement_time_msec").toInt(), 100);
  EXPECT_TRUE(params.value("session_id").toString().startsWith("client-1_"));
  EXPECT_TRUE(params.contains("country"));
  EXPECT_TRUE(params.contains("operation_system"));
  EXPECT_EQ(params.value("category").toString(), "");
  const QJsonObject second =
      QJsonDocument::fromJson(QByteArray::fromStdString(sent[1].body)).object().value("events").toArray().at(0).toObject();
  EXPECT_FALSE(second.value("params").toObject().contains("keyword"));
}

TEST_F(GAnalyticsTest, AFailedPostKeepsItsMessageAndTheLogKeepsTheSecretOut) {
  testkit::FaultPlan fail;
  // One listed status fails the first post only; the repeat gets the 204 from SetUp, which makes
  // two posts for one event.
  fail.statuses = {500};
  server_.setFaults("/mp/collect", fail);
  // Capturing starts before the settings are made, so anything logged while the secret is set is
  // checked too.
  apptest::MessageCapture log;
  GAnalytics* ga = configured();
  ga->setLogLevel(GAnalytics::Debug);
  ga->sendEvent("parse_item");
  ASSERT_TRUE(QTest::qWaitFor([&] { return posts().size() == 2 && ga->worker()->queueSize() == 0; }, 10000));
  EXPECT_EQ(posts()[0].body, posts()[1].body);
  EXPECT_TRUE(log.joined().contains("Error posting message: status 500")) << log.joined().toStdString();
  // The part before the plus sign is searched for, which finds the secret both raw and
  // percent-encoded.
  EXPECT_FALSE(log.joined().contains("s3cret"));
}

TEST_F(GAnalyticsTest, MessagesOlderThanFourHoursAreDroppedUnsent) {
  QDateTime now = QDateTime::fromSecsSinceEpoch(1700000000, Qt::UTC);
  GAnalytics* ga = configured();
  ga->setSendInterval(3600000);  // only the explicit post below
  // The lambda reads now by reference, so each assignment below moves the worker's clock without
  // real waiting.
  ga->worker()->setClock([&] { return now; });
  ga->sendEvent("stale");
  now = now.addMSecs(1);
  ga->sendEvent("boundary");
  now = now.addMSecs(4LL * 3600 * 1000);  // stale: 4 h + 1 ms old; boundary: exactly 4 h
  ga->sendEvent("new");
  // One call is enough for the whole queue: the stale message is dropped, and the new one follows
  // the boundary one long before the hourly timer could fire.
  ga->worker()->postMessage();
  ASSERT_TRUE(QTest::qWaitFor([&] { return ga->worker()->queueSize() == 0; }, 10000));
  const auto sent = posts();
  // The limit is inclusive: at an age of 14,400,000 ms the boundary message is still sent, at
  // 14,400,001 ms the stale one is not.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_NE(sent[0].body.find("_boundary"), std::string::npos);
  EXPECT_NE(sent[1].body.find("_new"), std::string::npos);
}

TEST_F(GAnalyticsTest, TheDeviceIdIsAKeyedHashOfTheMachineId) {
  const QString id = GAnalytics::deviceIdFor("Fetchora", "0123456789abcdef-machine");
  EXPECT_TRUE(id.startsWith("Fetchora_linux_"));
  // The machine id passed in contains this word, so it would appear if the id were used unhashed.
  EXPECT_FALSE(id.contains("machine"));
  EXPECT_EQ(id, GAnalytics::deviceIdFor("Fetchora", "0123456789abcdef-machine"));
  EXPECT_NE(id, GAnalytics::deviceIdFor("Fetchora", "another machine"));
  // Without a machine id every run gets a new one.
  EXPECT_NE(GAnalytics::deviceIdFor("Fetchora", QByteArray()), GAnalytics::deviceIdFor("Fetchora", QByteArray()));
}

TEST_F(GAnalyticsTest, TheAboutUsAnswerSetsTheLinkOnlyOnSuccess) {
  const struct {
    const char* body;
    bool taken;
  } cases[] = {
      {R"({"code":"0001","data":{"aboutus":"http://about.test/no"}})", false},
      {R"({"code":"0000","data":{}})", false},
      {"not json", false},
      {R"({"code":"0000","data":{"aboutus":"http://about.test/us"}})", true},
  };
  AppConfig* config = AppConfig::instance().data();
  // This spy counts across all cases, so the one successful answer has to stay last: the expected
  // totals are 0, 0, 0, 1.
  QSignalSpy refreshed(config, &AppConfig::sAboutUsRefresh);
  for (const auto& c : cases) {
    const std::string body = c.body;
    server_.handle("/about", [body](const testkit::RequestRecord&) { return Reply{200, body, "application/json", {}}; });
    config->aboutus = QString::fromStdString(server_.url("/about"));
    config->onRefreshAboutUsInfo();
    // The manager's finished signal reaches this spy after AppConfig's slot.
    auto* network = config->findChild<QNetworkAccessManager*>();
    ASSERT_NE(network, nullptr);
    // Creating the spy after the request has started is early enough, because the reply finishes
    // through the event loop, which turns in the wait below.
    QSignalSpy finished(network, &QNetworkAccessManager::finished);
    ASSERT_TRUE(finished.wait(10000));
    EXPECT_EQ(refreshed.count(), c.taken ? 1 : 0) << c.body;
  }
  EXPECT_EQ(config->aboutUsUrl, "http://about.test/us");
  EXPECT_EQ(server_.requests().back().headers.at("Accept"), "application/json");
}

}  // namespace
