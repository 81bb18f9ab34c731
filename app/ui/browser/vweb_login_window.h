#pragma once
// The site-login window the main window opens when a site asks for a login:
// the site's sign-in page on browser page 2, with the host it is on,
// whether the connection is secure, the address being loaded and what to
// do, so that a site that answers with an empty page still says it. It closes itself (accepted) when the
// cookie manager has seen the login and repeated the waiting request;
// closing it by hand rejects it.
#include "ui/dialogs/vframed_dialog.h"
#include <QUrl>

class QLabel;
class QPushButton;
class VLinkWebView;

class VWebLoginWindow : public VFramedDialog {
  Q_OBJECT

 public:
  explicit VWebLoginWindow(QWidget* parent = nullptr);

  // Loads only a secure link; anything else, or no link at all, leaves the
  // page empty and says so.
  void loadUrl(const QString& url);
  QUrl currentUrl() const { return url_; }
  VLinkWebView* webView() const { return webView_; }

 public slots:
  void onCloseWindow();

 private:
  void showHost(const QUrl& url);
  void showAddress(const QUrl& url);

  QLabel* titleLab_ = nullptr;
  QLabel* hostLab_ = nullptr;
  QLabel* addressLab_ = nullptr;
  QLabel* instructionLab_ = nullptr;
  QPushButton* closeBtn_ = nullptr;
  VLinkWebView* webView_ = nullptr;
  QUrl url_;
};
