#pragma once
// Site cookies for the engine's parse, search and download-format requests,
// and the site-login sequence: a request that needs a login is filed here,
// the login window is asked for, and when the browser's cookie store reports
// a cookie that the engine recognises as a login the request is handed back
// with the new cookies. Cookie values are never logged. GUI thread only,
// except the site table and cookie maps, which are locked.
#include <QMap>
#include <QMutex>
#include <QNetworkCookie>
#include <QObject>
#include <QSharedPointer>
#include <QString>
#include <functional>

class QWebEngineCookieStore;

// The cookies of one site (keyed by its registrable domain) and the request
// waiting for a login there.
class CookieInfo {
 public:
  explicit CookieInfo(const QString& key) : siteKey(key) {}

  // Stores the cookie; until a login has been seen, asks the engine whether
  // this name marks one.
  void addCookie(const QString& name, const QString& value);
  void removeCookie(const QString& name);
  // "name=value" items in ascending name order joined by ';'; true when not
  // empty.
  bool cookieText(QString& out);
  QMap<QString, QString> cookies();
  void setCookies(const QMap<QString, QString>& cookies);

  QString webUrl;
  QString param;
  int op = 0;
  bool loginSeen = false;
  const QString siteKey;

 private:
  QMutex mutex_;
  QMap<QString, QString> cookies_;
};

class CookiesManage : public QObject {
  Q_OBJECT

 public:
  enum RelaykitOperate { RelayNone = 0, RelaySearch = 1, RelayParse = 2, RelayReparseItem = 4 };
  Q_ENUM(RelaykitOperate)

  static CookiesManage* instance();

  // The CookieText for the link's site: from memory when complete, else from
  // the browser's cookie file as long as the browser has not started.
  void cookiesForUrl(const QString& link, QString& out);
  // Forgets every site and empties the browser's cookie store (the live one
  // once hooked, else the cookie file).
  void clearCookies();
  void requestWebLogin(const QString& redirectUrl, const QString& webUrl, const QString& param,
                       RelaykitOperate op);
  QSharedPointer<CookieInfo> getCookieInfo(const QString& text);

  // Connects a browser profile's cookie store (the UI passes the default
  // profile's), mirrors every cookie it holds and from then on clears
  // through it. Lives in the fetchora_webcookies target, the only part that
  // needs WebEngine; QWebEngineProfile itself belongs to the widgets module.
  void hookCookieStore(QWebEngineCookieStore* store);
  // What hookCookieStore installs: how to empty the live store.
  void attachBrowserStore(std::function<void()> deleteAll);
  bool browserAttached() const { return static_cast<bool>(deleteAllInBrowser_); }

  QMap<QString, QString> siteLoginTable() const { return siteLogins_; }

  // The registrable domain of a host, cookie domain or link (the last two
  // labels; an IP address or one-label host stays whole), lower case.
  static QString siteKey(const QString& text);
  // The host of a link without a leading "www.", lower case.
  static QString linkHost(const QString& link);
  // Whether a cookie stored for hostKey belongs to host: the same host, or
  // one is a subdomain of the other on a label boundary.
  static bool hostMatches(const QString& hostKey, const QString& host);
  static QString appendParam(int value, QString& text);
  static QString appendParam(const QString& value, QString& text);

 public slots:
  void onSitesLoginUrlInfo(const QString& json);
  void onCookieAdded(const QNetworkCookie& cookie);
  void onCookieRemoved(const QNetworkCookie& cookie);

 signals:
  void toWebLogin(const QString& url);
  void toRelaykitOpearate(const QString& webUrl, const QString& cookies, CookiesManage::RelaykitOperate op,
                          const QString& param);
  void sCloseLoginWindow();

 private:
  CookiesManage();
  bool openCookieFile();
  void readCookieFile(const QString& host, CookieInfo& info, QString& out);

  QMutex mutex_;
  QMap<QString, QSharedPointer<CookieInfo>> sites_;
  QMap<QString, QString> siteLogins_;
  std::function<void()> deleteAllInBrowser_;
};
