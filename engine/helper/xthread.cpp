/*
 * Enforces a lock order at run time: each thread keeps a stack of the levels of the mutexes it
 * holds, and a newly taken mutex must have a level above the top one. lock() pushes, the last
 * unlock() pops, and the condition variable's wait goes through the same two methods, so the stack
 * follows the mutex while the thread sleeps. Mutexes with NOCARE_PRIMARY_LEVEL leave the stack
 * alone.
 */
#include "helper/xthread.h"

#include <memory>

#include "helper/call_stack.h"
#include "helper/helper_log.h"
#include "helper/trackerr.h"

namespace common {
namespace helper {
namespace {

thread_local std::unique_ptr<quick_int_stack> tlsLevels;

quick_int_stack& levelsOfThisThread() {
  // Made on the first levelled lock, so a thread that takes none does not carry the 1024-entry
  // array.
  if (!tlsLevels) tlsLevels = std::make_unique<quick_int_stack>();
  return *tlsLevels;
}

}  // namespace

const quick_int_stack* currentThreadLevels() { return tlsLevels.get(); }

xrecursive_mutex::xrecursive_mutex(int level) : pri_level_(level) {
  if (!(level >= NOCARE_PRIMARY_LEVEL)) {
    throw global::trackerr("common::helper::xrecursive_mutex::xrecursive_mutex", "xthread.h", 21,
                           "pri_level >= NOCARE_PRIMARY_LEVEL");
  }
}

bool xrecursive_mutex::owned_by_current_thread() const {
  return owner_.load(std::memory_order_acquire) == std::this_thread::get_id();
}

int xrecursive_mutex::get_recursion_count() const {
  return owned_by_current_thread() ? count_.load(std::memory_order_relaxed) : 0;
}

void xrecursive_mutex::lock() {
  const std::thread::id self = std::this_thread::get_id();
  // No other thread stores this thread's id, so a match proves the mutex is already held here;
  // locking the non-recursive inner_ again would deadlock.
  if (owner_.load(std::memory_order_acquire) == self) {
    count_.fetch_add(1, std::memory_order_relaxed);
    return;  // recursive acquisitions take no part in the order rule
  }
  inner_.lock();
  owner_.store(self, std::memory_order_release);
  count_.store(1, std::memory_order_relaxed);
  if (pri_level_ == NOCARE_PRIMARY_LEVEL) return;

  quick_int_stack& levels = levelsOfThisThread();
  // Levels must rise strictly: holding 3, a thread may take 5 but not 3 or 2. Comparing with the
  // top is enough, as pushes keep the stack ascending.
  const bool outOfOrder = !levels.empty() && levels.top() >= pri_level_;
  if (outOfOrder || levels.full()) {
    releaseOnce();
    throw global::trackerr("common::helper::xrecursive_mutex::lock", "xthread.cpp", __LINE__,
                           outOfOrder ? "(pri_levels->empty()) || (pri_levels->top() < pri_level)"
                                      : "pri_levels->size() < 1024");
  }
  levels.push(pri_level_);
}

void xrecursive_mutex::unlock() {
  // Only the release that gives the mutex up takes its level off; inner recursive releases leave
  // it.
  if (pri_level_ != NOCARE_PRIMARY_LEVEL && count_.load(std::memory_order_relaxed) == 1 &&
      tlsLevels) {
    if (tlsLevels->empty() || tlsLevels->top() != pri_level_) {
      writeHelperLog(ERR, stacktrace::call_stack::capture().to_string(),
                     "common::helper::xrecursive_mutex::unlock", "xthread.cpp", __LINE__);
    } else {
      tlsLevels->pop();
    }
  }
  releaseOnce();
}

void xrecursive_mutex::releaseOnce() {
  // fetch_sub returns the count before the decrement, so 1 means the last hold. The owner is
  // cleared before inner_ is released; afterwards the store could wipe out the next holder's id.
  if (count_.fetch_sub(1, std::memory_order_relaxed) == 1) {
    owner_.store(std::thread::id(), std::memory_order_release);
    inner_.unlock();
  }
}

void condition_variable_recursive_mutex::check(const xrecursive_mutex& mtx) const {
  if (mtx.level() == NOCARE_PRIMARY_LEVEL) return;
  const quick_int_stack* levels = currentThreadLevels();
  // The waited mutex must be the most recent levelled one, since waiting unlocks it and unlock()
  // pops only the top.
  if (!(levels != nullptr && !levels->empty() && levels->top() == mtx.level())) {
    throw global::trackerr(
        "common::helper::condition_variable_recursive_mutex::check", "xthread.cpp", 101,
        "(pri_levels != NULL) && (!pri_levels->empty()) && (pri_levels->top() == mtx.pri_level)");
  }
}

void condition_variable_recursive_mutex::wait(xrecursive_mutex& mtx) {
  check(mtx);
  // Only the owner may wait; another thread's count is not ours to read.
  const int held = mtx.get_recursion_count();
  if (held < 1) {
    throw global::trackerr("common::helper::condition_variable_recursive_mutex::wait",
                           "xthread.cpp", 113, "mtx.get_recursion_count() == 1");
  }
  // The condition variable unlocks once, so extra holds are given up first and taken back
  // afterwards: held 3 gives extra 2, count 1 going into the wait, then 3 again.
  const int extra = held - 1;
  for (int i = 0; i < extra; ++i) mtx.unlock();
  cv_.wait(mtx);  // unlocks (count 1 -> 0) while asleep, locks again before returning
  for (int i = 0; i < extra; ++i) mtx.lock();
}

}  // namespace helper
}  // namespace common
