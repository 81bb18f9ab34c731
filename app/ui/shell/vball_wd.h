#pragma once
// The small red ball that flies from a download button to the Downloading
// page button when a download is added.
#include <QWidget>

class QPropertyAnimation;

class VBallWd : public QWidget {
  Q_OBJECT

 public:
  explicit VBallWd(QWidget* parent = nullptr);
  ~VBallWd() override;

  QPropertyAnimation* flight() const { return animation_; }

 public slots:
  void animation(const QPoint& fromPt, const QPoint& targetPt);

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  void reset();

  QPropertyAnimation* animation_ = nullptr;
};
