/*
 * Exercises the blocking queue and the thread pool with real threads. Most pool tests hold jobs at
 * a Gate, look at the pool while they are stuck, then open the gate and wait with waitFor for the
 * outcome. Results cross threads through atomics, so a flag seen by the test also makes the writes
 * before it visible.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "helper/blocking_queue.h"
#include "helper/thread_pool.h"
#include "support/wait_for.h"

namespace {

using namespace std::chrono_literals;
using testkit::waitFor;

// A gate jobs block on until the test opens it.
class Gate {
 public:
  // The predicate covers a job that arrives after open: it finds open_ set and passes without
  // sleeping.
  void wait() {
    std::unique_lock<std::mutex> lock(m_);
    cv_.wait(lock, [&] { return open_; });
  }
  void open() {
    // Setting the flag under the mutex closes the gap between a waiter's check and its sleep,
    // where a notification would be lost.
    std::lock_guard<std::mutex> lock(m_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  // Guarded by m_. It is never set back, so a gate opens once.
  bool open_ = false;
};

struct Item {
  int64_t id;
};
using Pool = common::ThreadPool<Item>;
// Tells the pool how to read an object's id, which is what scheduleUnique and isRunning go by in
// the tests below.
Pool::IdOf itemId() {
  return [](const Item& i) { return i.id; };
}

// The consumer may reach pop before or after the push of 7, and must receive it either way. If a
// blocked pop were not woken, join would hang.
TEST(BlockingQueue, FifoAndPopBlocksUntilPush) {
  common::BlockingQueue<int> q;
  q.push(1);
  q.push(2);
  EXPECT_EQ(q.size(), 2u);
  int v = 0;
  ASSERT_TRUE(q.pop(v));
  EXPECT_EQ(v, 1);
  ASSERT_TRUE(q.pop(v));
  EXPECT_EQ(v, 2);

  std::atomic<int> got{0};
  std::thread consumer([&] {
    int x = 0;
    if (q.pop(x)) got = x;
  });
  q.push(7);
  consumer.join();
  EXPECT_EQ(got.load(), 7);
}

// Nothing is pushed before close, so the consumers can return by no way but the closing, whether
// they were already waiting or came later.
TEST(BlockingQueue, CloseWakesEveryConsumerAndHandsOutNothingMore) {
  common::BlockingQueue<int> q;
  std::atomic<int> returnedFalse{0};
  std::vector<std::thread> consumers;
  for (int i = 0; i < 4; ++i) {
    consumers.emplace_back([&] {
      int x;
      if (!q.pop(x)) ++returnedFalse;
    });
  }
  q.close();
  for (auto& t : consumers) t.join();
  EXPECT_EQ(returnedFalse.load(), 4);

  q.push(5);  // allowed, never handed out
  int x = 0;
  EXPECT_FALSE(q.pop(x));
  EXPECT_TRUE(q.closed());
}

// Closing does not drain the queue: the 3 is still inside when pop returns false.
TEST(BlockingQueue, PopOnClosedQueueWithItemsReturnsFalseAndClearEmpties) {
  common::BlockingQueue<int> q;
  q.push(1);
  q.push(2);
  q.clear();
  EXPECT_EQ(q.size(), 0u);
  q.push(3);
  q.close();
  int x = 0;
  EXPECT_FALSE(q.pop(x));
}

// done is raised after the push and under the same lock, so once it reads 20 the vector is
// complete and can be compared without the mutex.
TEST(ThreadPool, OneThreadRunsTasksStrictlyInQueueOrder) {
  Pool pool(1);
  std::mutex m;
  std::vector<int> order;
  std::atomic<int> done{0};
  for (int i = 0; i < 20; ++i) {
    pool.schedule([&, i] {
      std::lock_guard<std::mutex> lock(m);
      order.push_back(i);
      ++done;
    });
  }
  ASSERT_TRUE(waitFor([&] { return done == 20; }));
  std::vector<int> expect(20);
  for (int i = 0; i < 20; ++i) expect[i] = i;
  EXPECT_EQ(order, expect);
  EXPECT_EQ(pool.threadCount(), 1);
}

// With a maximum of 10 and 8 jobs all 8 must be inside at once; with a maximum of 4 and 12 jobs, 4
// are inside and the other 8 wait until the gate opens.
TEST(ThreadPool, BurstOfBlockingJobsAllStartUpToTheMaximum) {
  // A burst must not queue behind a long job while the pool is below its maximum.
  const struct {
    int maxThreads, jobs;
  } cases[] = {{10, 8}, {4, 12}};
  for (const auto& c : cases) {
    Pool pool(c.maxThreads);
    Gate gate;
    std::atomic<int> started{0}, finished{0};
    for (int i = 0; i < c.jobs; ++i) {
      pool.schedule([&] {
        ++started;
        gate.wait();
        ++finished;
      });
    }
    const int concurrent = std::min(c.maxThreads, c.jobs);
    EXPECT_TRUE(waitFor([&] { return started == concurrent; })) << started;
    // The jobs are still held at the gate, so each one that started occupies a thread of its own.
    EXPECT_EQ(pool.threadCount(), concurrent);
    gate.open();
    EXPECT_TRUE(waitFor([&] { return finished == c.jobs; }));
    EXPECT_LE(pool.threadCount(), c.maxThreads);
  }
}

TEST(ThreadPool, IdleWorkerTakesQueuedTasksWithoutNewThreads) {
  Pool pool(10);
  std::atomic<int> done{0};
  for (int round = 0; round < 5; ++round) {
    pool.schedule([&] { ++done; });
    ASSERT_TRUE(waitFor([&] { return done == round + 1; }));
    // done rises inside the job, a little before the worker is idle again. Without this second
    // wait the next task could find the worker busy and start another thread.
    ASSERT_TRUE(waitFor([&] { return pool.busyCount() == 0; }));
  }
  EXPECT_EQ(pool.threadCount(), 1);
}

// Id 42 stays taken while its job is held at the gate, so a second object with the same id is
// refused although it is a different Item; id 43 is accepted meanwhile.
TEST(ThreadPool, ScheduleUniqueRefusesARunningIdUntilItsJobReturned) {
  Pool pool(4, itemId());
  Gate gate;
  std::atomic<bool> ran{false};
  auto first = std::make_shared<Item>(Item{42});
  EXPECT_TRUE(pool.scheduleUnique([&] { gate.wait(); }, first));
  EXPECT_FALSE(pool.scheduleUnique([&] { ran = true; }, std::make_shared<Item>(Item{42})));
  EXPECT_TRUE(pool.scheduleUnique([] {}, std::make_shared<Item>(Item{43})));
  gate.open();
  // The id is released some time after the job returns, so the test waits for that before it
  // offers 42 again.
  ASSERT_TRUE(waitFor([&] { return !pool.isRunning(42); }));
  EXPECT_TRUE(pool.scheduleUnique([&] { ran = true; }, std::make_shared<Item>(Item{42})));
  EXPECT_TRUE(waitFor([&] { return ran.load(); }));
}

// The first job is still at the gate when eraseRunning drops its id, so acceptance depends on the
// recorded id and not on the job having ended.
TEST(ThreadPool, EraseRunningLetsAnIdBeAcceptedAgain) {
  Pool pool(2, itemId());
  Gate gate;
  EXPECT_TRUE(pool.scheduleUnique([&] { gate.wait(); }, std::make_shared<Item>(Item{9})));
  pool.eraseRunning(9);
  EXPECT_TRUE(pool.scheduleUnique([] {}, std::make_shared<Item>(Item{9})));
  gate.open();
}

TEST(ThreadPool, DelayedTaskStartsNoEarlierThanItsDelay) {
  Pool pool(2);
  std::atomic<bool> ran{false};
  // Taken before schedule is called, so the measured span can include extra time but never miss
  // any of the delay.
  const auto scheduled = std::chrono::steady_clock::now();
  std::chrono::steady_clock::time_point started;
  pool.schedule(
      [&] {
        // A plain variable, written before the atomic flag; the test reads it after seeing the
        // flag, which orders the two accesses.
        started = std::chrono::steady_clock::now();
        ran = true;
      },
      500);
  ASSERT_TRUE(waitFor([&] { return ran.load(); }));
  EXPECT_GE(started - scheduled, 500ms);
}

// The pool has one thread, so the second job can run on no other worker than the one that met the
// exception, unless that thread was replaced.
TEST(ThreadPool, ThrowingJobLeavesTheWorkerAliveAndReleasesItsId) {
  Pool pool(1, itemId());
  testing::internal::CaptureStdout();
  EXPECT_TRUE(pool.scheduleUnique([] { throw std::runtime_error("boom"); },
                                  std::make_shared<Item>(Item{5})));
  std::atomic<bool> after{false};
  pool.schedule([&] { after = true; });
  ASSERT_TRUE(waitFor([&] { return after.load(); }));
  // Waits for the worker to be done with both jobs before the running ids are looked at.
  ASSERT_TRUE(waitFor([&] { return pool.busyCount() == 0; }));
  EXPECT_FALSE(pool.isRunning(5));
  EXPECT_TRUE(pool.scheduleUnique([] {}, std::make_shared<Item>(Item{5})));
  const std::string log = testing::internal::GetCapturedStdout();
  EXPECT_NE(log.find("boom"), std::string::npos) << log;
  EXPECT_EQ(pool.threadCount(), 1);
}

TEST(ThreadPool, StopLetsTheRunningJobFinishAndDropsQueuedTasks) {
  Pool pool(1);
  Gate gate;
  std::atomic<bool> inJob{false}, jobFinished{false}, queuedRan{false};
  pool.schedule([&] {
    inJob = true;
    gate.wait();
    jobFinished = true;
  });
  // The job must be inside before stop is called, or it would itself be a queued task and could be
  // dropped.
  ASSERT_TRUE(waitFor([&] { return inJob.load(); }));
  pool.schedule([&] { queuedRan = true; });
  // stop comes before the gate opens. In the other order the single worker could finish its job
  // and take the queued task first.
  pool.stop();
  gate.open();
  EXPECT_TRUE(pool.join(10s));
  EXPECT_TRUE(jobFinished.load());
  EXPECT_FALSE(queuedRan.load());
}

// The job outlives the pool, so it shares ownership of its gate and flags by value instead of
// referring to the test's locals.
TEST(ThreadPool, DestroyingAPoolWithAJobStillRunningIsSafe) {
  auto gate = std::make_shared<Gate>();
  auto finished = std::make_shared<std::atomic<bool>>(false);
  auto inJob = std::make_shared<std::atomic<bool>>(false);
  {
    Pool pool(1);
    pool.schedule([gate, finished, inJob] {
      *inJob = true;
      gate->wait();
      *finished = true;
    });
    ASSERT_TRUE(waitFor([&] { return inJob->load(); }));
    pool.stop();
    // The time limit must run out, because the gate opens only after the pool is gone.
    EXPECT_FALSE(pool.join(50ms)) << "the job is still inside";
  }  // the pool goes away while its worker is blocked in the job
  gate->open();
  EXPECT_TRUE(waitFor([&] { return finished->load(); }));
}

// The object is the third argument of schedule, after the delay, and the hook passed to the
// constructor receives it even though the job was not scheduled as unique.
TEST(ThreadPool, CompletionHookGetsTheObjectAfterItsJob) {
  std::atomic<int64_t> hooked{0};
  Pool pool(2, itemId(), [&](const std::shared_ptr<Item>& item) { hooked = item->id; });
  pool.schedule([] {}, -1, std::make_shared<Item>(Item{77}));
  EXPECT_TRUE(waitFor([&] { return hooked == 77; }));
}

TEST(ThreadPool, ConcurrentSchedulersAllGetTheirJobsRun) {
  Pool pool(6, itemId());
  std::atomic<int> done{0};
  std::vector<std::thread> producers;
  for (int p = 0; p < 4; ++p) {
    producers.emplace_back([&, p] {
      for (int i = 0; i < 250; ++i) {
        if (i % 2) {
          pool.schedule([&] { ++done; });
        } else {
          // The ids do not collide: producer 2 at i = 248 uses 2248, and producer 3 starts at
          // 3000. No job is refused as a duplicate, so 4 times 250 jobs must give 1000.
          pool.scheduleUnique([&] { ++done; }, std::make_shared<Item>(Item{p * 1000 + i}));
        }
      }
    });
  }
  for (auto& t : producers) t.join();
  EXPECT_TRUE(waitFor([&] { return done == 1000; }, 30s)) << done;
  EXPECT_LE(pool.threadCount(), 6);
}

}  // namespace
