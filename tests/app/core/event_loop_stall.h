#pragma once
// The longest time the GUI thread's event loop went without turning, while
// it lives: a timer of the GUI thread that should fire every few
// milliseconds notes the widest gap between its turns.
#include <QElapsedTimer>
#include <QTimer>

namespace apptest {

// A stall the window must stay well below: a third of the 1.5 s a library
// write used to wait for another program's lock. Under a sanitizer every
// thread runs many times slower and the window's thread waits for the CPU
// and for the sanitizer's own pauses, up to about two seconds on a loaded
// machine; there the bound only catches waits like the 6 s that four
// finishing rows used to hold the window for.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr qint64 kMostStallMs = 4000;
#else
constexpr qint64 kMostStallMs = 500;
#endif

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
