/*
 * Filters what a web page may load or ask for, and passes its link and title on at a limited pace.
 * Link changes and load starts meet in takeUrl(), which stores the latest value and lets the
 * throttle decide when urlUpdated goes out; titles take the same path with their own throttle.
 * Requests for new windows get a page from the host, which then goes to a tab's receiver or into a
 * popup window.
 */
#include "ui/browser/vweb_engine_page.h"

#include <QWebEngineCertificateError>
#include <QWebEngineScriptCollection>
#include <QWebEngineSettings>
#include <QWebEngineView>

#include "ui/browser/title_write_pacer.h"
#include "ui/browser/vweb_page_host.h"
#include "ui/browser/vweb_popup_window.h"

VWebEnginePage::VWebEnginePage(int pageId, VWebPageHost* host, QObject* parent)
    : QWebEnginePage(parent),
      pageId_(pageId),
      host_(host),
      urlThrottle_(kUpdateIntervalMs,
                   [this] {
                     // Read and cleared before the emit: if a slot causes another link change,
                     // that sets the flag again, and clearing it afterwards would lose the change.
                     const bool linkChanged = linkChanged_;
                     linkChanged_ = false;
                     emit urlUpdated(latestUrl_, linkChanged);
                   }),
      titleThrottle_(kUpdateIntervalMs, [this] { emit titleUpdated(latestTitle_); }) {
  // Web content never reaches local files, never opens windows by script.
  settings()->setAttribute(QWebEngineSettings::LocalContentCanAccessFileUrls, false);
  // Blocks windows opened without a user's action; those that a click asks for still arrive in
  // createWindow().
  settings()->setAttribute(QWebEngineSettings::JavascriptCanOpenWindows, false);
  // A site that writes its title in a loop must not queue more work on the
  // window's thread than it can do.
  scripts().insert(TitleWritePacer::script());
  connect(this, &QWebEnginePage::featurePermissionRequested, this, &VWebEnginePage::onFeaturePermissionRequested);
  connect(this, &QWebEnginePage::urlChanged, this, [this](const QUrl& url) { takeUrl(url, true); });
  connect(this, &QWebEnginePage::titleChanged, this, [this](const QString& title) {
    latestTitle_ = title;
    titleThrottle_.change();
  });
}

void VWebEnginePage::noteLoadStart() { takeUrl(QUrl(url().toString()), false); }

void VWebEnginePage::takeUrl(const QUrl& url, bool linkChanged) {
  latestUrl_ = url;
  // Once set, the flag lasts until delivery. A link change followed within the interval by a load
  // start goes out as one update with the later link and linkChanged true.
  linkChanged_ = linkChanged_ || linkChanged;
  urlThrottle_.change();
}

bool VWebEnginePage::isAllowedUrl(const QUrl& url) {
  const QString scheme = url.scheme().toLower();
  if (scheme == QLatin1String("http") || scheme == QLatin1String("https")) return !url.host().isEmpty();
  // The whole text must match, so about:blank with a fragment is refused.
  return url.toString() == QLatin1String("about:blank");
}

bool VWebEnginePage::isSecureUrl(const QUrl& url) {
  if (!isAllowedUrl(url)) return false;
  const QString scheme = url.scheme().toLower();
  // isAllowedUrl() has left only http, https and about:blank, so anything but http passes here.
  if (scheme != QLatin1String("http")) return true;
  const QString host = url.host().toLower();
  // QUrl gives an IPv6 host without its brackets.
  return host == QLatin1String("127.0.0.1") || host == QLatin1String("localhost") || host == QLatin1String("::1");
}

QUrl VWebEnginePage::addressUrl(const QString& text) {
  const QString trimmed = text.trimmed();
  if (trimmed == QLatin1String("about:blank")) return QUrl(trimmed);
  const QUrl url = QUrl::fromUserInput(trimmed);
  return isAllowedUrl(url) ? url : QUrl();
}

void VWebEnginePage::onFeaturePermissionRequested(const QUrl& origin, Feature feature) {
  setFeaturePermission(origin, feature, PermissionDeniedByUser);
}

bool VWebEnginePage::acceptNavigationRequest(const QUrl& url, NavigationType type, bool isMainFrame) {
  // Subframes are not held to these rules and go straight to the base class.
  if (isMainFrame && !(secureOnly_ ? isSecureUrl(url) : isAllowedUrl(url))) return false;
  return QWebEnginePage::acceptNavigationRequest(url, type, isMainFrame);
}

bool VWebEnginePage::certificateError(const QWebEngineCertificateError&) { return false; }

// Returning null refuses the window. Otherwise the engine loads the requested link into the
// returned page, so it must stay alive after this call.
QWebEnginePage* VWebEnginePage::createWindow(WebWindowType type) {
  VWebEnginePage* page = host_ ? host_->createPopupPage() : nullptr;
  if (!page) return nullptr;
  if (type == WebBrowserTab || type == WebBrowserBackgroundTab) {
    emit createNewWebPage(page);
    return page;
  }
  QWidget* opener = view();
  auto* window = new VWebPopupWindow(page, opener ? opener->window() : nullptr);
  connect(page, &VWebEnginePage::titleUpdated, window, &VWebPopupWindow::setTitle);
  // A closed popup takes its page with it: after the window (and the view
  // on it) is gone, the host forgets the page and deletes it.
  VWebPageHost* host = host_;
  const int id = page->pageId();
  // The lambda holds copies of the host and the id because this opener page may be gone when the
  // popup closes. The new page is the context object, so if it is deleted first the connection
  // ends and removePage() is not called for it.
  connect(window, &QObject::destroyed, page, [host, id] { host->removePage(id); });
  window->show();
  return page;
}
