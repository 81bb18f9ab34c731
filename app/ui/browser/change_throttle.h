#pragma once
// Paces something that changes in bursts to what the window can follow: a
// change after a quiet spell is passed on at once; changes that come
// quicker wait, and only the latest of them is passed on, one interval
// after the one before. So a site that changes its address or title
// thousands of times a second costs the window a few updates a second, and
// nothing is kept per change: the owner holds the latest value, this holds
// only whether it still has to go. GUI thread only.
#include <QElapsedTimer>
#include <QTimer>
#include <functional>

class ChangeThrottle {
 public:
  // deliver passes the owner's latest value on; it is called from change()
  // or from a timer of the calling thread.
  ChangeThrottle(int intervalMs, std::function<void()> deliver);
  ChangeThrottle(const ChangeThrottle&) = delete;
  ChangeThrottle& operator=(const ChangeThrottle&) = delete;

  // The owner has stored a new latest value.
  void change();

 private:
  void deliverNow();

  const int intervalMs_;
  const std::function<void()> deliver_;
  QTimer timer_;
  QElapsedTimer sinceLast_;
};
