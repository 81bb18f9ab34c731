#pragma once
// The browser's page: knows its id in the WebBridge, opens the windows and
// tabs a site asks for, and keeps every page to the web: the main frame
// loads only http, https and about:blank, no permission is ever granted and
// a bad certificate is never accepted.
#include <QWebEnginePage>

#include "ui/browser/change_throttle.h"

class VWebPageHost;

class VWebEnginePage : public QWebEnginePage {
  Q_OBJECT

 public:
  // The host gives the pages of the windows and tabs the site opens.
  VWebEnginePage(int pageId, VWebPageHost* host, QObject* parent = nullptr);

  // The shortest time between two updates of the link or of the title.
  static constexpr int kUpdateIntervalMs = 250;

  int pageId() const { return pageId_; }
  void setPageId(int id) { pageId_ = id; }
  // A sign-in page: its main frame loads only secure links.
  void setSecureOnly(bool secure) { secureOnly_ = secure; }
  bool secureOnly() const { return secureOnly_; }

  // Whether the main frame may go to url: http, https, or about:blank.
  static bool isAllowedUrl(const QUrl& url);
  // What the address bar turns typed text into: the user's text read as a
  // link, or an empty URL when it leads anywhere else than the web.
  static QUrl addressUrl(const QString& text);
  // A link a sign-in page may load: https, or http on this machine itself
  // (a secure context as browsers define it), or about:blank.
  static bool isSecureUrl(const QUrl& url);

  // A load starts: its link goes out as urlUpdated, in order with the
  // page's own link changes.
  void noteLoadStart();

 signals:
  void createNewWebPage(QWebEnginePage* page);
  // urlChanged (or the link a load starts on) and titleChanged at a pace
  // the window can follow: each one while they are few, the latest one at
  // most every kUpdateIntervalMs while a site floods them (history.pushState
  // or document.title in a loop). linkChanged: the page's own link changed
  // since the last update, not only a load started.
  void urlUpdated(const QUrl& url, bool linkChanged);
  void titleUpdated(const QString& title);

 protected:
  QWebEnginePage* createWindow(WebWindowType type) override;
  bool acceptNavigationRequest(const QUrl& url, NavigationType type, bool isMainFrame) override;
  bool certificateError(const QWebEngineCertificateError& error) override;

 private:
  void onFeaturePermissionRequested(const QUrl& origin, Feature feature);
  void takeUrl(const QUrl& url, bool linkChanged);

  int pageId_;
  VWebPageHost* host_;
  bool secureOnly_ = false;
  // The latest link and title, and what still has to go out of them.
  QUrl latestUrl_;
  bool linkChanged_ = false;
  QString latestTitle_;
  ChangeThrottle urlThrottle_;
  ChangeThrottle titleThrottle_;
};
