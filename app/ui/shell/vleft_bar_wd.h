#pragma once
// The left navigation bar: logo and name, the four page buttons, the
// downloading count badge and the about-us button.
#include <QWidget>

#include "core/data_manage.h"

class QLabel;
class QPushButton;
class VCountTipWd;

class VLeftBarWd : public QWidget {
  Q_OBJECT

 public:
  explicit VLeftBarWd(QWidget* parent = nullptr, Qt::WindowFlags f = Qt::WindowFlags());

  void selectPage(QPushButton* button);
  // Screen position of the centre of the Downloading page button.
  QPoint downloadingButtonPos() const;

 signals:
  void sSwitchToPage(int page);

 private slots:
  void onbtnClicked();
  void onIconbtnClicked();
  void onSwitchMainwindowPage(PageTypes page);
  void onDownloadintCountUpdated(int count);
  void onAboutUsBtnClicked();
  void onAboutUsRefresh();

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  QPushButton* makePageButton(QWidget* host, const char* buttonName, const char* iconName, const QString& text,
                              QPushButton** icon);

  QWidget* bg_ = nullptr;
  QWidget* containWd_ = nullptr;
  QLabel* logo_ = nullptr;
  QLabel* appName_ = nullptr;
  QPushButton* searchBtn_ = nullptr;
  QPushButton* searchIcon_ = nullptr;
  QPushButton* onlineBtn_ = nullptr;
  QPushButton* onlineIcon_ = nullptr;
  QPushButton* downloadingBtn_ = nullptr;
  QPushButton* downloadingIcon_ = nullptr;
  QPushButton* downloadedBtn_ = nullptr;
  QPushButton* downloadedIcon_ = nullptr;
  QPushButton* convetorBtn_ = nullptr;
  VCountTipWd* countTip_ = nullptr;
  QWidget* aboutWd_ = nullptr;
  QPushButton* aboutusBtn_ = nullptr;
};
