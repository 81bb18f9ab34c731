// The scheduler with real tasks on its real threads: run slots, the waiting
// queue, control by id, shrinking and growing the slot count, shut-down,
// and the easy-handle pool.
#include "download/download_manage.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <thread>
#include <vector>

#include "download/curl_object.h"
#include "core/fetchengine.h"
#include "download/fast_download_task.h"
#include "gate_task.h"
#include "support/callback_recorder.h"
#include "support/http_server.h"
#include "support/temp_dir.h"
#include "support/wait_for.h"

namespace {

using namespace std::chrono_literals;
using testkit::CallbackKind;
using testkit::CallbackRecorder;
using testkit::isEvent;
using testkit::waitFor;

// Tests share one pattern: add queues a GateTask with the manager, the test waits until the task
// runs, and open lets the held task finish so that its slot goes to the next in the queue. The
// manager and the recorder both come from instance calls, so nothing here creates or owns a
// scheduler of its own.
class DownloadManageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    recorder = &CallbackRecorder::instance();
    manager = DownloadManage::instance();
  }

  // Gates are opened first because terminationAll returns only once the cancelled tasks have
  // ended.
  void TearDown() override {
    for (auto& t : tasks) t->open();
    terminationAll();
  }

  // The fixture keeps its own reference, so TearDown can still open a task that the manager has
  // already forgotten.
  std::shared_ptr<GateTask> add(int id) {
    auto task = std::make_shared<GateTask>(id);
    tasks.push_back(task);
    manager->addTask(task);
    return task;
  }

  // Adds tasks 1, 2 and 3 and waits until they hold the three slots.
  std::vector<std::shared_ptr<GateTask>> fillSlots() {
    std::vector<std::shared_ptr<GateTask>> group = {add(1), add(2), add(3)};
    // EXPECT and not ASSERT: the fatal form returns without a value, which a function returning a
    // vector cannot do.
    EXPECT_TRUE(waitFor([&] { return allRunning(group); }, 5s));
    return group;
  }

  // Looks at the tasks one after another, so it is meant to be polled with waitFor while the test
  // keeps their gates closed.
  static bool allRunning(const std::vector<std::shared_ptr<GateTask>>& group) {
    for (auto& t : group) {
      if (!t->isRunningNow()) return false;
    }
    return true;
  }

  // Operate-state reports of id with state, and whether all came on this thread.
  size_t stateReports(int id, int state, bool* onThisThread = nullptr) {
    size_t n = 0;
    // Stays true when no report matches, so the flag means something only together with a count
    // above zero.
    bool here = true;
    for (const auto& e : recorder->events(CallbackKind::DownloadOperateState, id)) {
      if (e.arg(0) != state) continue;
      ++n;
      here = here && e.thread == std::this_thread::get_id();
    }
    if (onThisThread) *onThisThread = here;
    return n;
  }

  CallbackRecorder* recorder = nullptr;
  std::shared_ptr<DownloadManage> manager;
  std::vector<std::shared_ptr<GateTask>> tasks;
};

TEST_F(DownloadManageTest, ThreeSlotsStartInQueueOrderAndTheFourthWaits) {
  auto a = add(1);
  auto b = add(2);
  auto c = add(3);
  auto d = add(4);
  ASSERT_TRUE(waitFor([&] { return allRunning({a, b, c}); }, 5s));

  const auto ta = a->slotTimes().at(0);
  const auto tb = b->slotTimes().at(0);
  const auto tc = c->slotTimes().at(0);
  EXPECT_LE(ta, tb) << "slots are handed out in queue order";
  EXPECT_LE(tb, tc);
  // startSlots holds one slot index per start, so a single entry also proves that the task started
  // only once.
  EXPECT_EQ(a->startSlots(), std::vector<int>{0});
  EXPECT_EQ(b->startSlots(), std::vector<int>{1});
  EXPECT_EQ(c->startSlots(), std::vector<int>{2});

  // A waitFor that must fail runs its full time: the condition has to stay false for the whole
  // second.
  EXPECT_FALSE(waitFor([&] { return d->starts() > 0; }, 1s)) << "no slot is free yet";
  b->open();
  ASSERT_TRUE(waitFor([&] { return d->starts() == 1; }, 5s));
  EXPECT_EQ(d->startSlots(), std::vector<int>{1}) << "takes the slot b gave back";
  // b gives its slot back before it is forgotten, so d may start first.
  ASSERT_TRUE(waitFor([&] { return b->finishes() == 1; }, 5s));
  EXPECT_EQ(manager->findTask(2), nullptr) << "a finished task is forgotten";

  // Every task is reported waiting (8) once, also the three that found a free slot, because the
  // report belongs to the queueing and not to a lack of slots.
  for (int id = 1; id <= 4; ++id) {
    bool here = false;
    EXPECT_EQ(stateReports(id, 8, &here), 1u) << id;
    EXPECT_TRUE(here) << "waiting is reported on the thread that queued";
  }
}

// A task whose failure is decided while the user's cancel is under way:
// the failure comes as the cancel gives the run slot back, as a failing
// connection's does on another thread at that moment.
class FailsDuringTheCancel : public GateTask {
 public:
  using GateTask::GateTask;
  void releaseRunSlot() override {
    // The exchange lets the failure fire on one release only, should the slot be released again.
    // It comes before the base call, so the failure is decided while the task still holds its
    // slot.
    if (armed.exchange(false)) endRunWithFailure(7, -1);
    GateTask::releaseRunSlot();
  }
  std::atomic<bool> armed{false};
};

// The download ends once: either its failure or the cancel is its end,
// decided at once with the other, never both.
TEST_F(DownloadManageTest, AFailureDecidedWhileTheCancelComesIsTheOneEnd) {
  // Built by hand because add makes a plain GateTask; it still goes into tasks so that TearDown
  // opens it.
  auto task = std::make_shared<FailsDuringTheCancel>(31);
  tasks.push_back(task);
  manager->addTask(task);
  ASSERT_TRUE(waitFor([&] { return task->isRunningNow(); }, 5s));
  // Armed only once the task runs, so the release that sets off the failure is the one made by the
  // cancel below.
  task->armed = true;
  cancelDownoad(31);
  EXPECT_EQ(recorder->count(isEvent(CallbackKind::DownloadBegin, 31, 7)), 1u);
  EXPECT_EQ(stateReports(31, 4), 0u) << "a failed download said cancelled as well\n"
                                     << recorder->dump();
  EXPECT_EQ(manager->findTask(31), nullptr);
}

// Through the exports, as the application calls them.
TEST_F(DownloadManageTest, PauseGoonAndCancelById) {
  auto a = add(1);
  ASSERT_TRUE(waitFor([&] { return a->isRunningNow(); }, 5s));

  pauseDownload(1);
  EXPECT_TRUE(waitFor([&] { return !a->isRunningNow(); }, 5s));
  EXPECT_FALSE(a->hasRunSlot());
  // One bit per slot: with three slots and none held, bits 0 to 2 are set, which is 0x7. While the
  // task held slot 0 the mask was 0x6.
  EXPECT_EQ(manager->freeSlotMask(), 0x7u);
  EXPECT_EQ(stateReports(1, 2), 0u) << "the base task reports no pause of its own";

  goonDownload(1);
  bool here = false;
  // One waiting report from add and one from goonDownload.
  EXPECT_EQ(stateReports(1, 8, &here), 2u);
  EXPECT_TRUE(here);
  ASSERT_TRUE(waitFor([&] { return a->starts() == 2 && a->isRunningNow(); }, 5s));

  // A running task queued again is not started a second time.
  goonDownload(1);
  EXPECT_FALSE(waitFor([&] { return a->starts() > 2; }, 1s));

  cancelDownoad(1);
  // A GateTask reports no cancel of its own, so the single report is the manager's.
  EXPECT_EQ(stateReports(1, 4, &here), 1u);
  EXPECT_TRUE(here) << "cancel is reported on the calling thread";
  EXPECT_EQ(manager->findTask(1), nullptr);
  EXPECT_TRUE(waitFor([&] { return !a->isRunningNow(); }, 5s));
  EXPECT_EQ(manager->freeSlotMask(), 0x7u);

  // Unknown ids change nothing and report nothing.
  const size_t before = recorder->events().size();
  pauseDownload(77);
  goonDownload(77);
  cancelDownoad(77);
  stopDownload(77);
  setHightSpeedDownload(77, 1);
  EXPECT_EQ(recorder->events().size(), before);
}

TEST_F(DownloadManageTest, CancelledWaitingTaskNeverStarts) {
  const auto slots = fillSlots();
  auto d = add(4);
  manager->cancelDownoad(4);
  EXPECT_EQ(stateReports(4, 4), 1u);
  slots[0]->open();
  // Opening the first task frees slot 0 while the other two keep slots 1 and 2, so only bit 0 is
  // set. Had task 4 started, it would hold that slot and the mask would stay 0.
  EXPECT_TRUE(waitFor([&] { return manager->freeSlotMask() == 0x1u; }, 5s))
      << "the slot comes back once the cancelled task was skipped";
  EXPECT_EQ(d->starts(), 0u);
}

TEST_F(DownloadManageTest, ShrinkingSlotsKeepsTheFirstTaskAndRequeuesTheOthers) {
  auto a = add(5);
  auto b = add(7);
  auto c = add(9);
  ASSERT_TRUE(waitFor([&] { return allRunning({a, b, c}); }, 5s));

  // Only slot 0 is left. The tasks in slots 1 and 2 lose them and are queued again on this thread,
  // so each has two waiting reports: one from add, one from here.
  setDownloadTask(1);
  EXPECT_EQ(manager->runSlotCount(), 1);
  EXPECT_EQ(a->runSlotIndex(), 0);
  EXPECT_TRUE(a->isRunningNow());
  bool here = false;
  EXPECT_EQ(stateReports(7, 8, &here), 2u);
  EXPECT_TRUE(here);
  EXPECT_EQ(stateReports(9, 8), 2u);
  EXPECT_TRUE(waitFor([&] { return !b->isRunningNow() && !c->isRunningNow(); }, 5s));
  // The one remaining slot is held by a, and the two removed slots do not count as free.
  EXPECT_EQ(manager->freeSlotMask(), 0u);
  EXPECT_FALSE(waitFor([&] { return b->starts() > 1 || c->starts() > 1; }, 1s));

  a->open();
  ASSERT_TRUE(waitFor([&] { return b->starts() == 2; }, 5s)) << "b was queued before c";
  EXPECT_EQ(b->startSlots().back(), 0);
  EXPECT_EQ(c->starts(), 1u);
}

TEST_F(DownloadManageTest, GrowingSlotsFreesTheNewOnesAtOnce) {
  auto a = add(1);
  ASSERT_TRUE(waitFor([&] { return a->isRunningNow(); }, 5s));
  manager->setDownloadTask(5);
  EXPECT_EQ(manager->runSlotCount(), 5);
  // Five slots with slot 0 held leave bits 1 to 4 set: 0x1e.
  EXPECT_EQ(manager->freeSlotMask(), 0x1eu);
  manager->setDownloadTask(64);
  EXPECT_EQ(manager->runSlotCount(), DownloadManage::kMaxSlots) << "at most 32 slots exist";
}

TEST_F(DownloadManageTest, TerminationAllCancelsAndForgetsEveryTask) {
  const auto slots = fillSlots();
  auto d = add(4);

  manager->terminationAll();
  EXPECT_EQ(manager->taskCount(), 0u);
  EXPECT_EQ(manager->runningTaskCount(), 0u);
  // It returns once the cancelled tasks have ended, not merely cancelled.
  for (auto& t : slots) EXPECT_FALSE(t->isRunningNow());
  EXPECT_TRUE(waitFor([&] { return manager->freeSlotMask() == 0x7u; }, 5s));
  // Three slots are free by now, so only being forgotten keeps the waiting task from starting.
  EXPECT_FALSE(waitFor([&] { return d->starts() > 0; }, 1s));
  EXPECT_EQ(stateReports(1, 4), 0u) << "the manager adds no report of its own";
}

TEST_F(DownloadManageTest, FastTaskNeedsNoSlotAndIgnoresControlById) {
  testkit::HttpServer server;
  server.serve("/pic.png", "picture-bytes");
  testkit::TempDir dir;
  // With every slot held by a gated task, the fast task can only finish if it needs none.
  fillSlots();

  manager->addTask(std::make_shared<FastDownloadTask>(50, server.url("/pic.png"),
                                                      dir.file("pic.png"), ""));
  ASSERT_TRUE(recorder->waitForEvent(isEvent(CallbackKind::DownloadDone, 50, -1), 5s))
      << recorder->dump();
  EXPECT_EQ(testkit::readFile(dir.file("pic.png")), "picture-bytes");
  EXPECT_EQ(manager->findTask(50), nullptr);

  manager->pauseDownload(50);
  manager->cancelDownoad(50);
  // Not even a waiting report (8) was made, unlike for the tasks that queue for a slot.
  EXPECT_TRUE(recorder->events(CallbackKind::DownloadOperateState, 50).empty());
}

TEST_F(DownloadManageTest, StopEndsTheSchedulerAndWaitingTasksNeverStart) {
  // With no slots the task is sure to be still waiting when stop comes.
  manager->setDownloadTask(0);
  auto a = add(1);
  manager->stop();
  EXPECT_FALSE(manager->isRunning());
  // The 5 is a marker: a slot index written by acquireRunSlot would replace it.
  std::atomic<int> slot{5};
  EXPECT_EQ(manager->acquireRunSlot(&slot), -1);
  EXPECT_EQ(slot.load(), 5) << "nothing is handed out after stop";
  // Slots appear again, so a scheduler that still ran would start the waiting task.
  manager->setDownloadTask(3);
  EXPECT_FALSE(waitFor([&] { return a->starts() > 0; }, 700ms));
  EXPECT_EQ(manager->acquireCurlHandle(), nullptr);

  // Without a handle a transfer is a failure (2), and leaves no file.
  testkit::TempDir dir;
  auto task = std::make_shared<FastDownloadTask>(-1, "http://127.0.0.1:9/x", dir.file("x"), "");
  // Called directly on this thread, without the manager; the result comes from the missing handle,
  // before the address matters.
  EXPECT_EQ(task->runOnce(), 2);
  EXPECT_FALSE(std::filesystem::exists(dir.file("x")));
}

TEST_F(DownloadManageTest, HandlePoolCreatesUpToItsCapAndReusesHandles) {
  manager->createCurlHandles(true);
  EXPECT_EQ(manager->handlesCreated(), DownloadManage::kInitialHandles);
  EXPECT_EQ(manager->idleHandles(), 20u);

  std::vector<CurlHandle> lent;
  // The first 20 loans empty the idle handles, so the 21st has to create one.
  for (int i = 0; i < 21; ++i) lent.push_back(manager->acquireCurlHandle());
  EXPECT_EQ(manager->handlesCreated(), 21) << "the 21st transfer made the 21st handle";
  while (lent.size() < 400) lent.push_back(manager->acquireCurlHandle());
  for (auto& h : lent) ASSERT_NE(h, nullptr);
  EXPECT_EQ(manager->handlesCreated(), DownloadManage::kMaxHandles);

  std::atomic<bool> got{false};
  // Needs no atomic: the waiter writes it, and it is read only after join.
  CURL* received = nullptr;
  std::thread waiter([&] {
    CurlHandle h = manager->acquireCurlHandle();
    received = h.get();
    got.store(true);
    manager->releaseCurlHandle(std::move(h));
  });
  EXPECT_FALSE(waitFor([&] { return got.load(); }, 500ms)) << "all 400 are lent";
  // The raw pointer is taken before the move, which leaves the entry in lent empty; pop_back then
  // drops that entry so the last loop returns only real handles.
  CURL* back = lent.back().get();
  manager->releaseCurlHandle(std::move(lent.back()));
  lent.pop_back();
  ASSERT_TRUE(waitFor([&] { return got.load(); }, 5s));
  waiter.join();
  EXPECT_EQ(received, back) << "the returned handle is lent again";
  EXPECT_EQ(manager->handlesCreated(), DownloadManage::kMaxHandles);

  for (auto& h : lent) manager->releaseCurlHandle(std::move(h));
  // The 399 handles still in lent and the one the waiter gave back make 400.
  EXPECT_EQ(manager->idleHandles(), 400u);
}

TEST_F(DownloadManageTest, BorrowingTakesAQuotaUnitAndGivesItBackWithTheHandle) {
  auto owner = std::make_shared<GateTask>(1);
  {
    CurlObject borrow(nullptr, {}, owner);
    ASSERT_NE(borrow.getHandle(), nullptr);
    // A task starts with three units, and the loan holds one until the block ends.
    EXPECT_EQ(owner->connectionsAvailable(), 2);
  }
  EXPECT_EQ(owner->connectionsAvailable(), 3);

  // Takes the remaining units until takeConnection refuses, so the next loan fails on the quota
  // although the pool is still open.
  while (owner->takeConnection()) {
  }
  {
    CurlObject borrow(nullptr, {}, owner);
    EXPECT_EQ(borrow.getHandle(), nullptr);
    EXPECT_EQ(borrow.failure(), CurlObject::QuotaUsedUp);
  }
  // The three units drained above go back by hand; without them the last loan would report
  // QuotaUsedUp instead of NoHandle.
  for (int i = 0; i < 3; ++i) owner->returnConnection();

  // A closed pool hands out nothing: the unit taken for it comes back.
  manager->stop();
  CurlObject borrow(nullptr, {}, owner);
  EXPECT_EQ(borrow.getHandle(), nullptr);
  EXPECT_EQ(borrow.failure(), CurlObject::NoHandle);
  // The borrow object is still alive here, so the unit came back with the failed loan and not
  // through its destructor.
  EXPECT_EQ(owner->connectionsAvailable(), 3);
}

}  // namespace
