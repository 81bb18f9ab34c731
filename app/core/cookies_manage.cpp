#include "core/cookies_manage.h"

#include <algorithm>

#include <QDateTime>
#include <QDebug>
#include <QFileInfo>
#include <QHostAddress>
#include <QJsonArray>
#include <QJsonDocument>
#include <QMutexLocker>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QUrl>

#include <libpsl.h>

#include "core/build_settings.h"
#include "core/storage_path.h"
#include "core/vrelay_util.h"

namespace {

const QString kCookieConnection = QStringLiteral("cookies");
// Between the browser's epoch (1601-01-01) and the Unix one.
constexpr qint64 kMsFrom1601To1970 = 11644473600000LL;

bool isIpAddress(const QString& host) { return !QHostAddress(host).isNull(); }

// The host of a link without a leading "www.", lower case.
QString linkHost(const QString& link) {
  QString host = QUrl::fromEncoded(link.toUtf8(), QUrl::TolerantMode).host(QUrl::FullyDecoded).toLower();
  if (host.startsWith(QLatin1String("www."))) host.remove(0, 4);
  return host;
}

// RFC 6265 5.1.4: the cookie's path is the request's, or a prefix of it
// that ends at a "/".
bool pathMatches(const QString& cookiePath, const QString& requestPath) {
  const QString wanted = requestPath.isEmpty() ? QStringLiteral("/") : requestPath;
  const QString path = cookiePath.isEmpty() ? QStringLiteral("/") : cookiePath;
  if (wanted == path) return true;
  if (!wanted.startsWith(path)) return false;
  return path.endsWith('/') || wanted.at(path.size()) == '/';
}

}  // namespace

CookiesManage::CookiesManage() {
  // The replay request may cross threads queued.
  qRegisterMetaType<CookiesManage::RelaykitOperate>("CookiesManage::RelaykitOperate");
}

CookiesManage* CookiesManage::instance() {
  static CookiesManage* self = new CookiesManage;
  return self;
}

QString CookiesManage::siteKey(const QString& text) {
  QString host = text.contains(QLatin1String("://")) ? linkHost(text) : text.trimmed().toLower();
  while (host.startsWith('.')) host.remove(0, 1);
  if (host.isEmpty() || isIpAddress(host)) return host;
  const QByteArray ascii = QUrl::toAce(host);
  const char* registrable = psl_registrable_domain(psl_builtin(), ascii.constData());
  return registrable ? QUrl::fromAce(registrable) : host;
}

bool CookiesManage::cookieAcceptable(const QNetworkCookie& cookie) {
  const QString domain = cookie.domain().toLower();
  const QString bare = domain.startsWith('.') ? domain.mid(1) : domain;
  if (bare.isEmpty() || cookie.name().isEmpty()) return false;
  if (!domain.startsWith('.')) return true;  // host-only: bound to one host
  if (isIpAddress(bare)) return false;
  // A cookie for a whole public suffix (co.uk, github.io) would reach every
  // site under it. The "*" rule is left out so that one-label test and
  // intranet hosts keep their cookies.
  return !psl_is_public_suffix2(psl_builtin(), QUrl::toAce(bare).constData(),
                                PSL_TYPE_ANY | PSL_TYPE_NO_STAR_RULE);
}

bool CookiesManage::cookieMatches(const QNetworkCookie& cookie, const QUrl& url, const QDateTime& now) {
  const QString host = url.host(QUrl::FullyDecoded).toLower();
  if (host.isEmpty()) return false;
  const QString domain = cookie.domain().toLower();
  if (domain.startsWith('.')) {
    const QString bare = domain.mid(1);
    if (host != bare && (isIpAddress(host) || !host.endsWith(domain))) return false;
  } else if (host != domain) {
    return false;
  }
  if (!pathMatches(cookie.path(), url.path(QUrl::FullyEncoded))) return false;
  if (cookie.isSecure() && url.scheme().toLower() != QLatin1String("https")) return false;
  return cookie.isSessionCookie() || cookie.expirationDate() > now;
}

QString CookiesManage::appendParam(int value, QString& text) { return appendParam(QString::number(value), text); }

QString CookiesManage::appendParam(const QString& value, QString& text) {
  if (!text.isEmpty()) text += ';';
  text += value;
  return text;
}

QSharedPointer<CookieInfo> CookiesManage::getCookieInfo(const QString& text) {
  const QString key = siteKey(text);
  QMutexLocker lock(&mutex_);
  QSharedPointer<CookieInfo>& info = sites_[key];
  if (!info) info = QSharedPointer<CookieInfo>::create(key);
  return info;
}

bool CookiesManage::openCookieFile() {
  QSqlDatabase db = QSqlDatabase::contains(kCookieConnection)
                        ? QSqlDatabase::database(kCookieConnection, false)
                        : QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), kCookieConnection);
  if (db.isOpen()) return true;
  db.setDatabaseName(StoragePath::cookiesDbFile());
  return db.open();
}

void CookiesManage::readCookieFile() {
  if (!openCookieFile()) return;
  QSqlQuery query(QSqlDatabase::database(kCookieConnection, false));
  if (!query.exec(QStringLiteral("SELECT * FROM cookies"))) return;
  // The browser's columns, where the file has them: a file of another
  // schema still gives its names and values, bound to their host.
  const QSqlRecord columns = query.record();
  const int host = columns.indexOf(QStringLiteral("host_key"));
  const int name = columns.indexOf(QStringLiteral("name"));
  const int value = columns.indexOf(QStringLiteral("value"));
  const int path = columns.indexOf(QStringLiteral("path"));
  const int secure = columns.indexOf(QStringLiteral("is_secure"));
  const int expires = columns.indexOf(QStringLiteral("expires_utc"));
  if (host < 0 || name < 0 || value < 0) return;
  while (query.next()) {
    QNetworkCookie cookie(query.value(name).toString().toUtf8(), query.value(value).toString().toUtf8());
    cookie.setDomain(query.value(host).toString());
    cookie.setPath(path >= 0 ? query.value(path).toString() : QStringLiteral("/"));
    cookie.setSecure(secure >= 0 && query.value(secure).toInt() != 0);
    // Microseconds since 1601; 0 is a session cookie.
    const qint64 since1601 = expires >= 0 ? query.value(expires).toLongLong() : 0;
    if (since1601 > 0)
      cookie.setExpirationDate(QDateTime::fromMSecsSinceEpoch(since1601 / 1000 - kMsFrom1601To1970, Qt::UTC));
    if (cookieAcceptable(cookie)) keepCookie(cookie);
  }
}

void CookiesManage::keepCookie(const QNetworkCookie& cookie) {
  const QSharedPointer<CookieInfo> info = getCookieInfo(cookie.domain());
  {
    QMutexLocker lock(&mutex_);
    auto same = std::find_if(cookies_.begin(), cookies_.end(),
                             [&](const QNetworkCookie& kept) { return kept.hasSameIdentifier(cookie); });
    if (same != cookies_.end())
      *same = cookie;
    else
      cookies_.append(cookie);
  }
  if (!info->loginSeen)
    info->loginSeen = VrelayUtil::instance()->isLoginCookiesTagMatched(info->siteKey, QString::fromUtf8(cookie.name()));
}

QString CookiesManage::cookieTextFor(const QUrl& url) {
  QList<QNetworkCookie> chosen;
  {
    const QDateTime now = QDateTime::currentDateTimeUtc();
    QMutexLocker lock(&mutex_);
    for (const QNetworkCookie& cookie : qAsConst(cookies_))
      if (cookieMatches(cookie, url, now)) chosen << cookie;
  }
  // Longer paths first, as browsers send them; then by name, so that the
  // text does not depend on the order in which cookies arrived.
  std::stable_sort(chosen.begin(), chosen.end(), [](const QNetworkCookie& a, const QNetworkCookie& b) {
    const int pa = a.path().size(), pb = b.path().size();
    return pa != pb ? pa > pb : a.name() < b.name();
  });
  QStringList items;
  for (const QNetworkCookie& cookie : chosen)
    items << QString::fromUtf8(cookie.name()) + '=' + QString::fromUtf8(cookie.value());
  return items.join(';');
}

void CookiesManage::cookiesForUrl(const QString& link, QString& out) {
  out.clear();
  const QUrl url = QUrl::fromEncoded(link.toUtf8(), QUrl::TolerantMode);
  if (url.host().isEmpty()) return;  // no site, no cookies
  out = cookieTextFor(url);
  // Chromium holds its cookie file while the browser runs; once the live
  // store is mirrored, memory is the whole answer.
  if (!out.isEmpty() || browserAttached()) return;
  readCookieFile();
  out = cookieTextFor(url);
}

void CookiesManage::clearCookies() {
  QMutexLocker lock(&mutex_);
  sites_.clear();
  cookies_.clear();
  if (deleteAllInBrowser_) {
    deleteAllInBrowser_();
    return;
  }
  if (!openCookieFile()) return;
  QSqlQuery query(QSqlDatabase::database(kCookieConnection, false));
  if (!query.exec(QStringLiteral("DELETE from cookies;"))) qWarning() << "CookiesManage: the cookie file was not emptied";
}

void CookiesManage::attachBrowserStore(std::function<void()> deleteAll) { deleteAllInBrowser_ = std::move(deleteAll); }

void CookiesManage::requestWebLogin(const QString& redirectUrl, const QString& webUrl, const QString& param,
                                    RelaykitOperate op) {
  // A site whose sign-in page the scripts do not know: the page that asked
  // for the login is where the user signs in.
  const QString loginUrl = redirectUrl.trimmed().isEmpty() ? webUrl : redirectUrl;
  QString host = linkHost(loginUrl);
  // The sign-in happens on the account domain, but the cookies that mark
  // it arrive for the video site.
  const QString account = buildsettings::accountDomain();
  if (!account.isEmpty() && (host == account || host.endsWith('.' + account))) host = buildsettings::videoSiteDomain();
  QSharedPointer<CookieInfo> info = getCookieInfo(host);
  info->webUrl = webUrl;
  info->param = param;
  info->op = op;
  info->loginSeen = false;
  emit toWebLogin(loginUrl);
}

void CookiesManage::onCookieAdded(const QNetworkCookie& cookie) {
  qDebug().noquote() << "cookie added:" << cookie.domain() + ':' + QString::fromUtf8(cookie.name());
  if (!cookieAcceptable(cookie)) return;
  keepCookie(cookie);
  QSharedPointer<CookieInfo> info = getCookieInfo(cookie.domain());
  if (info->webUrl.isEmpty() || !info->loginSeen || info->op == RelayNone) return;
  const auto op = static_cast<RelaykitOperate>(info->op);
  const QString webUrl = info->webUrl;
  const QString param = info->param;
  info->op = RelayNone;
  info->param.clear();
  info->webUrl.clear();
  // The repeated request carries what a browser would send to its link,
  // chosen as for every other request.
  QString text;
  cookiesForUrl(webUrl, text);
  emit toRelaykitOpearate(webUrl, text, op, param);
  if (op & (RelaySearch | RelayParse | RelayReparseItem)) emit sCloseLoginWindow();
}

void CookiesManage::onCookieRemoved(const QNetworkCookie& cookie) {
  QSharedPointer<CookieInfo> info = getCookieInfo(cookie.domain());
  {
    QMutexLocker lock(&mutex_);
    cookies_.erase(std::remove_if(cookies_.begin(), cookies_.end(),
                                  [&](const QNetworkCookie& kept) { return kept.hasSameIdentifier(cookie); }),
                   cookies_.end());
  }
  if (VrelayUtil::instance()->isLoginCookiesTagMatched(info->siteKey, QString::fromUtf8(cookie.name())))
    info->loginSeen = false;
}

void CookiesManage::onSitesLoginUrlInfo(const QString& json) {
  QJsonParseError error{};
  const QJsonDocument doc = QJsonDocument::fromJson(json.toUtf8(), &error);
  if (error.error != QJsonParseError::NoError || !doc.isArray()) return;
  for (const QJsonValue& element : doc.array()) {
    const QJsonArray pair = element.toArray();
    if (element.isArray() && pair.size() == 2) siteLogins_[pair[0].toString()] = pair[1].toString();
  }
}
