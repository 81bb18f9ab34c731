#pragma once
// A list that reports mouse presses and scrolls by pixel (the results list
// asks for its next page by pixel position).
#include <QListWidget>

class VListWidget : public QListWidget {
  Q_OBJECT

 public:
  explicit VListWidget(QWidget* parent = nullptr);

 signals:
  void mousePressed();

 protected:
  void mousePressEvent(QMouseEvent* event) override;
};
