#pragma once
// The site-login window the main window opens when a site asks for a login.
// It closes itself (accepted) when the cookie manager has seen the login and
// repeated the waiting request; closing it by hand rejects it.
#include <QDialog>
#include <QUrl>

class QLabel;

class VWebLoginWindow : public QDialog {
  Q_OBJECT

 public:
  explicit VWebLoginWindow(QWidget* parent = nullptr);

  void loadUrl(const QString& url);
  QUrl currentUrl() const { return url_; }

 public slots:
  void onCloseWindow();

 private:
  QLabel* hostLab_ = nullptr;
  QUrl url_;
};
