#include "ui/browser/change_throttle.h"

#include <utility>

ChangeThrottle::ChangeThrottle(int intervalMs, std::function<void()> deliver)
    : intervalMs_(intervalMs), deliver_(std::move(deliver)) {
  timer_.setSingleShot(true);
  // A coarse timer may fire a little early, two updates closer than the
  // interval.
  timer_.setTimerType(Qt::PreciseTimer);
  QObject::connect(&timer_, &QTimer::timeout, &timer_, [this] { deliverNow(); });
}

void ChangeThrottle::change() {
  // One already waits: it will carry this value too.
  if (timer_.isActive()) return;
  const qint64 since = sinceLast_.isValid() ? sinceLast_.elapsed() : intervalMs_;
  if (since >= intervalMs_) {
    deliverNow();
    return;
  }
  timer_.start(static_cast<int>(intervalMs_ - since));
}

void ChangeThrottle::deliverNow() {
  sinceLast_.start();
  deliver_();
}
