/*
 * Keeps the browser pages in a table by id and passes their signals on with that id added.
 * Requests to load, reload or run a script travel as signals to the slots here, which fetch or
 * make the page through getPage(). Making the first page also prepares the browser profile, and
 * the flag this sets decides whether site storage can be cleared at once or has to wait for the
 * next start. createInstance() comes before any use of instance() and carries out a clearing left
 * by the last run.
 */
#include "ui/browser/web_bridge.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMutexLocker>
#include <QStandardPaths>
#include <QWebEngineCookieStore>
#include <QWebEngineDownloadItem>
#include <QWebEngineFullScreenRequest>
#include <QWebEngineHistory>
#include <QWebEngineProfile>
#include <QWebEngineSettings>
#include <QWebEngineView>

#include "core/cookies_manage.h"
#include "core/file_replace.h"
#include "core/storage_path.h"
#include "ui/browser/vlink_web_view.h"

namespace {
WebBridge* g_bridge = nullptr;
// popupCounter_ starts at 81 and createPopupPage() adds 81, so the first popup gets 162. These
// numbers have to change together, or popupCount() miscounts and the cap on popups no longer
// holds.
constexpr int kFirstPopupId = 162;
}  // namespace

WebBridge* WebBridge::createInstance(QObject* parent) {
  if (!g_bridge) {
    // Before any page: the browser has not opened its storage yet.
    clearPendingSiteStorage();
    g_bridge = new WebBridge(parent);
  }
  return g_bridge;
}

WebBridge* WebBridge::instance() { return g_bridge; }

WebBridge::WebBridge(QObject* parent) : QObject(parent) {
  // The bridge listens to its own request signals, so emitting toRunJs, toLoadUrl or toReload from
  // outside works like a method call. On the GUI thread the slots run directly, before the emit
  // returns.
  connect(this, &WebBridge::toRunJs, this, &WebBridge::onRunJs);
  connect(this, &WebBridge::toLoadUrl, this, &WebBridge::onLoadUrl);
  connect(this, &WebBridge::toReload, this, &WebBridge::onReload);
}

void WebBridge::prepareProfile() {
  // The browser engine starts with the first page, not with the program.
  if (profileReady_) return;
  // clearWebCache() reads this flag as the sign that the browser may hold its storage open.
  profileReady_ = true;
  // A page that cannot load says why (no network, refused, not found)
  // instead of staying white.
  QWebEngineSettings::defaultSettings()->setAttribute(QWebEngineSettings::ErrorPageEnabled, true);
  // Pages never save files on their own; downloads go through the engine.
  connect(QWebEngineProfile::defaultProfile(), &QWebEngineProfile::downloadRequested, this,
          [](QWebEngineDownloadItem* download) { download->cancel(); });
}

VWebEnginePage* WebBridge::getPage(int pageId, bool create) {
  if (pageId == -1) return nullptr;
  // The mutex is not recursive and stays locked until the return, so nothing called below may come
  // back to a method that takes it.
  QMutexLocker lock(&mutex_);
  const auto found = pages_.constFind(pageId);
  if (found != pages_.constEnd() && found.value()) return found.value();
  // The id is missing here, or its page was deleted elsewhere and the QPointer turned null.
  // Dropping the entry lets a new page take the id.
  pages_.remove(pageId);
  if (!create) return nullptr;
  prepareProfile();
  auto* page = new VWebEnginePage(pageId, this, this);
  connect(page, &QWebEnginePage::loadFinished, this, &WebBridge::onLoadFinished);
  connect(page, &QWebEnginePage::loadProgress, this, &WebBridge::onLoadProgress);
  connect(page, &QWebEnginePage::iconChanged, this, &WebBridge::onIconChanged);
  connect(page, &QWebEnginePage::loadStarted, this, &WebBridge::onLoadStarted);
  // The link and the title at the pace the page passes them on: a site
  // that floods them must not flood the window.
  connect(page, &VWebEnginePage::titleUpdated, this, &WebBridge::onTitleChanged);
  connect(page, &VWebEnginePage::urlUpdated, this, &WebBridge::onUrlChanged);
  connect(page, &VWebEnginePage::createNewWebPage, this, &WebBridge::createNewWebPage);
  connect(page, &QWebEnginePage::fullScreenRequested, this, &WebBridge::fullScreenRequested);
  pages_.insert(pageId, page);
  // Page 2 can be made again after a removal, but the default profile and its cookie store stay
  // the same, so they are hooked once.
  if (pageId == 2 && !cookieStoreHooked_) {
    cookieStoreHooked_ = true;
    CookiesManage::instance()->hookCookieStore(QWebEngineProfile::defaultProfile()->cookieStore());
  }
  return page;
}

void WebBridge::loadUrl(QWebEngineView* view, int pageId, const QString& url) { emit toLoadUrl(view, pageId, url); }

void WebBridge::reload(int pageId) { emit toReload(pageId); }

void WebBridge::onLoadUrl(QWebEngineView* webView, int pageId, const QString& url) {
  VWebEnginePage* page = getPage(pageId, true);
  if (!page) return;
  if (webView) {
    // setPage() is not virtual in QWebEngineView, so one declared by VLinkWebView is reached only
    // through its own type.
    if (auto* linkView = qobject_cast<VLinkWebView*>(webView))
      linkView->setPage(page);
    else
      webView->setPage(page);
  }
  if (url.isEmpty()) {
    page->load(QUrl(QStringLiteral("about:blank")));
    return;
  }
  const QUrl link(url, QUrl::TolerantMode);
  // The view has already been given the page by now, so a link that is not allowed leaves it
  // showing whatever the page held before.
  if (!VWebEnginePage::isAllowedUrl(link)) return;
  page->load(link);
  // load() only starts the loading, so the entries cleared here date from before this request.
  if (page->history()->count() > 0) page->history()->clear();
}

void WebBridge::onReload(int pageId) {
  if (VWebEnginePage* page = getPage(pageId, true)) page->triggerAction(QWebEnginePage::Reload);
}

void WebBridge::onRunJs(int pageId, const QString& js) {
  if (VWebEnginePage* page = getPage(pageId, true)) page->runJavaScript(js);
}

void WebBridge::goBack(int pageId) {
  // Not created when missing: a page that does not exist has no history, and asking must not start
  // the browser.
  VWebEnginePage* page = getPage(pageId, false);
  if (!page || page->history()->count() == 0) return;
  page->history()->back();
  emit sShowCurrentPageHistory(pageId, false);
}

void WebBridge::goForward(int pageId) {
  VWebEnginePage* page = getPage(pageId, false);
  if (!page || page->history()->count() == 0) return;
  page->history()->forward();
  emit sShowCurrentPageHistory(pageId, false);
}

bool WebBridge::canGoBack(int pageId) {
  VWebEnginePage* page = getPage(pageId, false);
  return page && page->history()->canGoBack();
}

bool WebBridge::canGoForward(int pageId) {
  VWebEnginePage* page = getPage(pageId, false);
  return page && page->history()->canGoForward();
}

// Counts living pages only. With pages 1, 2, 162 and 164 in the table the result is 2, and a
// deleted page stops counting at once because its QPointer is null.
int WebBridge::popupCount() const {
  QMutexLocker lock(&mutex_);
  int count = 0;
  for (auto it = pages_.constBegin(); it != pages_.constEnd(); ++it)
    if (it.key() >= kFirstPopupId && it.value()) ++count;
  return count;
}

QList<int> WebBridge::pageIds() const {
  QMutexLocker lock(&mutex_);
  QList<int> ids;
  for (auto it = pages_.constBegin(); it != pages_.constEnd(); ++it)
    if (it.value()) ids << it.key();
  return ids;
}

VWebEnginePage* WebBridge::createPopupPage() {
  if (popupCount() >= kMaxPopups) return nullptr;
  int n = 0;
  {
    QMutexLocker lock(&mutex_);
    // The first popup takes 81 and becomes page 162, the next 163. The counter only rises, so a
    // closed popup's id is not handed out again. The lock ends with this block because getPage()
    // takes it itself.
    n = popupCounter_++;
  }
  return getPage(n + 81, true);
}

void WebBridge::forget(QWebEnginePage* page) {
  QMutexLocker lock(&mutex_);
  for (auto it = pages_.begin(); it != pages_.end();) {
    if (!it.value() || it.value() == page)
      it = pages_.erase(it);
    else
      ++it;
  }
}

void WebBridge::removePage(int pageId) {
  VWebEnginePage* page = nullptr;
  {
    QMutexLocker lock(&mutex_);
    page = pages_.value(pageId);
  }
  if (!page) return;
  // Out of the table first, so that a getPage() for the same id makes a new page instead of
  // returning the one about to go.
  forget(page);
  // Never deleted inside one of its own signals: the caller may be one.
  page->disconnect(this);
  page->deleteLater();
}

void WebBridge::setViewPage(QWebEngineView* view, QWebEnginePage* page) {
  if (!view || !page) return;
  if (auto* ours = qobject_cast<VWebEnginePage*>(page)) {
    // Re-enters the page under its own id and leaves no second entry behind. forget() locks the
    // mutex itself, so the lock below has to come after it.
    forget(ours);
    QMutexLocker lock(&mutex_);
    pages_.insert(ours->pageId(), ours);
  }
  view->setPage(page);
}

QString WebBridge::clearWebCache() {
  // The browser keeps its site storage open once it has run: removing it
  // under a running browser can corrupt it, so it then waits for the next
  // start, before the browser runs again.
  const bool browserIdle = !profileReady_;
  prepareProfile();
  QWebEngineProfile* profile = QWebEngineProfile::defaultProfile();
  profile->cookieStore()->deleteAllCookies();
  profile->clearHttpCache();
  profile->clearAllVisitedLinks();
  if (browserIdle) {
    removeSiteStorage(profile->persistentStoragePath());
    return tr("Cookies, cache, visited links and site storage (local storage, IndexedDB) of the browser were "
              "cleared.");
  }
  // When the mark cannot be written, the last message is returned, which promises nothing about
  // site storage.
  if (scheduleSiteStorageClearing()) {
    return tr("Cookies, cache and visited links of the browser were cleared. Site storage (local storage, "
              "IndexedDB) is cleared when Fetchora next starts.");
  }
  return tr("Cookies, cache and visited links of the browser were cleared.");
}

namespace {

// What a site keeps in the profile besides cookies and the cache.
const char* const kSiteStorage[] = {"Local Storage", "Session Storage", "IndexedDB", "databases",
                                    "Service Worker", "File System"};

// The name is joined to the root without a separator, so the root has to end in one. An empty
// result means there is no place for the mark, and both callers then return false.
QString pendingMark() {
  const QString root = StoragePath::dataRoot();
  return root.isEmpty() ? QString() : root + QStringLiteral("clear-site-storage");
}

}  // namespace

QString WebBridge::siteStorageFolder() {
  // The default profile's persistent storage path, known before the
  // browser engine starts.
  return QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation) + QStringLiteral("/QtWebEngine/Default");
}

void WebBridge::removeSiteStorage(const QString& profileFolder) {
  // With an empty folder the names below would be looked for in the root of the file system.
  if (profileFolder.isEmpty()) return;
  for (const char* name : kSiteStorage) {
    const QString folder = profileFolder + QLatin1Char('/') + QLatin1String(name);
    // Only the link goes when one was planted at the name: emptying the
    // folder it leads to would delete files of someone else's.
    if (QFileInfo(folder).isSymLink())
      QFile::remove(folder);
    else
      QDir(folder).removeRecursively();
  }
}

bool WebBridge::scheduleSiteStorageClearing() {
  const QString mark = pendingMark();
  if (mark.isEmpty()) return false;
  // The file stays empty because only its existence is tested at the next start.
  return FileReplace::write(mark, QByteArray());
}

bool WebBridge::clearPendingSiteStorage() {
  const QString mark = pendingMark();
  if (mark.isEmpty() || !QFileInfo::exists(mark)) return false;
  removeSiteStorage(siteStorageFolder());
  // The mark goes last: if the program stops during the removal, the next start clears again.
  QFile::remove(mark);
  return true;
}

// sender() is set only while a slot runs on a signal, so this gives null when a slot is called
// directly. The callers test for it.
VWebEnginePage* WebBridge::senderPage() const { return qobject_cast<VWebEnginePage*>(sender()); }

void WebBridge::onLoadStarted() {
  if (VWebEnginePage* page = senderPage()) {
    emit loadStarted(page->pageId());
    page->noteLoadStart();
  }
}

void WebBridge::onLoadProgress(int progress) {
  if (VWebEnginePage* page = senderPage()) emit loadProgress(page->pageId(), progress);
}

void WebBridge::onLoadFinished(bool ok) {
  if (VWebEnginePage* page = senderPage()) emit loadFinished(page->pageId(), ok);
}

void WebBridge::onUrlChanged(const QUrl& url, bool linkChanged) {
  VWebEnginePage* page = senderPage();
  if (!page) return;
  emit urlChanged(page->pageId(), url);
  if (!linkChanged) return;
  QWebEngineHistory* history = page->history();
  // Bit 2 means back is possible and bit 1 forward: 3 is both, 2 back only, 0 neither.
  const int action = (history->canGoBack() ? 2 : 0) | (history->canGoForward() ? 1 : 0);
  emit pageActionChanged(page->pageId(), action);
}

void WebBridge::onTitleChanged(const QString& title) {
  if (VWebEnginePage* page = senderPage()) emit titleChanged(page->pageId(), title);
}

void WebBridge::onIconChanged(const QIcon& icon) {
  if (VWebEnginePage* page = senderPage()) emit iconChanged(page->pageId(), icon);
}
