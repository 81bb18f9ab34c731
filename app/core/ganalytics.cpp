/*
 * Queues analytics events as JSON and posts them one at a time over HTTP. GAnalytics builds the
 * messages and hands them to its worker, which stamps them with the time and sends them from a
 * timer. The message being sent stays at the head of the queue until a 2xx reply removes it.
 * Success goes straight on to the next message, while a failure waits for the next timer tick and
 * tries the same one again. Setup must store the ids before sending is enabled.
 */
#include "core/ganalytics.h"

#include <QCoreApplication>
#include <QDebug>
#include <QJsonArray>
#include <QJsonDocument>
#include <QMessageAuthenticationCode>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QSysInfo>
#include <QUrl>
#include <QUuid>

#include "core/app_config.h"
#include "core/build_settings.h"

namespace {

constexpr qint64 kStaleMs = 4LL * 60 * 60 * 1000;
constexpr int kOnlineTickMs = 300000;

}  // namespace

GAnalyticsWorker::GAnalyticsWorker(QObject* parent)
    : QObject(parent), timer(this), logLevel(GAnalytics::Error), endpointBase(buildsettings::analyticsBaseUrl()) {
  timer.setInterval(30000);
  connect(&timer, &QTimer::timeout, this, &GAnalyticsWorker::postMessage);
  request_.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json; charset=utf-8"));
  request_.setHeader(QNetworkRequest::UserAgentHeader, QStringLiteral("%1/%2").arg(
                                                           QCoreApplication::applicationName(),
                                                           QCoreApplication::applicationVersion()));
}

// Only stores the message: the timer or a finished reply picks it up later. The time taken here is
// what its age is measured from.
void GAnalyticsWorker::enqueue(const QJsonObject& message) { queue_.append({message, now()}); }

void GAnalyticsWorker::logMessage(int level, const QString& text) {
  if (level >= logLevel) qDebug().noquote() << "[Analytics]" << text;
}

void GAnalyticsWorker::postMessage() {
  for (;;) {
    if (queue_.isEmpty()) {
      timer.start();
      return;
    }
    // Stopped while a request is under way, so that a tick does not post the same head again;
    // postMessageFinished() gets things going again.
    timer.stop();
    // Nothing leaves the machine unless telemetry is fully configured.
    if (!enabled || endpointBase.isEmpty() || measurementId.isEmpty() || apiSecret.isEmpty()) {
      if (measurementId.isEmpty()) logMessage(GAnalytics::Error, "google analytics measurement id was not set!");
      if (apiSecret.isEmpty()) logMessage(GAnalytics::Error, "google analytics api seceret was not set!");
      // The queue is kept. When enabled, the next tick checks the settings again; when disabled,
      // the timer stays stopped.
      if (enabled) timer.start();
      return;
    }
    // The count includes the head, so 2 or more means another message can follow on this
    // connection.
    const QByteArray connection = queue_.size() > 1 ? "keep-alive" : "close";
    const Entry& head = queue_.first();
    if (head.queuedAt.msecsTo(now()) > kStaleMs) {
      // `head` refers into the queue and must not be used after this, so the loop starts over with
      // the new first entry.
      queue_.removeFirst();
      continue;
    }
    const QByteArray body = QJsonDocument(head.message).toJson(QJsonDocument::Compact);
    QNetworkRequest request = request_;
    request.setRawHeader("Connection", connection);
    request.setHeader(QNetworkRequest::ContentLengthHeader, body.size());
    QUrl url(endpointBase + QStringLiteral("/mp/collect"));
    // Both values go in with one arg() call: an encoded "a/2" is "a%2F2", and a second chained
    // arg() would take its "%2" for a placeholder.
    url.setQuery(QStringLiteral("measurement_id=%1&api_secret=%2")
                     .arg(QString::fromLatin1(QUrl::toPercentEncoding(measurementId)),
                          QString::fromLatin1(QUrl::toPercentEncoding(apiSecret))));
    request.setUrl(url);
    logMessage(GAnalytics::Debug, QStringLiteral("GA Query string = ") + QString::fromUtf8(body));
    if (!network_) network_ = new QNetworkAccessManager(this);
    QNetworkReply* reply = network_->post(request, body);
    connect(reply, &QNetworkReply::finished, this, &GAnalyticsWorker::postMessageFinished);
    return;
  }
}

void GAnalyticsWorker::postMessageFinished() {
  auto* reply = qobject_cast<QNetworkReply*>(sender());
  if (!reply) return;
  reply->deleteLater();
  // Without an HTTP answer, such as no network, the attribute is empty and gives 0, which counts
  // as a failure.
  const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
  if (status >= 200 && status <= 299) {
    logMessage(GAnalytics::Debug, "Message sent");
    if (!queue_.isEmpty()) queue_.removeFirst();
    postMessage();
    return;
  }
  // The reply's own error text carries the whole link, api secret included.
  logMessage(GAnalytics::Error, QStringLiteral("Error posting message: status %1 from %2")
                                    .arg(status)
                                    .arg(reply->url().adjusted(QUrl::RemoveQuery).toString()));
  // The message keeps its place and its first time stamp, so retries end once it is over four
  // hours old.
  timer.start();
}

GAnalytics::GAnalytics() : worker_(new GAnalyticsWorker(this)), locale_(QLocale::system()) {}

GAnalytics* GAnalytics::instance() {
  static GAnalytics* self = new GAnalytics;
  return self;
}

bool GAnalytics::isConfigured() const {
  return !worker_->endpointBase.isEmpty() && !worker_->measurementId.isEmpty() && !worker_->apiSecret.isEmpty();
}

void GAnalytics::setClientId(const QString& id) {
  worker_->clientId = id;
  // Each call begins a new session: id "abc" at second 1700000000 gives "abc_1700000000".
  worker_->sessionId = QStringLiteral("%1_%2").arg(id).arg(QDateTime::currentSecsSinceEpoch());
}

void GAnalytics::setEnabled(bool on) {
  if (worker_->enabled == on) return;
  // Turning this off stops the timer but neither empties the queue nor aborts a request under way.
  worker_->enabled = on;
  if (on)
    worker_->timer.start();
  else
    worker_->timer.stop();
}

QString GAnalytics::deviceIdFor(const QString& appname, const QByteArray& machineId) {
  // Without a machine id a random one is hashed, so two such calls give different results;
  // deviceId() keeps the first for the life of this object.
  const QByteArray id = machineId.isEmpty() ? QUuid::createUuid().toByteArray() : machineId;
  const QByteArray hash =
      QMessageAuthenticationCode::hash(id, buildsettings::deviceIdKey(), QCryptographicHash::Sha256).toHex();
  return appname + QStringLiteral("_linux_") + QString::fromLatin1(hash);
}

QString GAnalytics::deviceId() {
  // A built id always passes this test: "_linux_" and the 64 hex digits of the hash make 71
  // characters even with an empty appname.
  if (deviceId_.size() > 10) return deviceId_;
  deviceId_ = deviceIdFor(AppConfig::instance()->appname, QSysInfo::machineUniqueId());
  return deviceId_;
}

void GAnalytics::setupTracking() {
  const QSharedPointer<AppConfig> config = AppConfig::instance();
  setClientId(deviceId());
  setMeasurementId(config->gaId);
  setApiSecret(config->gaSecret);
  // Without an endpoint and both ids nothing is ever posted; the timer
  // does not even start.
  setEnabled(isConfigured());
  setSendInterval(3000);
  setLogLevel(Debug);
}

void GAnalytics::sendEvent(const QString& category, const QString& eventName, const QString& eventParamName,
                           const QString& eventParamValue) {
  if (worker_->endpointBase.isEmpty()) return;  // telemetry is off in this build
  QJsonObject params;
  params.insert("category", category);
  params.insert("engagement_time_msec", 100);
  params.insert("session_id", worker_->sessionId);
  params.insert("country", QLocale::countryToString(locale_.country()));
  // The extra parameter needs both a name and a value. insert() replaces, so a name such as
  // "category" would overwrite the value set above.
  if (!eventParamName.isEmpty() && !eventParamValue.isEmpty()) params.insert(eventParamName, eventParamValue);
  params.insert("operation_system", QSysInfo::prettyProductName());
  QJsonObject event;
  event.insert("name", QStringLiteral("%1_%2").arg(AppConfig::instance()->gatag, eventName));
  event.insert("params", params);
  QJsonObject message;
  message.insert("client_id", worker_->clientId);
  message.insert("user_id", worker_->clientId);
  message.insert("events", QJsonArray{event});
  worker_->enqueue(message);
}

void GAnalytics::sendSets() {
  if (worker_->endpointBase.isEmpty()) return;
  QJsonObject sets;
  sets.insert("country", QLocale::countryToString(locale_.country()));
  sets.insert("currency", locale_.currencySymbol(QLocale::CurrencyDisplayName));
  QJsonObject message;
  message.insert("client_id", worker_->clientId);
  message.insert("session_id", worker_->sessionId);
  message.insert("country_id", static_cast<int>(locale_.country()));
  message.insert("sets", QJsonArray{sets});
  worker_->enqueue(message);
}

void GAnalytics::onlineDurationTick() {
  // Ticks are five minutes apart, so the counter times 5 is minutes: 1 reports 5, 2 reports 10. A
  // counter of 0 sends nothing, as no interval has passed yet.
  if (onlineCounter_ > 0)
    sendEvent(QString(), QStringLiteral("online_user"), QStringLiteral("online_duration"),
              QString::number(onlineCounter_ * 5));
  ++onlineCounter_;
  QTimer::singleShot(kOnlineTickMs, this, &GAnalytics::onlineDurationTick);
}
