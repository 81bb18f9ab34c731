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
#include <QList>
#include <QSharedPointer>
#include <QString>
#include <functional>

class QDateTime;
class QUrl;
class QWebEngineCookieStore;

// A site (its registrable domain) and the request waiting for a login
// there. The cookies themselves are kept by the manager, each with its own
// domain, path and flags.
class CookieInfo {
 public:
  explicit CookieInfo(const QString& key) : siteKey(key) {}

  QString webUrl;
  QString param;
  int op = 0;
  bool loginSeen = false;
  const QString siteKey;
};

class CookiesManage : public QObject {
  Q_OBJECT

 public:
  enum RelaykitOperate { RelayNone = 0, RelaySearch = 1, RelayParse = 2, RelayReparseItem = 4 };
  Q_ENUM(RelaykitOperate)

  static CookiesManage* instance();

  // The CookieText for the link: the cookies a browser would send there
  // (RFC 6265 domain and path matching, Secure only over https, unexpired),
  // from memory, else from the browser's cookie file as long as the browser
  // has not started.
  void cookiesForUrl(const QString& link, QString& out);
  // Forgets every site and empties the browser's cookie store (the live one
  // once hooked, else the cookie file).
  void clearCookies();
  // Files the request to repeat and asks for the login window on
  // `redirectUrl`, or on `webUrl` (the page that asked) when the site named
  // no sign-in page.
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

  // The registrable domain of a host, cookie domain or link by the public
  // suffix list, lower case; an IP address, or a host that is itself a
  // public suffix, stays whole.
  static QString siteKey(const QString& text);
  // Whether a browser would send the cookie to url.
  static bool cookieMatches(const QNetworkCookie& cookie, const QUrl& url, const QDateTime& now);
  // Whether a cookie may be kept at all: a domain, and no domain cookie for
  // a public suffix or an IP address.
  static bool cookieAcceptable(const QNetworkCookie& cookie);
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
  void readCookieFile();
  // Keeps the cookie (replacing one of the same name, domain and path) and
  // notes whether it marks a login of its site.
  void keepCookie(const QNetworkCookie& cookie);
  QString cookieTextFor(const QUrl& url);

  // Guards the site table and the cookies.
  QMutex mutex_;
  QMap<QString, QSharedPointer<CookieInfo>> sites_;
  QList<QNetworkCookie> cookies_;
  QMap<QString, QString> siteLogins_;
  std::function<void()> deleteAllInBrowser_;
};
