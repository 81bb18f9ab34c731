#pragma once
// The Online page: a small browser for the supported sites, with a home
// view of site tiles, a browser view, and a bar with home, back, forward,
// refresh, the address field and a button that clears browsing data.
#include <QUrl>
#include <QWidget>

class QLineEdit;
class QPushButton;
class VOnlineHomeWd;
class VOnlineWebWd;

class VOnlineWd : public QWidget {
  Q_OBJECT

 public:
  explicit VOnlineWd(QWidget* parent = nullptr);

  VOnlineWebWd* webWd() const { return webWd_; }
  VOnlineHomeWd* homeWd() const { return homeWd_; }
  QLineEdit* urlEdit() const { return urlEdit_; }

 private slots:
  void onBtnClicked();
  void onUrlChanged(int page, const QUrl& url);
  void onViewSourceLink(const QString& url);
  void onReturnPressed();

 private:
  void setupForm();
  QPushButton* makeButton(const char* name, const char* icon, const char* disabledIcon, int iconSize);
  void refreshHistoryButtons();
  void showBrowser();

  QPushButton* homeBtn_ = nullptr;
  QPushButton* preBtn_ = nullptr;
  QPushButton* backBtn_ = nullptr;
  QPushButton* refreshBtn_ = nullptr;
  QPushButton* clearBtn_ = nullptr;
  QLineEdit* urlEdit_ = nullptr;
  VOnlineWebWd* webWd_ = nullptr;
  VOnlineHomeWd* homeWd_ = nullptr;
};
