/*
 * Connects the pages to the download engine, a library reached through a table of C functions. The
 * first instance() call loads the table, publishes the object in g_current and then registers the
 * callbacks; from then on requests go out through api_ and answers come back through
 * VrelayCallbacks as Qt signals. Requests made while the engine is not loaded do nothing or return
 * 0 or false. Searches and relayed requests carry the page's own id, which startBound ties to the
 * engine's id and takeSearchId translates back when the answer arrives. Engine threads are stopped
 * when the application quits.
 */
#include "core/vrelay_util.h"

#include <QCoreApplication>
#include <QLoggingCategory>
#include <QMutexLocker>
#include <QNetworkProxyFactory>
#include <QNetworkProxyQuery>
#include <QUrl>
#include <atomic>
#include <cstring>
#include <optional>
#include <thread>

#include "core/build_settings.h"
#include "core/failure_reason.h"
#include "core/ganalytics.h"

// Per-report lines (progress, suggestions) are off unless asked for with
// QT_LOGGING_RULES="fetchora.engine.debug=true".
Q_LOGGING_CATEGORY(lcEngine, "fetchora.engine", QtInfoMsg)

namespace {

// The engine copies texts before an export returns; on this platform every
// text crosses the boundary as UTF-8, whatever the locale.
QByteArray engineText(const QString& text) { return text.toUtf8(); }

// The engine's save-path buffer: 2160 bytes with the terminating zero.
constexpr int kSavePathBuffer = 2160;

// Held in a function so that it exists whenever useEngineApi is first called, whatever the order
// of static initialisation.
std::optional<EngineApi>& injectedApi() {
  static std::optional<EngineApi> api;
  return api;
}

// The callbacks reach the object without touching the shared pointer, which
// only the GUI thread copies. A callback counts itself in before it looks
// the object up; the destructor clears the pointer and then waits until no
// callback is inside, so none can emit through a destroyed object.
std::atomic<VrelayUtil*> g_current{nullptr};
std::atomic<int> g_callbacksInside{0};

// Must be constructed before get() is called: the count goes up first, then the pointer is read.
// With these sequentially consistent atomics, either the callback sees the cleared pointer or the
// destructor sees the count and waits. Copying is disabled because each copy would lower the count
// once more than it was raised.
class CurrentBinding {
 public:
  CurrentBinding() { g_callbacksInside.fetch_add(1); }
  ~CurrentBinding() { g_callbacksInside.fetch_sub(1); }
  CurrentBinding(const CurrentBinding&) = delete;
  CurrentBinding& operator=(const CurrentBinding&) = delete;
  VrelayUtil* get() const { return g_current.load(); }
};

// The engine's threads end before the application's objects do: when the
// application object goes (after main's event loop, or at the end of a
// program that never ran one), before any static destructor.
void endEngineBeforeStatics() {
  // Held until terminationAll returns, so the object cannot finish its destruction meanwhile. The
  // pointer is null when the object has already gone.
  CurrentBinding binding;
  if (VrelayUtil* self = binding.get()) self->terminationAll();
}

// An answer of the site scripts as the pages get it: its code and text, or
// the oversized mark and no text when it is larger than the pages take. The
// length is measured only up to one byte past the bound.
QString scriptAnswer(int& code, const char* text) {
  // A missing text leaves the code as the engine gave it.
  if (!text) return QString();
  const std::size_t length = ::strnlen(text, VrelayUtil::kMostAnswerBytes + 1);
  if (length > static_cast<std::size_t>(VrelayUtil::kMostAnswerBytes)) {
    qWarning("site scripts' answer over %d bytes refused", VrelayUtil::kMostAnswerBytes);
    // code is the caller's own variable, so both noteScriptsAnswer and the emitted signal see this
    // mark instead of the engine's code.
    code = FailureReason::kOversizedAnswer;
    return QString();
  }
  return QString::fromUtf8(text, static_cast<int>(length));
}

}  // namespace

// Targets for the engine's plain function pointers, hence static members that find the object
// through CurrentBinding. Each text is converted to a QString before it is emitted, so a receiver
// on another thread gets its own copy and does not depend on the engine's buffer.
struct VrelayCallbacks {
  static void downloading(int id, int threadIdx, int64_t total, int64_t block, int64_t done, int speed) {
    qCDebug(lcEngine).nospace() << "onDownloading threadIdx: " << threadIdx << ", totoalSize:" << total
                                << ", threadBlocksize:" << block << ", downloadedSize:" << done
                                << ",downloadSpeed:" << speed;
    // Thread 3 becomes bit 3, the value 8; index 0 and negative ones become 0, which also avoids a
    // shift by a negative count.
    const int threadbits = threadIdx < 1 ? 0 : (1 << threadIdx);
    CurrentBinding binding;
    if (VrelayUtil* self = binding.get()) emit self->sDownloading(id, threadbits, threadIdx, total, block, done, speed);
  }
  static void downloadBegin(int id, int code, int64_t total) {
    // A code above 10000 marks a live stream and carries the real code in its last four digits:
    // 10200 is reported as 200 with live set.
    const bool live = code > 10000;
    CurrentBinding binding;
    if (VrelayUtil* self = binding.get()) emit self->sDownloadBegin(id, live ? code % 10000 : code, total, live);
  }
  static void downloadDone(int id, int threadIdx) {
    CurrentBinding binding;
    if (VrelayUtil* self = binding.get()) emit self->sDownloadDone(id, threadIdx);
  }
  static void operateState(int id, int state) {
    CurrentBinding binding;
    if (VrelayUtil* self = binding.get()) emit self->sDownloadOperateState(id, state);
  }
  // Serves two kinds of request. One relayed through onToRelaykitOpearate was bound to a page id,
  // which is shown instead; one started by parseUtubedlUrl has no binding and keeps the engine's
  // id, the one that call returned.
  static void parsed(int id, int code, const char* text) {
    CurrentBinding binding;
    VrelayUtil* self = binding.get();
    if (!self) return;
    int pageId = -1;
    int pageNumber = -1;
    const int shownId = self->takeSearchId(id, pageId, pageNumber) ? pageId : id;
    const QString answer = scriptAnswer(code, text);
    // Comes after scriptAnswer, which may have replaced the code.
    self->noteScriptsAnswer(code, answer);
    emit self->sParseUtubedlUrl(shownId, code, answer);
  }
  static void downloadFormat(int id, int code, const char* text) {
    CurrentBinding binding;
    if (VrelayUtil* self = binding.get()) emit self->sRequestFromRemoteWwebServer(id, code, QString::fromUtf8(text));
  }
  static void searched(int id, int code, const char* text) {
    CurrentBinding binding;
    VrelayUtil* self = binding.get();
    int pageId = -1;
    int pageNumber = -1;
    // An answer without a current binding is dropped, for instance when a newer request has taken
    // over the same page id. The page number travels with the binding because the engine's answer
    // does not carry it.
    if (!self || !self->takeSearchId(id, pageId, pageNumber)) return;
    const QString answer = scriptAnswer(code, text);
    self->noteScriptsAnswer(code, answer);
    emit self->sSearchResult(pageId, pageNumber, code, answer);
  }
  static void associated(int id, const char* text) {
    const QString json = QString::fromUtf8(text);
    qCDebug(lcEngine) << json;
    CurrentBinding binding;
    if (VrelayUtil* self = binding.get()) emit self->sAssociate(id, json);
  }
  static void history(int id, const char* text) {
    const QString json = QString::fromUtf8(text);
    qCDebug(lcEngine) << json;
    CurrentBinding binding;
    if (VrelayUtil* self = binding.get()) emit self->sAssociateHistory(id, json);
  }
  static void performed(int id, int code, const char* text) {
    CurrentBinding binding;
    if (VrelayUtil* self = binding.get()) emit self->sPerformRemoteUrl(id, code, QString::fromUtf8(text));
  }
  static void convertProgress(int id, int filetype, int progress) {
    CurrentBinding binding;
    if (VrelayUtil* self = binding.get()) emit self->sConvertProgress(id, filetype, progress);
  }
  static void lyrics(int id, const char* path) {
    CurrentBinding binding;
    if (VrelayUtil* self = binding.get()) emit self->sConvertSubtitleToLyric(id, QString::fromUtf8(path));
  }
  static void mp3(int id, const char* path) {
    CurrentBinding binding;
    if (VrelayUtil* self = binding.get()) emit self->sConvertVideoToMp3(id, QString::fromUtf8(path));
  }
  static void siteLogins(const char* json) {
    CurrentBinding binding;
    if (VrelayUtil* self = binding.get()) emit self->sSitesLoginUrlInfo(QString::fromUtf8(json));
  }
};

// Creation runs once, inside the initialiser of the static. The order matters: the table has to be
// loaded before callbacks can be registered, and g_current has to be set before that too, or an
// early callback would find no object and its report would be lost.
QSharedPointer<VrelayUtil> VrelayUtil::instance() {
  static QSharedPointer<VrelayUtil> self = [] {
    QSharedPointer<VrelayUtil> made(new VrelayUtil);
    made->loadEngine();
    g_current.store(made.data());
    made->registerCallbacks();
    CookiesManage* cookies = CookiesManage::instance();
    connect(cookies, &CookiesManage::toRelaykitOpearate, made.data(), &VrelayUtil::onToRelaykitOpearate);
    connect(made.data(), &VrelayUtil::sSitesLoginUrlInfo, cookies, &CookiesManage::onSitesLoginUrlInfo);
    // Whatever ends the program, the engine's threads are stopped first.
    if (QCoreApplication* app = QCoreApplication::instance())
      connect(app, &QCoreApplication::aboutToQuit, made.data(), &VrelayUtil::terminationAll);
    // Covers a program that ends without running an event loop and so never emits aboutToQuit. If
    // both paths run, terminated_ makes the second call a no-op.
    qAddPostRoutine(&endEngineBeforeStatics);
    return made;
  }();
  return self;
}

// Takes effect only before the first instance() call, because loadEngine reads the injected table
// once, during creation.
void VrelayUtil::useEngineApi(const EngineApi& api) { injectedApi() = api; }

// A non-empty FETCHORA_ENGINE wins; otherwise the library is expected beside the program.
QString VrelayUtil::enginePath() {
  const QString chosen = qEnvironmentVariable("FETCHORA_ENGINE");
  if (!chosen.isEmpty()) return chosen;
  return QCoreApplication::applicationDirPath() + QStringLiteral("/libfetchengine.so");
}

VrelayUtil::~VrelayUtil() {
  // compare_exchange_strong overwrites its first argument on failure, so it needs a variable of
  // its own. Only the published object clears the pointer and waits; any other one leaves the
  // binding alone.
  VrelayUtil* self = this;
  if (!g_current.compare_exchange_strong(self, nullptr)) return;
  while (g_callbacksInside.load() > 0) std::this_thread::yield();
}

// Fills api_ from the injected table or from the library, and leaves a message for the user in
// problem_ when that fails. Both sources must pass the same completeness check before loaded_ is
// set.
void VrelayUtil::loadEngine() {
  if (injectedApi()) {
    api_ = *injectedApi();
  } else {
    library_.setFileName(enginePath());
    // The engine embeds Python: the extension modules the interpreter loads
    // later (lib-dynload) resolve the interpreter's symbols only when the
    // engine and what it links come in globally.
    library_.setLoadHints(QLibrary::ExportExternalSymbolsHint);
    if (!library_.load()) {
      problem_ = QStringLiteral("The download engine could not be loaded (%1).").arg(library_.errorString());
      qWarning().noquote() << problem_;
      return;
    }
    // Collects every absent name before reporting, so that one message lists them all.
    QStringList missing;
// The table's field and the exported symbol share one name, so an entry in the two call lists is
// enough to have it resolved and checked.
#define FETCHORA_RESOLVE(name)                                                          \
  api_.name = reinterpret_cast<decltype(api_.name)>(library_.resolve(#name));           \
  if (!api_.name) missing << QStringLiteral(#name);
    FETCHORA_ENGINE_CALLS(FETCHORA_RESOLVE)
    FETCHORA_ENGINE_SETTERS(FETCHORA_RESOLVE)
#undef FETCHORA_RESOLVE
    if (!missing.isEmpty()) {
      problem_ = QStringLiteral("The download engine %1 lacks %2.").arg(library_.fileName(), missing.join(", "));
      qWarning().noquote() << problem_;
    }
  }
  loaded_ = api_.complete();
  if (!loaded_) {
    // Half a table is never used: every call checks one flag.
    api_ = EngineApi();
    // Keeps the more precise message about missing names when there is one; this text serves an
    // injected table with gaps.
    if (problem_.isEmpty()) problem_ = QStringLiteral("The download engine is incomplete.");
  }
}

void VrelayUtil::registerCallbacks() {
  if (!loaded_) return;
  api_.setDownloadingCallback(&VrelayCallbacks::downloading);
  api_.setDownloadBeginCallback(&VrelayCallbacks::downloadBegin);
  api_.setDownloadDoneCallback(&VrelayCallbacks::downloadDone);
  api_.setDownloadOperateStateCallback(&VrelayCallbacks::operateState);
  api_.setParseUtubedlUrlCallback(&VrelayCallbacks::parsed);
  api_.setRequestFromRemoteWwebServerCallback(&VrelayCallbacks::downloadFormat);
  api_.setSearchResultCallback(&VrelayCallbacks::searched);
  api_.setAssociateCallback(&VrelayCallbacks::associated);
  api_.setAssociateHistoryCallback(&VrelayCallbacks::history);
  api_.setPerformRemoteUrlCallback(&VrelayCallbacks::performed);
  api_.setConvertProgressCallback(&VrelayCallbacks::convertProgress);
  api_.setConvertSubtitleToLyricsCallback(&VrelayCallbacks::lyrics);
  api_.setConvertVideoToMp3Callback(&VrelayCallbacks::mp3);
  api_.setSitesLoginUrlInfoCallback(&VrelayCallbacks::siteLogins);
}

// Cuts from the last marker to the end: "a?v=1&tavrel_quality=720" becomes "a?v=1". A link that
// begins with the marker is returned whole, since cutting it would leave nothing.
QString VrelayUtil::cutQualityMarker(const QString& link) {
  const int at = link.lastIndexOf(QLatin1String("&tavrel_quality="));
  return at > 0 ? link.left(at) : link;
}

int VrelayUtil::downloadFile(const QString& link, const QString& savePath, int segmented, int flags, int quality,
                             const QString& extra) {
  if (!loaded_) return 0;
  // Asked again for each download, so a proxy set up while the program runs is picked up by the
  // next one.
  applySystemProxy();
  const QByteArray path = engineText(savePath);
  // The terminating zero needs a byte too, so 2159 bytes is the longest path that passes. The size
  // counts UTF-8 bytes, not characters. A longer path is refused rather than cut, which would save
  // under another name.
  if (path.size() >= kSavePathBuffer) {
    qWarning() << "downloadFile: save path too long for the engine, not started";
    return 0;
  }
  // Zero-filled, so the copied path is terminated without a further step.
  char staged[kSavePathBuffer] = {};
  std::copy(path.constBegin(), path.constEnd(), staged);
  // The temporary byte arrays live until the end of this full expression, so their pointers hold
  // for the length of the call and no longer.
  return api_.downloadFile(engineText(cutQualityMarker(link)).constData(), staged, segmented, flags, quality,
                           engineText(extra).constData());
}

// loadEngine empties the whole table when it is incomplete, so without the loaded_ test here and
// in the calls below a null function pointer would be called.
void VrelayUtil::pauseDownload(int id) {
  if (loaded_) api_.pauseDownload(id);
}

void VrelayUtil::goonDownload(int id) {
  if (loaded_) api_.goonDownload(id);
}

void VrelayUtil::cancelDownoad(int id) {
  if (loaded_) api_.cancelDownoad(id);
}

void VrelayUtil::stopDownload(int id) {
  if (loaded_) api_.stopDownload(id);
}

void VrelayUtil::setHightSpeedDownload(int id, int flag) {
  if (loaded_) api_.setHightSpeedDownload(id, flag);
}

void VrelayUtil::terminationAll() {
  // Once: after it the engine has no threads left to stop.
  if (!loaded_ || terminated_) return;
  // Set before the call, so a nested call during the engine's shutdown returns at once.
  terminated_ = true;
  api_.terminationAll();
}

void VrelayUtil::checkUpdateYoutbueDl(const QString& workPathSpec) {
  // Remembered even when the engine is not loaded; retryScriptsIfNeeded uses it to repeat the
  // update.
  workPathSpec_ = workPathSpec;
  if (loaded_) api_.checkUpdateYoutbueDl(engineText(workPathSpec).constData());
}

// Runs inside engine callbacks, while retryScriptsIfNeeded reads the flag from the request side;
// the flag is therefore accessed atomically.
void VrelayUtil::noteScriptsAnswer(int code, const QString& answer) {
  if (FailureReason::isScriptsNotStarted(code, answer)) scriptsNotStarted_.store(true);
}

void VrelayUtil::retryScriptsIfNeeded() {
  // exchange reads and clears the flag in one step, so one noted failure leads to one new update.
  // Without a stored work path the flag is left standing.
  if (workPathSpec_.isEmpty() || !scriptsNotStarted_.exchange(false)) return;
  qInfo("site scripts: not started; updating them again");
  // Passes the member by reference to a method that assigns it to itself, which QString allows.
  checkUpdateYoutbueDl(workPathSpec_);
}

// Returns the engine's own id, unlike search, and makes no binding, so the caller matches the
// answer by this value.
int VrelayUtil::parseUtubedlUrl(const QString& link) {
  if (!loaded_) return 0;
  retryScriptsIfNeeded();
  QString cookies;
  CookiesManage::instance()->cookiesForUrl(link, cookies);
  const int id = api_.parseUtubedlUrl(link.toUtf8().constData(), cookies.toUtf8().constData());
  GAnalytics::instance()->sendEvent(QString(), QStringLiteral("parse_item"), QStringLiteral("url"), link);
  return id;
}

// Returns an id from its own counter rather than the engine's; sSearchResult reports the same id.
// A first page has number 0, and each further page takes the next value of nextPageCounter_, which
// is not restarted here for a new search.
int VrelayUtil::search(const QString& link, bool nextPage) {
  if (!loaded_) return 0;
  retryScriptsIfNeeded();
  qCDebug(lcEngine) << "search url:" << link;
  int searchIndxId = 0;
  int pageNumber = 0;
  {
    // Covers the counters only and is released before the engine is called.
    QMutexLocker lock(&counterMutex_);
    searchIndxId = ++searchCounter_;
    if (nextPage) pageNumber = ++nextPageCounter_;
  }
  QString cookies;
  CookiesManage::instance()->cookiesForUrl(link, cookies);
  startBound([&] { return api_.search(link.toUtf8().constData(), cookies.toUtf8().constData()); }, searchIndxId,
             pageNumber);
  return searchIndxId;
}

int VrelayUtil::associate(const QString& keyword) {
  return loaded_ ? api_.associate(keyword.toUtf8().constData()) : 0;
}

int VrelayUtil::associateHistory() { return loaded_ ? api_.associateHistory() : 0; }

void VrelayUtil::saveAssociateHistory(const QString& keyword) {
  if (loaded_) api_.saveAssociateHistory(keyword.toUtf8().constData());
}

void VrelayUtil::eraseAssociateHistory(const QString& keyword) {
  if (loaded_) api_.eraseAssociateHistory(keyword.toUtf8().constData());
}

// Looks up the cookies for the source link itself, so callers do not pass any. Returns the
// engine's id unchanged.
int VrelayUtil::parseUrl(int filetype, const QString& sourceUrl, int quality, const QString& subtitleFormat,
                         const QString& subtitleLan, const QString& saveLocation, bool useHighQuality,
                         const QString& param) {
  if (!loaded_) return 0;
  QString cookies;
  CookiesManage::instance()->cookiesForUrl(sourceUrl, cookies);
  return api_.parseUrl(filetype, sourceUrl.toUtf8().constData(), quality, subtitleFormat.toUtf8().constData(),
                       subtitleLan.toUtf8().constData(), saveLocation.toUtf8().constData(),
                       cookies.toUtf8().constData(), useHighQuality ? 1 : 0, param.toUtf8().constData());
}

int VrelayUtil::getMediaDuration(const QString& path) {
  return loaded_ ? api_.getMediaDuration(engineText(path).constData()) : 0;
}

bool VrelayUtil::isLoginCookiesTagMatched(const QString& host, const QString& cookieName) {
  return loaded_ && api_.isLoginCookiesTagMatched(engineText(host).constData(), engineText(cookieName).constData());
}

bool VrelayUtil::setMediaMetadatas(const QString& path, const QString& json) {
  return loaded_ && api_.setMediaMetadatas(path.toUtf8().constData(), json.toUtf8().constData());
}

// Uses the first entry that names a host and skips those without one, as Qt describes a direct
// connection. Host "gate" with port 3128 gives "gate:3128"; port 0 gives the host alone. Both
// outputs are cleared when nothing fits.
bool VrelayUtil::proxyFrom(const QList<QNetworkProxy>& proxies, QString& server, QString& credentials) {
  for (const QNetworkProxy& proxy : proxies) {
    const QString host = proxy.hostName().trimmed();
    if (host.isEmpty()) continue;
    server = proxy.port() != 0 ? QStringLiteral("%1:%2").arg(host).arg(proxy.port()) : host;
    const QString user = proxy.user().trimmed();
    const QString password = proxy.password().trimmed();
    // A user without a password, or the reverse, counts as no credentials.
    credentials = !user.isEmpty() && !password.isEmpty() ? user + ':' + password : QString();
    return true;
  }
  server.clear();
  credentials.clear();
  return false;
}

bool VrelayUtil::systemProxy(QString& server, QString& credentials) {
  // System proxy settings can differ by address, so Qt has to be asked about a particular one.
  const QNetworkProxyQuery query(QUrl(buildsettings::proxyProbeUrl()), QNetworkProxyQuery::UrlRequest);
  return proxyFrom(QNetworkProxyFactory::systemProxyForQuery(query), server, credentials);
}

void VrelayUtil::applySystemProxy() {
  if (!loaded_) return;
  QString server;
  QString credentials;
  if (systemProxy(server, credentials))
    api_.setProxyServer(engineText(server).constData(), engineText(credentials).constData());
}

// Binds an id the engine has already handed out. An answer that arrives before this call finds no
// binding, which is why requests started here go through startBound directly.
void VrelayUtil::bindSearchId(int engineId, int pageId, int pageNumber) {
  startBound([engineId] { return engineId; }, pageId, pageNumber);
}

// Starts a request and records its ids under one lock. An answer may arrive on an engine thread
// before start() has returned; its takeSearchId then waits for the lock and finds the finished
// record. For the same reason start must not itself call anything that takes bindingMutex_.
int VrelayUtil::startBound(const std::function<int()>& start, int pageId, int pageNumber) {
  std::lock_guard<std::mutex> lock(bindingMutex_);
  const int engineId = start();
  // Both maps share one record per page id, and a new request for that page reuses it. If page 5
  // was bound to engine id 11 and is now bound to 12, the entry for 11 points to a record that
  // says 12, and takeSearchId refuses 11 as outdated.
  QSharedPointer<RequestBinding>& record = byPageId_[pageId];
  if (!record) record = QSharedPointer<RequestBinding>::create();
  record->pageId = pageId;
  record->pageNumber = pageNumber;
  record->engineId = engineId;
  byEngineId_[engineId] = record;
  return engineId;
}

// Hands out a binding once: the entry is erased, so a second answer with the same engine id
// returns false with both outputs at -1.
bool VrelayUtil::takeSearchId(int engineId, int& pageId, int& pageNumber) {
  std::lock_guard<std::mutex> lock(bindingMutex_);
  pageId = -1;
  pageNumber = -1;
  const auto found = byEngineId_.constFind(engineId);
  if (found == byEngineId_.constEnd() || found.value()->engineId != engineId) return false;
  pageId = found.value()->pageId;
  pageNumber = found.value()->pageNumber;
  // The record stays in byPageId_ for the next request of that page, so its old values are
  // blanked. They were copied out first, as the erase below also ends the iterator.
  found.value()->pageId = -1;
  found.value()->pageNumber = -1;
  byEngineId_.erase(found);
  return true;
}

void VrelayUtil::onToRelaykitOpearate(const QString& webUrl, const QString& cookies,
                                      CookiesManage::RelaykitOperate op, const QString& param) {
  if (!loaded_) return;
  // A search carries "pageId;pageNumber", so "7;2" means page id 7, number 2; a parse carries the
  // page id alone. A param with another number of parts is ignored.
  const QStringList parts = param.split(';');
  switch (op) {
    case CookiesManage::RelaySearch:
      if (parts.size() == 2) {
        // The cookies come with the signal, so they are not looked up again as search does. The
        // page id is the sender's and not taken from searchCounter_.
        startBound([&] { return api_.search(webUrl.toUtf8().constData(), cookies.toUtf8().constData()); },
                   parts[0].toInt(), parts[1].toInt());
      }
      break;
    case CookiesManage::RelayParse:
      if (parts.size() == 1) {
        startBound(
            [&] { return api_.parseUtubedlUrl(webUrl.toUtf8().constData(), cookies.toUtf8().constData()); },
            parts[0].toInt(), 0);
      }
      break;
    case CookiesManage::RelayReparseItem:
      // Needs no engine call here; the item number is only passed on to whoever listens. Text that
      // is not a number becomes 0.
      emit sReparseDownloadItem(param.toInt());
      break;
    default:
      break;
  }
}
