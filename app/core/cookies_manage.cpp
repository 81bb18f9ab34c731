#include "core/cookies_manage.h"

#include <QDebug>
#include <QHostAddress>
#include <QJsonArray>
#include <QJsonDocument>
#include <QMutexLocker>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QUrl>

#include "core/build_settings.h"
#include "core/storage_path.h"
#include "core/vrelay_util.h"

namespace {

const QString kCookieConnection = QStringLiteral("cookies");

}  // namespace

void CookieInfo::addCookie(const QString& name, const QString& value) {
  {
    QMutexLocker lock(&mutex_);
    cookies_[name] = value;
  }
  if (!loginSeen) loginSeen = VrelayUtil::instance()->isLoginCookiesTagMatched(siteKey, name);
}

void CookieInfo::removeCookie(const QString& name) {
  QMutexLocker lock(&mutex_);
  cookies_.remove(name);
}

bool CookieInfo::cookieText(QString& out) {
  QMutexLocker lock(&mutex_);
  QStringList items;
  for (auto it = cookies_.constBegin(); it != cookies_.constEnd(); ++it) items << it.key() + '=' + it.value();
  out = items.join(';');
  return !out.isEmpty();
}

QMap<QString, QString> CookieInfo::cookies() {
  QMutexLocker lock(&mutex_);
  return cookies_;
}

void CookieInfo::setCookies(const QMap<QString, QString>& cookies) {
  QMutexLocker lock(&mutex_);
  cookies_ = cookies;
}

CookiesManage::CookiesManage() {
  // The replay request may cross threads queued.
  qRegisterMetaType<CookiesManage::RelaykitOperate>("CookiesManage::RelaykitOperate");
}

CookiesManage* CookiesManage::instance() {
  static CookiesManage* self = new CookiesManage;
  return self;
}

QString CookiesManage::linkHost(const QString& link) {
  QString host = QUrl::fromEncoded(link.toUtf8(), QUrl::TolerantMode).host(QUrl::FullyDecoded).toLower();
  if (host.startsWith(QLatin1String("www."))) host.remove(0, 4);
  return host;
}

QString CookiesManage::siteKey(const QString& text) {
  QString host = text.contains(QLatin1String("://")) ? linkHost(text) : text.trimmed().toLower();
  while (host.startsWith('.')) host.remove(0, 1);
  if (host.isEmpty() || !QHostAddress(host).isNull()) return host;
  const QStringList labels = host.split('.');
  if (labels.size() < 2) return host;
  return labels[labels.size() - 2] + '.' + labels.last();
}

bool CookiesManage::hostMatches(const QString& hostKey, const QString& host) {
  QString key = hostKey.toLower();
  while (key.startsWith('.')) key.remove(0, 1);
  const QString wanted = host.toLower();
  if (key.isEmpty() || wanted.isEmpty()) return false;
  return key == wanted || key.endsWith('.' + wanted) || wanted.endsWith('.' + key);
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
  // Read-only: the browser owns the file; only clearCookies writes to it.
  return db.open();
}

void CookiesManage::readCookieFile(const QString& host, CookieInfo& info, QString& out) {
  if (!openCookieFile()) return;
  QSqlQuery query(QSqlDatabase::database(kCookieConnection, false));
  // Every row is read and matched here: a host pattern in SQL would also
  // take cookies of other sites whose names merely end the same way.
  if (!query.exec(QStringLiteral("SELECT host_key, name, value FROM cookies"))) return;
  QStringList items;
  while (query.next()) {
    if (!hostMatches(query.value(0).toString(), host)) continue;
    const QString name = query.value(1).toString();
    const QString value = query.value(2).toString();
    info.addCookie(name, value);
    items << name + '=' + value;
  }
  out = items.join(';');
}

void CookiesManage::cookiesForUrl(const QString& link, QString& out) {
  out.clear();
  const QString host = linkHost(link);
  if (host.isEmpty()) return;  // no site, no cookies
  QSharedPointer<CookieInfo> info = getCookieInfo(host);
  const bool fromMemory = info->cookieText(out);
  if (fromMemory && info->loginSeen) return;
  // Chromium holds its cookie file while the browser runs; once the live
  // store is mirrored, memory is the whole answer.
  if (fromMemory || browserAttached()) return;
  readCookieFile(host, *info, out);
}

void CookiesManage::clearCookies() {
  QMutexLocker lock(&mutex_);
  sites_.clear();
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
  QString host = linkHost(redirectUrl);
  // The sign-in happens on the account domain, but the cookies that mark
  // it arrive for the video site.
  const QString account = buildsettings::accountDomain();
  if (!account.isEmpty() && (host == account || host.endsWith('.' + account))) host = buildsettings::videoSiteDomain();
  QSharedPointer<CookieInfo> info = getCookieInfo(host);
  info->webUrl = webUrl;
  info->param = param;
  info->op = op;
  info->loginSeen = false;
  emit toWebLogin(redirectUrl);
}

void CookiesManage::onCookieAdded(const QNetworkCookie& cookie) {
  qDebug().noquote() << "cookie added:" << cookie.domain() + ':' + QString::fromUtf8(cookie.name());
  QSharedPointer<CookieInfo> info = getCookieInfo(cookie.domain());
  info->addCookie(QString::fromUtf8(cookie.name()), QString::fromUtf8(cookie.value()));
  if (info->webUrl.isEmpty() || !info->loginSeen || info->op == RelayNone) return;
  QString text;
  info->cookieText(text);
  QSharedPointer<CookieInfo> target = getCookieInfo(info->webUrl);
  if (target != info) target->setCookies(info->cookies());
  const auto op = static_cast<RelaykitOperate>(info->op);
  const QString webUrl = info->webUrl;
  const QString param = info->param;
  info->op = RelayNone;
  info->param.clear();
  info->webUrl.clear();
  emit toRelaykitOpearate(webUrl, text, op, param);
  if (op & (RelaySearch | RelayParse | RelayReparseItem)) emit sCloseLoginWindow();
}

void CookiesManage::onCookieRemoved(const QNetworkCookie& cookie) {
  QSharedPointer<CookieInfo> info = getCookieInfo(cookie.domain());
  const QString name = QString::fromUtf8(cookie.name());
  info->removeCookie(name);
  if (VrelayUtil::instance()->isLoginCookiesTagMatched(info->siteKey, name)) info->loginSeen = false;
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
