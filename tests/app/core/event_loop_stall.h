#pragma once
// The longest time the GUI thread's event loop went without turning, while
// it lives: a timer of the GUI thread that should fire every few
// milliseconds notes the widest gap between its turns.
#include <QElapsedTimer>
#include <QTimer>

namespace apptest {

class EventLoopStall {
 public:
  EventLoopStall() {
    clock_.start();
    ping_.setInterval(5);
    QObject::connect(&ping_, &QTimer::timeout, [this] {
      longest_ = qMax(longest_, clock_.restart());
    });
    ping_.start();
  }
  qint64 longestMs() const { return qMax(longest_, clock_.elapsed()); }

 private:
  QTimer ping_;
  QElapsedTimer clock_;
  qint64 longest_ = 0;
};

}  // namespace apptest
