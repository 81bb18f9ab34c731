#include "fake_engine.h"

#include <QMutex>
#include <QMutexLocker>
#include <atomic>

namespace fakeengine {
namespace {

QMutex mutex;
QStringList log;
std::atomic<int> nextId{1};
std::function<bool(const QString&, const QString&)> loginMatcher;
bool syncStates = false;

QString text(const char* p) { return p ? QString::fromUtf8(p) : QStringLiteral("(null)"); }

void record(const QString& line) {
  QMutexLocker lock(&mutex);
  log << line;
}

int newId() { return nextId++; }

}  // namespace

Callbacks& callbacks() {
  static Callbacks c;
  return c;
}

QStringList calls() {
  QMutexLocker lock(&mutex);
  return log;
}

QStringList callsOf(const QString& prefix) {
  QStringList out;
  for (const QString& line : calls())
    if (line.startsWith(prefix)) out << line;
  return out;
}

void clearCalls() {
  QMutexLocker lock(&mutex);
  log.clear();
}

void setLoginMatcher(std::function<bool(const QString&, const QString&)> matcher) { loginMatcher = std::move(matcher); }
void setSynchronousStateReports(bool on) { syncStates = on; }

EngineApi api() {
  EngineApi a;
  a.downloadFile = [](const char* urls, const char* paths, int seg, int flags, int quality, const char* extra) {
    const int id = newId();
    record(QStringLiteral("downloadFile %1|%2|%3|%4|%5|%6|%7")
               .arg(text(urls), text(paths)).arg(seg).arg(flags).arg(quality).arg(text(extra)).arg(id));
    return id;
  };
  a.pauseDownload = [](int id) {
    record(QStringLiteral("pauseDownload %1").arg(id));
    if (syncStates && id > 0 && callbacks().state) callbacks().state(id, 2);
  };
  a.goonDownload = [](int id) {
    record(QStringLiteral("goonDownload %1").arg(id));
    if (syncStates && id > 0 && callbacks().state) callbacks().state(id, 8);
  };
  a.cancelDownoad = [](int id) {
    record(QStringLiteral("cancelDownoad %1").arg(id));
    if (syncStates && id > 0 && callbacks().state) callbacks().state(id, 4);
  };
  a.stopDownload = [](int id) { record(QStringLiteral("stopDownload %1").arg(id)); };
  a.setHightSpeedDownload = [](int id, int on) { record(QStringLiteral("setHightSpeedDownload %1|%2").arg(id).arg(on)); };
  a.terminationAll = [] { record(QStringLiteral("terminationAll")); };
  a.unzipfile = [](const char*) {};
  a.checkUpdateYoutbueDl = [](const char* p) { record(QStringLiteral("checkUpdateYoutbueDl ") + text(p)); };
  a.parseUtubedlUrl = [](const char* url, const char* cookies) {
    const int id = newId();
    record(QStringLiteral("parseUtubedlUrl %1|%2|%3").arg(text(url), text(cookies)).arg(id));
    return id;
  };
  a.requestFromRemoteWwebServer = [](const char*, const char*) { return newId(); };
  a.setProxyServer = [](const char* server, const char* credentials) {
    record(QStringLiteral("setProxyServer %1|%2").arg(text(server), text(credentials)));
  };
  a.search = [](const char* url, const char* cookies) {
    const int id = newId();
    record(QStringLiteral("search %1|%2|%3").arg(text(url), text(cookies)).arg(id));
    return id;
  };
  a.associate = [](const char*) { return newId(); };
  a.associateHistory = [] { return newId(); };
  a.saveAssociateHistory = [](const char*) {};
  a.eraseAssociateHistory = [](const char*) {};
  a.setDownloadTask = [](int) {};
  a.parseUrl = [](int filetype, const char* source, int quality, const char* subFormat, const char* subLan,
                  const char* save, const char* cookies, int high, const char* param) {
    const int id = newId();
    record(QStringLiteral("parseUrl %1|%2|%3|%4|%5|%6|%7|%8|%9")
               .arg(filetype).arg(text(source)).arg(quality).arg(text(subFormat), text(subLan), text(save),
                                                                   text(cookies)).arg(high).arg(text(param)) +
           QStringLiteral("|%1").arg(id));
    return id;
  };
  a.rsaEncrypt = [](const char*, char* out) { out[0] = 0; };
  a.rsaDecrypt = [](const char*, char* out) { out[0] = 0; };
  a.performRemoteUrl = [](const char*, const char*, int) { return newId(); };
  a.getMediaDuration = [](const char* path) {
    record(QStringLiteral("getMediaDuration ") + text(path));
    return 0;
  };
  a.isSearchlistUrl = [](const char*) { return false; };
  a.isSearchMixedUlr = [](const char*) { return false; };
  a.isUrlInSupportedSites = [](const char*) { return false; };
  a.convertSubtitleToLyrics = [](const char*) { return newId(); };
  a.convertVideoToMp3 = [](int, const char*, int) { return newId(); };
  a.isLoginCookiesTagMatched = [](const char* host, const char* name) {
    record(QStringLiteral("isLoginCookiesTagMatched %1|%2").arg(text(host), text(name)));
    return loginMatcher ? loginMatcher(text(host), text(name)) : false;
  };
  a.setMediaMetadatas = [](const char* path, const char* json) {
    record(QStringLiteral("setMediaMetadatas %1|%2").arg(text(path), text(json)));
    return true;
  };
  a.setDownloadingCallback = [](DownloadingCallback c) { callbacks().downloading = c; };
  a.setDownloadBeginCallback = [](DownloadBeginCallback c) { callbacks().begin = c; };
  a.setDownloadDoneCallback = [](DownloadDoneCallback c) { callbacks().done = c; };
  a.setDownloadOperateStateCallback = [](DownloadOperateStateCallback c) { callbacks().state = c; };
  a.setParseUtubedlUrlCallback = [](ParseUtubedlUrlCallback c) { callbacks().parsed = c; };
  a.setRequestFromRemoteWwebServerCallback = [](RequestFromRemoteWwebServerCallback c) { callbacks().format = c; };
  a.setSearchResultCallback = [](SearchResultCallback c) { callbacks().searched = c; };
  a.setAssociateCallback = [](AssociateCallback c) { callbacks().associated = c; };
  a.setAssociateHistoryCallback = [](AssociateHistoryCallback c) { callbacks().history = c; };
  a.setPerformRemoteUrlCallback = [](PerformRemoteUrlCallback c) { callbacks().performed = c; };
  a.setConvertProgressCallback = [](ConvertProgressCallback c) { callbacks().convert = c; };
  a.setConvertSubtitleToLyricsCallback = [](ConvertSubtitleToLyricsCallback c) { callbacks().lyrics = c; };
  a.setConvertVideoToMp3Callback = [](ConvertVideoToMp3Callback c) { callbacks().mp3 = c; };
  a.setSitesLoginUrlInfoCallback = [](SitesLoginUrlInfoCallback c) { callbacks().siteLogins = c; };
  return a;
}

}  // namespace fakeengine
