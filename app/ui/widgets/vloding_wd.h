#pragma once
// The rotating-dots loading indicator; its frames come from the shared
// frame sets of the loading picture manager.
#include <QTimer>
#include <QWidget>

class VLodingWd : public QWidget {
  Q_OBJECT

 public:
  explicit VLodingWd(QWidget* parent = nullptr, Qt::WindowFlags f = Qt::WindowFlags());

  void setFrameSet(int set);
  void start();
  void stop();
  bool isRunning() const { return timer_.isActive(); }
  int frameCounter() const { return counter_; }

  // Owners may change it before the first start (the list footer uses 300).
  int interval = 200;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private slots:
  void onTimeout();

 private:
  QTimer timer_;
  int counter_ = 0;
  int frameSet_ = 0;
};
