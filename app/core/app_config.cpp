/*
 * Decrypts a configuration document into public members and later asks a service it names for one
 * link. The first call of instance() runs load, which passes a path and key to loadFrom; that
 * empties the members, has decryptDocument produce the JSON object and copies its fields out. A
 * failed load leaves the members empty and a message in problem_. onRefreshAboutUsInfo needs the
 * aboutus address from that load, and its reply arrives later in onNetworkAboutUsFinished, which
 * stores the link before it emits the signal.
 */
#include "core/app_config.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QUrl>

#include "core/build_settings.h"
#include "core/storage_path.h"
#include "core/vaes_encryption.h"

namespace {

// Shared by decryptDocument and encryptDocument, so both directions agree on key size, mode and
// padding. Changing any of the three makes files already written unreadable.
VAESEncryption documentCipher() {
  return VAESEncryption(VAESEncryption::AES_128, VAESEncryption::ECB, VAESEncryption::PKCS7);
}

// The plaintext of a document, or nothing when any step fails. Base64 is
// decoded strictly so that a damaged file is not silently half-read; line
// breaks (as base64 tools write them) are allowed.
bool decryptDocument(const QByteArray& content, const QByteArray& key, QJsonObject& out) {
  QByteArray base64 = content;
  base64.replace('\n', QByteArray()).replace('\r', QByteArray());
  base64 = base64.trimmed();
  const QByteArray::FromBase64Result decoded =
      QByteArray::fromBase64Encoding(base64, QByteArray::AbortOnBase64DecodingErrors);
  if (!decoded) return false;
  // The decoded text still carries its padding. For {"a":1} the last brace is at index 6, so 7
  // bytes are kept; with no brace at all lastIndexOf gives -1, nothing is kept and the parse
  // refuses it.
  QByteArray plain = documentCipher().decode(decoded.decoded, key);
  // Padding and anything else after the closing brace is not JSON.
  plain.truncate(plain.lastIndexOf('}') + 1);
  QJsonParseError error{};
  const QJsonDocument doc = QJsonDocument::fromJson(plain, &error);
  if (error.error != QJsonParseError::NoError || !doc.isObject()) return false;
  // Written only once every step has succeeded, so the caller's object is untouched on failure.
  out = doc.object();
  return true;
}

}  // namespace

QSharedPointer<AppConfig> AppConfig::instance() {
  // The static's initialiser runs once and includes the load, so no caller sees a config that has
  // not been loaded yet.
  static QSharedPointer<AppConfig> self = [] {
    QSharedPointer<AppConfig> config(new AppConfig);
    config->load();
    return config;
  }();
  return self;
}

void AppConfig::load() { loadFrom(StoragePath::configFile(), buildsettings::configKey()); }

void AppConfig::loadFrom(const QString& path, const QByteArray& key) {
  // A second load replaces the first entirely, also when it fails.
  aboutus.clear();
  appname.clear();
  version.clear();
  pubdate.clear();
  gaId.clear();
  gaSecret.clear();
  email.clear();
  gatag.clear();
  appicon.clear();
  appicon_width = 0;
  appicon_height = 0;
  apptitle_show = false;
  sites.clear();
  searchInfo = SearchInfo();
  hotwords.clear();
  site_bg_color.clear();
  problem_.clear();
  QFile file(path);
  QByteArray content;
  // A file that cannot be opened leaves content empty and so shares the failure branch with an
  // empty or undecryptable one.
  if (file.open(QIODevice::ReadOnly)) content = file.readAll();
  QJsonObject root;
  if (content.isEmpty() || !decryptDocument(content, key, root)) {
    qWarning() << "config not loaded";
    problem_ = tr("The configuration file %1 is missing or damaged, so the search sites, hot words and "
                  "links it names are not available. Reinstalling Fetchora restores it.")
                   .arg(QDir::toNativeSeparators(path));
    return;
  }

  // A missing key or a value of another type reads as an empty object, empty string, 0 or false,
  // so nothing below needs its own check. A width given as the text "32" reads as 0.
  const QJsonObject appinfo = root.value("appinfo").toObject();
  version = appinfo.value("version").toString();
  pubdate = appinfo.value("pubdate").toString();
  email = appinfo.value("email").toString();
  const QJsonObject app = appinfo.value("app").toObject();
  appname = app.value("appname").toString();
  appicon = app.value("appicon").toString();
  apptitle_show = app.value("apptitle_show").toBool();
  const QJsonObject iconSize = app.value("appicon_size").toObject();
  appicon_width = iconSize.value("width").toInt();
  appicon_height = iconSize.value("height").toInt();
  const QJsonObject ga = appinfo.value("ga").toObject();
  gatag = ga.value("gatag").toString();
  gaId = ga.value("gaId").toString();
  gaSecret = ga.value("gaSecret").toString();

  aboutus = root.value("server").toObject().value("aboutus").toString();

  const QJsonObject siteinfoes = root.value("siteinfoes").toObject();
  // showsites holds the name of a sibling key: with "showsites": "a", the set is siteinfoes["a"].
  // A name that matches nothing gives an empty set, hence no sites or hot words.
  const QJsonObject set = siteinfoes.value(siteinfoes.value("showsites").toString()).toObject();
  const QJsonObject search = set.value("searchinfo").toObject();
  searchInfo.search_url = search.value("search_url").toString();
  searchInfo.associate_url = search.value("associate_url").toString();
  searchInfo.token_url = search.value("token_url").toString();
  searchInfo.token_flag = search.value("token_flag").toString();
  for (const QJsonValue& value : set.value("sites").toArray()) {
    const QJsonObject site = value.toObject();
    sites.append({site.value("name").toString(), site.value("url").toString(), site.value("icon").toString()});
  }
  site_bg_color = set.value("site_bg_color").toString();
  for (const QJsonValue& word : set.value("hotwords").toArray()) hotwords.append(word.toString());
  // Unlike the failure above, this keeps whatever was read and only sets the message.
  if (appname.isEmpty()) {
    problem_ = tr("The configuration file %1 does not name the application; some settings may be "
                  "missing. Reinstalling Fetchora restores it.")
                   .arg(QDir::toNativeSeparators(path));
  }
}

QByteArray AppConfig::encryptDocument(const QByteArray& json, const QByteArray& key) {
  return documentCipher().encode(json, key).toBase64();
}

void AppConfig::onRefreshAboutUsInfo() {
  if (aboutus.isEmpty()) return;
  if (!network_) {
    network_ = new QNetworkAccessManager(this);
    // Connected only where the manager is created; connecting on each call would run the handler
    // several times for one reply.
    connect(network_, &QNetworkAccessManager::finished, this, &AppConfig::onNetworkAboutUsFinished);
  }
  QNetworkRequest request(QUrl(aboutus, QUrl::TolerantMode));
  request.setRawHeader("Accept", "application/json");
  request.setRawHeader("Content-Type", "application/json");
  network_->get(request);
}

void AppConfig::onNetworkAboutUsFinished(QNetworkReply* reply) {
  // Scheduled first so that every early return still frees the reply. Deletion waits for the event
  // loop, so the body can still be read below.
  reply->deleteLater();
  if (reply->error() != QNetworkReply::NoError) return;
  const QByteArray body = reply->readAll().trimmed();
  if (body.isEmpty()) return;
  QJsonParseError error{};
  const QJsonDocument doc = QJsonDocument::fromJson(body, &error);
  if (error.error != QJsonParseError::NoError || !doc.isObject()) return;
  const QJsonObject answer = doc.object();
  // The code must be the string "0000"; a JSON number reads as an empty string and is turned away.
  if (answer.value("code").toString() != QLatin1String("0000")) return;
  const QJsonObject data = answer.value("data").toObject();
  // An answer without the key leaves the earlier link in place and signals nothing.
  if (!data.contains("aboutus")) return;
  aboutUsUrl = data.value("aboutus").toString();
  emit sAboutUsRefresh();
}
