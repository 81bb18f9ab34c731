#pragma once
// The application's configuration document, info/config beside the program:
// Base64 of AES-128 ECB (PKCS#7) over a UTF-8 JSON object. Loaded once, on the
// first call of instance(), and only read afterwards (GUI thread only).
#include <QByteArray>
#include <QObject>
#include <QSharedPointer>
#include <QString>
#include <QStringList>
#include <QVector>

class QNetworkAccessManager;
class QNetworkReply;

struct SearchInfo {
  QString search_url;
  QString associate_url;
  QString token_url;
  QString token_flag;
};

struct SiteInfo {
  QString name;
  QString url;
  QString icon;
};

class AppConfig : public QObject {
  Q_OBJECT

 public:
  static QSharedPointer<AppConfig> instance();

  // Reads StoragePath::configFile with the build's configuration key.
  void load();
  // The same from any file and key. A document that cannot be read,
  // decrypted or parsed leaves every member empty and logs one line.
  void loadFrom(const QString& path, const QByteArray& key);

  // Empty after a good load; otherwise the one message telling the user the
  // configuration could not be read (the program still runs without it).
  QString problem() const { return problem_; }

  // The file content for a JSON document: the steps of loadFrom reversed.
  static QByteArray encryptDocument(const QByteArray& json, const QByteArray& key);

  QString aboutus;
  QString appname;
  QString version;
  QString pubdate;
  QString gaId;
  QString gaSecret;
  QString email;
  QString gatag;
  QString appicon;
  int appicon_width = 0;
  int appicon_height = 0;
  bool apptitle_show = false;
  QVector<SiteInfo> sites;
  SearchInfo searchInfo;
  QStringList hotwords;
  QString site_bg_color;
  // The about-us page link the server answered; empty until then.
  QString aboutUsUrl;

 public slots:
  // Asks the configured about-us service for the page link (nothing when
  // the configuration names no service).
  void onRefreshAboutUsInfo();

 signals:
  void sAboutUsRefresh();

 private slots:
  void onNetworkAboutUsFinished(QNetworkReply* reply);

 private:
  QNetworkAccessManager* network_ = nullptr;
  QString problem_;
};
