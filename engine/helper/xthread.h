#pragma once
// Recursive mutex with an optional lock-order level, and a condition variable
// that can wait while the mutex is held several times.
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace common {
namespace helper {

constexpr int NOCARE_PRIMARY_LEVEL = -1;

// Per-thread stack of the levels a thread currently holds.
class quick_int_stack {
 public:
  static constexpr int kCapacity = 1024;
  bool empty() const { return top_ < 0; }
  bool full() const { return top_ + 1 >= kCapacity; }
  int top() const { return items_[top_]; }
  void push(int v) { items_[++top_] = v; }
  void pop() { --top_; }
  int size() const { return top_ + 1; }

 private:
  int items_[kCapacity];
  int top_ = -1;
};

class xrecursive_mutex {
 public:
  explicit xrecursive_mutex(int level = NOCARE_PRIMARY_LEVEL);
  ~xrecursive_mutex() = default;
  xrecursive_mutex(const xrecursive_mutex&) = delete;
  xrecursive_mutex& operator=(const xrecursive_mutex&) = delete;

  // A levelled mutex taken out of order (or beyond the level stack's depth)
  // is released again and global::trackerr is thrown: the caller never
  // becomes its holder.
  void lock();
  void unlock();

  // Lock count as seen by the owner; 0 for any thread that does not hold it.
  int get_recursion_count() const;
  bool owned_by_current_thread() const;
  int level() const { return pri_level_; }

 private:
  void releaseOnce();

  std::atomic<int> count_{0};
  const int pri_level_;
  std::mutex inner_;
  std::atomic<std::thread::id> owner_{};
};

using xscoped_lock = std::lock_guard<xrecursive_mutex>;

// The levels the calling thread holds; null when it never took a levelled mutex.
const quick_int_stack* currentThreadLevels();

class condition_variable_recursive_mutex {
 public:
  condition_variable_recursive_mutex() = default;
  condition_variable_recursive_mutex(const condition_variable_recursive_mutex&) = delete;
  condition_variable_recursive_mutex& operator=(const condition_variable_recursive_mutex&) = delete;

  void check(const xrecursive_mutex& mtx) const;
  // The caller holds mtx any number of times; returns holding it as often.
  // Spurious wake-ups happen: callers re-test their condition.
  void wait(xrecursive_mutex& mtx);
  void notify_one() { cv_.notify_one(); }
  void notify_all() { cv_.notify_all(); }

 private:
  std::condition_variable_any cv_;
};

}  // namespace helper
}  // namespace common
