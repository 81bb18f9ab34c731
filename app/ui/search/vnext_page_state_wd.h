#pragma once
// The footer row of the results list: the next page is loading, or Retry.
#include <QWidget>

class QListWidgetItem;
class QPushButton;
class VLodingWd;

class VNextPageStateWd : public QWidget {
  Q_OBJECT

 public:
  explicit VNextPageStateWd(QWidget* parent = nullptr);

  void showLoading();
  void showRetry();
  void setListItem(QListWidgetItem* item) { item_ = item; }
  QListWidgetItem* listItem() const { return item_; }

 signals:
  void retryClicked();

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  VLodingWd* loading_ = nullptr;
  QPushButton* retry_ = nullptr;
  QListWidgetItem* item_ = nullptr;
};
