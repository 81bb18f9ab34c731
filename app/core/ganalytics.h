#pragma once
// Usage events by the Google Analytics 4 Measurement Protocol. GAnalytics
// builds the messages; GAnalyticsWorker queues them and posts one at a time
// on a timer. Telemetry stays off unless the build names a collection
// endpoint and the configuration carries the measurement id and api secret.
// GUI thread only.
#include <QDateTime>
#include <QJsonObject>
#include <QList>
#include <QLocale>
#include <QNetworkRequest>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <functional>

class QNetworkAccessManager;

class GAnalyticsWorker : public QObject {
  Q_OBJECT

 public:
  explicit GAnalyticsWorker(QObject* parent);

  struct Entry {
    QJsonObject message;
    QDateTime queuedAt;
  };

  void enqueue(const QJsonObject& message);
  void logMessage(int level, const QString& text);
  int queueSize() const { return queue_.size(); }
  // Clock seam: what "now" is when a message is queued or its age checked.
  void setClock(std::function<QDateTime()> clock) { clock_ = std::move(clock); }

  QTimer timer;
  int logLevel;
  QString measurementId;
  QString apiSecret;
  QString clientId;
  QString sessionId;
  QString endpointBase;
  bool enabled = false;

 public slots:
  void postMessage();
  void postMessageFinished();

 private:
  QDateTime now() const { return clock_ ? clock_() : QDateTime::currentDateTimeUtc(); }

  QList<Entry> queue_;
  QNetworkAccessManager* network_ = nullptr;
  QNetworkRequest request_;
  std::function<QDateTime()> clock_;
};

class GAnalytics : public QObject {
  Q_OBJECT

 public:
  enum LogLevel { Debug = 0, Info = 1, Error = 2 };
  Q_ENUM(LogLevel)

  static GAnalytics* instance();

  void setMeasurementId(const QString& id) { worker_->measurementId = id; }
  void setApiSecret(const QString& secret) { worker_->apiSecret = secret; }
  void setClientId(const QString& id);
  void setLogLevel(int level) { worker_->logLevel = level; }
  void setSendInterval(int ms) { worker_->timer.setInterval(ms); }
  void setEnabled(bool on);
  // Test seam: the collection endpoint's base URL (the build's by default).
  void setEndpointBase(const QString& base) { worker_->endpointBase = base; }
  // True when endpoint, measurement id and api secret are all set.
  bool isConfigured() const;

  QString deviceId();
  // The device id for a machine id: appname, the platform and a keyed hash
  // of the machine id (the raw id never leaves the machine).
  static QString deviceIdFor(const QString& appname, const QByteArray& machineId);

  void setupTracking();
  void onlineDurationTick();

  GAnalyticsWorker* worker() const { return worker_; }

 public slots:
  void sendEvent(const QString& category, const QString& eventName, const QString& eventParamName = QString(),
                 const QString& eventParamValue = QString());
  void sendEvent(const QString& eventName) { sendEvent(QString(), eventName); }
  void sendSets();

 private:
  GAnalytics();

  GAnalyticsWorker* worker_;
  QLocale locale_;
  int onlineCounter_ = 0;
  QString deviceId_;
};
