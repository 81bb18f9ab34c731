#pragma once
// Owns every browser page of the application, addressed by an id: 1 the
// online page, 2 the site-login window, 162 and on the windows and tabs that
// sites open. Views ask for a page by id and show it; a page outlives its
// view. GUI thread only.
#include <QIcon>
#include <QMap>
#include <QMutex>
#include <QObject>
#include <QPointer>
#include <QUrl>
#include <QWebEngineFullScreenRequest>

#include "ui/browser/vweb_engine_page.h"
#include "ui/browser/vweb_page_host.h"

class QWebEngineView;

class WebBridge : public QObject, public VWebPageHost {
  Q_OBJECT

 public:
  // At most this many popup pages are open at once; a site asking for more
  // gets none.
  static constexpr int kMaxPopups = 8;

  static WebBridge* createInstance(QObject* parent = nullptr);
  static WebBridge* instance();

  VWebEnginePage* getPage(int pageId, bool create);
  void loadUrl(QWebEngineView* view, int pageId, const QString& url);
  void reload(int pageId);
  void goBack(int pageId);
  void goForward(int pageId);
  bool canGoBack(int pageId);
  bool canGoForward(int pageId);
  // A page for a window or tab a site opens; null when the cap is reached.
  VWebEnginePage* createPopupPage() override;
  void removePage(int pageId) override;
  void setViewPage(QWebEngineView* view, QWebEnginePage* page);
  // Empties the HTTP cache, the visited links and the cookies of the
  // browser profile, and its site storage (local storage, IndexedDB and the
  // like): at once while the browser has not run, else at the next start.
  // Returns the message telling the user what was cleared.
  QString clearWebCache();
  // Removes the site storage a clear left for this start; called before the
  // browser runs. True when a clear was pending.
  static bool clearPendingSiteStorage();
  // Leaves the mark that has the next start clear the site storage (the
  // browser holds it open while it runs). False when it cannot be left.
  static bool scheduleSiteStorageClearing();
  // The default profile's persistent storage folder.
  static QString siteStorageFolder();
  int popupCount() const;
  QList<int> pageIds() const;

 signals:
  void toLoadUrl(QWebEngineView* webView, int page, const QString& url);
  void toReload(int page);
  // Runs the script in the page (made if it does not exist yet); its
  // result is not wanted.
  void toRunJs(int page, QString js);
  void loadStarted(int page);
  void loadProgress(int page, int progress);
  void loadFinished(int page, bool ok);
  void urlChanged(int page, const QUrl& url);
  void titleChanged(int page, const QString& title);
  void iconChanged(int page, const QIcon& icon);
  void pageActionChanged(int page, int pageaction);
  void sShowCurrentPageHistory(int pageId, bool bShow);
  void fullScreenRequested(QWebEngineFullScreenRequest fullScreenRequest);
  void createNewWebPage(QWebEnginePage* page);

 private slots:
  void onLoadUrl(QWebEngineView* webView, int page, const QString& url);
  void onReload(int page);
  void onRunJs(int page, const QString& js);
  void onLoadStarted();
  void onLoadProgress(int progress);
  void onLoadFinished(bool ok);
  void onUrlChanged(const QUrl& url, bool linkChanged);
  void onTitleChanged(const QString& title);
  void onIconChanged(const QIcon& icon);

 private:
  explicit WebBridge(QObject* parent);
  void prepareProfile();
  static void removeSiteStorage(const QString& profileFolder);
  VWebEnginePage* senderPage() const;
  // Takes the page out of every table entry; the caller deletes it.
  void forget(QWebEnginePage* page);

  mutable QMutex mutex_;
  int popupCounter_ = 81;
  QMap<int, QPointer<VWebEnginePage>> pages_;
  bool cookieStoreHooked_ = false;
  bool profileReady_ = false;
};
