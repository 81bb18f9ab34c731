/*
 * Checks the recursive mutex, its per-thread stack of levels and the condition variable that works
 * with it. A levelled mutex pushes its level on the first lock and pops it on the last unlock, and
 * locks must be taken from lower to higher levels. Since the same thread can always lock again,
 * whether a mutex is really free is tested from another thread, through Contender. Each Contender
 * is declared after its mutex, so it is joined before the mutex goes away.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "helper/trackerr.h"
#include "helper/xthread.h"
#include "support/wait_for.h"

namespace {

using common::helper::condition_variable_recursive_mutex;
using common::helper::currentThreadLevels;
using common::helper::xrecursive_mutex;
using testkit::waitFor;

// Takes the mutex on another thread and reports when it got it.
class Contender {
 public:
  // The thread starts during construction and uses the two flags, so thread_ has to stay the last
  // member: members are initialised in the order they are declared.
  explicit Contender(xrecursive_mutex& m)
      : thread_([&m, this] {
          m.lock();
          acquired_ = true;
          while (!release_) std::this_thread::yield();
          m.unlock();
        }) {}
  // Joins a thread that may still be blocked in lock, so the test must have released the mutex by
  // the time the object goes out of scope.
  ~Contender() {
    release_ = true;
    thread_.join();
  }
  bool acquired() const { return acquired_; }

 private:
  std::atomic<bool> acquired_{false};
  std::atomic<bool> release_{false};
  std::thread thread_;
};

// Three locks and two unlocks leave a count of 1, and the other thread must still be kept out; the
// third unlock lets it in. The count is then 0 here because it is reported for the calling thread.
TEST(XRecursiveMutex, FreeOnlyAfterAsManyUnlocksAsLocks) {
  xrecursive_mutex m;
  m.lock();
  m.lock();
  m.lock();
  EXPECT_EQ(m.get_recursion_count(), 3);
  Contender other(m);
  m.unlock();
  m.unlock();
  EXPECT_EQ(m.get_recursion_count(), 1);
  EXPECT_FALSE(other.acquired());
  m.unlock();
  EXPECT_TRUE(waitFor([&] { return other.acquired(); }));
  EXPECT_EQ(m.get_recursion_count(), 0) << "a thread that does not hold it sees no count";
}

// Runs on a new thread because the level stack belongs to a thread, and earlier tests may already
// have given the main thread one.
TEST(XRecursiveMutex, UnlevelledMutexNeverTouchesTheLevelStack) {
  std::thread t([] {
    xrecursive_mutex m;
    testing::internal::CaptureStdout();
    m.lock();
    m.lock();
    m.unlock();
    m.unlock();
    EXPECT_EQ(currentThreadLevels(), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  });
  t.join();
}

TEST(XRecursiveMutex, LevelBelowNoCareIsRefused) {
  try {
    xrecursive_mutex m(-2);
    FAIL() << "constructed";
  } catch (const global::trackerr& e) {
    EXPECT_STREQ(e.what(),
                 "common::helper::xrecursive_mutex::xrecursive_mutex xthread.h@[21]: "
                 "pri_level >= NOCARE_PRIMARY_LEVEL; error_code=0");
  }
}

// Locking one twice and two once makes three locks but two stack entries. The first unlock of one
// pops nothing, and the second empties the stack.
TEST(XRecursiveMutex, LevelsInOrderPassSilentlyAndRecursionPushesOnce) {
  xrecursive_mutex one(1), two(2);
  testing::internal::CaptureStdout();
  one.lock();
  one.lock();
  two.lock();
  ASSERT_NE(currentThreadLevels(), nullptr);
  EXPECT_EQ(currentThreadLevels()->size(), 2);
  EXPECT_EQ(currentThreadLevels()->top(), 2);
  two.unlock();
  one.unlock();
  EXPECT_EQ(currentThreadLevels()->size(), 1) << "only the last release pops";
  one.unlock();
  EXPECT_TRUE(currentThreadLevels()->empty());
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

// Releasing one while two is on top still frees the mutex but prints one line and leaves both
// levels on the stack.
TEST(XRecursiveMutex, ReleaseOutOfOrderLogsOnceAndKeepsTheStack) {
  xrecursive_mutex one(1), two(2);
  one.lock();
  two.lock();
  testing::internal::CaptureStdout();
  one.unlock();  // out of order: still released, logged, stack unchanged
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
  EXPECT_EQ(currentThreadLevels()->size(), 2);
  Contender other(one);
  EXPECT_TRUE(waitFor([&] { return other.acquired(); })) << "the mutex was released";
  two.unlock();
}

// The refused lock must leave no trace: one has a count of 0, another thread can take it, and the
// stack holds just the level of two.
TEST(XRecursiveMutex, TakingALowerLevelWhileHoldingAHigherOneThrowsAndDoesNotHold) {
  xrecursive_mutex one(1), two(2);
  two.lock();
  EXPECT_THROW(one.lock(), global::trackerr);
  EXPECT_EQ(one.get_recursion_count(), 0);
  {
    Contender other(one);
    EXPECT_TRUE(waitFor([&] { return other.acquired(); }));
  }
  EXPECT_EQ(currentThreadLevels()->size(), 1);
  two.unlock();
}

TEST(ConditionVariableRecursiveMutex, WaitWhileHeldThreeTimesReleasesAllAndRestores) {
  xrecursive_mutex m;
  condition_variable_recursive_mutex cv;
  bool ready = false;       // guarded by m
  std::atomic<bool> waiting{false};
  std::atomic<int> countAfterWake{-1};

  std::thread waiter([&] {
    m.lock();
    m.lock();
    m.lock();
    // Set while the waiter holds m, so the main thread cannot get the lock, and cannot set ready,
    // until wait has let go of it. That is why the notification is not missed.
    waiting = true;
    while (!ready) cv.wait(m);
    // Read before the unlocks, to show that wait took the mutex back as many times as it had been
    // held.
    countAfterWake = m.get_recursion_count();
    m.unlock();
    m.unlock();
    m.unlock();
  });
  ASSERT_TRUE(waitFor([&] { return waiting.load(); }));
  {
    // Succeeds only because wait released every level.
    common::helper::xscoped_lock lock(m);
    ready = true;
    cv.notify_all();
  }
  waiter.join();
  EXPECT_EQ(countAfterWake.load(), 3);
}

TEST(ConditionVariableRecursiveMutex, WaitWithoutHoldingThrows) {
  xrecursive_mutex m;
  condition_variable_recursive_mutex cv;
  try {
    cv.wait(m);
    FAIL() << "waited";
  } catch (const global::trackerr& e) {
    // The search is for the text of the failed condition, which leaves the rest of the message
    // free to change.
    EXPECT_NE(std::string(e.what()).find("mtx.get_recursion_count() == 1"), std::string::npos);
  }
}

// The mutex is held, but not by the caller, and that counts the same as not being held at all.
TEST(ConditionVariableRecursiveMutex, WaitOnAMutexAnotherThreadHoldsThrows) {
  xrecursive_mutex m;
  condition_variable_recursive_mutex cv;
  Contender holder(m);
  ASSERT_TRUE(waitFor([&] { return holder.acquired(); }));
  EXPECT_THROW(cv.wait(m), global::trackerr);
}

// check passes for two, whose level is on top, and throws for one, which is held but lies beneath
// it. After both unlocks one is no longer held, and check throws again.
TEST(ConditionVariableRecursiveMutex, CheckOfALevelledMutexNotOnTopThrows) {
  xrecursive_mutex one(1), two(2);
  condition_variable_recursive_mutex cv;
  one.lock();
  two.lock();
  EXPECT_NO_THROW(cv.check(two));
  EXPECT_THROW(cv.check(one), global::trackerr);
  two.unlock();
  one.unlock();
  EXPECT_THROW(cv.check(one), global::trackerr);
}

}  // namespace
