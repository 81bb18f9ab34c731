#pragma once
// The red count badge on the Downloading page button.
#include <QWidget>

class VCountTipWd : public QWidget {
  Q_OBJECT

 public:
  explicit VCountTipWd(QWidget* parent = nullptr);

  void setCount(int n);
  int count() const { return count_; }
  // The text the badge draws: the count below 100, else "99+".
  QString countText() const;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  int count_ = 0;
};
