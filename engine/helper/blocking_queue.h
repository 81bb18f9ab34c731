#pragma once
// First-in first-out queue whose consumers block until an item arrives or the
// queue is closed. A closed queue hands out nothing more, even items that are
// still queued.
#include <algorithm>
#include <cstddef>
#include <deque>
#include <utility>

#include "helper/xthread.h"

namespace common {

template <class T>
class BlockingQueue {
 public:
  BlockingQueue() = default;
  BlockingQueue(const BlockingQueue&) = delete;
  BlockingQueue& operator=(const BlockingQueue&) = delete;

  ~BlockingQueue() {
    helper::xscoped_lock lock(mutex_);
    condition_.notify_all();
  }

  void push(T item) {
    helper::xscoped_lock lock(mutex_);
    items_.push_back(std::move(item));
    condition_.notify_one();
  }

  // Blocks until an item is there (true, item moved out) or the queue is
  // closed (false).
  bool pop(T& out) {
    helper::xscoped_lock lock(mutex_);
    for (;;) {
      if (closed_) return false;
      if (!items_.empty()) {
        out = std::move(items_.front());
        items_.pop_front();
        return true;
      }
      condition_.wait(mutex_);
    }
  }

  void close() {
    helper::xscoped_lock lock(mutex_);
    closed_ = true;
    condition_.notify_all();
  }

  bool closed() const {
    helper::xscoped_lock lock(mutex_);
    return closed_;
  }

  std::size_t size() const {
    helper::xscoped_lock lock(mutex_);
    return items_.size();
  }

  void clear() {
    helper::xscoped_lock lock(mutex_);
    items_.clear();
  }

  // Empties the queue under its own lock and hands back what it held.
  std::deque<T> drain() {
    helper::xscoped_lock lock(mutex_);
    std::deque<T> taken;
    taken.swap(items_);
    return taken;
  }

  // Removes, under the queue's lock, every waiting item for which pred is
  // true; the others keep their order. Returns how many went.
  template <class Pred>
  std::size_t removeIf(Pred pred) {
    helper::xscoped_lock lock(mutex_);
    const std::size_t before = items_.size();
    items_.erase(std::remove_if(items_.begin(), items_.end(), pred), items_.end());
    return before - items_.size();
  }

 private:
  bool closed_ = false;
  std::deque<T> items_;
  mutable helper::xrecursive_mutex mutex_;
  helper::condition_variable_recursive_mutex condition_;
};

}  // namespace common
