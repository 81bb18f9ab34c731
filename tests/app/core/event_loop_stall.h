#pragma once
// The longest time the GUI thread's event loop went without turning, while
// it lives: a timer of the GUI thread that should fire every few
// milliseconds notes the widest gap between its turns.
#include <QElapsedTimer>
#include <QTimer>
#include <QtGlobal>
#include <chrono>
#include <cstdint>

namespace apptest {

// The wait the stall tests were written against: a library write on the
// window's thread waiting 1.5 s for another program's lock.
constexpr qint64 kFaultStallMs = 1500;
// A stall the window must stay well below: a third of that wait.
constexpr qint64 kPlainMostStallMs = 500;
// Under a sanitizer the window's own work is slower; the bound grows with
// the slowdown but stays this far under the fault, so that the fault still
// fails there.
constexpr qint64 kSanitizerMostStallMs = kFaultStallMs * 4 / 5;

#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
namespace stallbase {

// The same memory work twice: once as this build compiles it, once without
// the sanitizer's checks; how much slower the first runs is the sanitizer's
// own overhead on this machine, in this run.
constexpr std::uint32_t kWords = 1u << 16;
#define APPTEST_STALL_BASELINE_WORK(words)                                   \
  std::uint32_t sum = 0;                                                     \
  for (std::uint32_t round = 0; round < 8; ++round)                          \
    for (std::uint32_t i = 0; i < kWords; ++i) {                             \
      words[i] = words[i] * 2654435761u + words[(i * 7 + round) % kWords];   \
      sum += words[i];                                                       \
    }                                                                        \
  return sum

inline std::uint32_t checkedWork(std::uint32_t* words) { APPTEST_STALL_BASELINE_WORK(words); }

__attribute__((no_sanitize("address", "undefined", "thread"), noinline)) inline std::uint32_t uncheckedWork(
    std::uint32_t* words) {
  APPTEST_STALL_BASELINE_WORK(words);
}
#undef APPTEST_STALL_BASELINE_WORK

// The fastest of a few runs: a run the machine's load cut into says less.
template <typename Work>
double fastestRunNs(Work work, std::uint32_t* words) {
  static volatile std::uint32_t sink = 0;
  double fastest = 0;
  for (int run = 0; run < 5; ++run) {
    const auto start = std::chrono::steady_clock::now();
    sink = sink + work(words);
    const double ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
    if (run == 0 || ns < fastest) fastest = ns;
  }
  return fastest;
}

inline qint64 measuredMostStallMs() {
  static std::uint32_t words[kWords];
  for (std::uint32_t i = 0; i < kWords; ++i) words[i] = i;
  const double unchecked = fastestRunNs(uncheckedWork, words);
  const double checked = fastestRunNs(checkedWork, words);
  const double slowdown = unchecked > 0 ? checked / unchecked : 1;
  return qBound(kPlainMostStallMs, static_cast<qint64>(kPlainMostStallMs * slowdown), kSanitizerMostStallMs);
}

}  // namespace stallbase

// Measured once, when the test program starts, before any test's work.
inline const qint64 kMostStallMs = stallbase::measuredMostStallMs();
#else
constexpr qint64 kMostStallMs = kPlainMostStallMs;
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
