#pragma once
// The About window: application name, version, release date and the
// about-us link, in the frameless shadowed frame of our dialogs.
#include <QDialog>
#include <QPoint>

class QLabel;
class QPushButton;

class VAboutWin : public QDialog {
  Q_OBJECT

 public:
  explicit VAboutWin(QWidget* parent = nullptr);

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;

 private:
  QWidget* bgWd_ = nullptr;
  QWidget* titleWd_ = nullptr;
  int margin_ = 0;
  bool dragging_ = false;
  QPoint dragOffset_;
};
