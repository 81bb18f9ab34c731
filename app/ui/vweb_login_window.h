#pragma once
// The site-login window the main window opens when a site asks for a login:
// the site's sign-in page on browser page 2, with the host it is on and
// whether the connection is secure. It closes itself (accepted) when the
// cookie manager has seen the login and repeated the waiting request;
// closing it by hand rejects it.
#include <QDialog>
#include <QPoint>
#include <QUrl>

class QLabel;
class QPushButton;
class VLinkWebView;

class VWebLoginWindow : public QDialog {
  Q_OBJECT

 public:
  explicit VWebLoginWindow(QWidget* parent = nullptr);

  // Loads only a secure link; anything else leaves the page empty and says so.
  void loadUrl(const QString& url);
  QUrl currentUrl() const { return url_; }
  VLinkWebView* webView() const { return webView_; }

 public slots:
  void onCloseWindow();

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;

 private:
  void showHost(const QUrl& url);

  QWidget* bgWd_ = nullptr;
  QWidget* titleWd_ = nullptr;
  QLabel* titleLab_ = nullptr;
  QLabel* hostLab_ = nullptr;
  QPushButton* closeBtn_ = nullptr;
  VLinkWebView* webView_ = nullptr;
  QUrl url_;
  int margin_ = 0;
  bool dragging_ = false;
  QPoint dragOffset_;
};
