#include "download/download_manage.h"

#include <algorithm>
#include <chrono>
#include <deque>
#include <exception>

#include "helper/engine_log.h"
#include "download/curl_client_base_implement.h"
#include "download/curl_client_download.h"
#include "download/download_task_base.h"
#include "download/fast_download_task.h"
#include "report/fun_callback.h"

namespace {
using common::helper::xscoped_lock;

// The manager is never destroyed: threads that still run at process exit
// must not find it gone. terminationAll stops and joins them.
std::atomic<std::shared_ptr<DownloadManage>*> gManager{nullptr};

constexpr std::chrono::milliseconds kJoinBound{5000};

// Set while a task's start or a connection runs on this thread: a shut-down
// asked for from there (a report handler, say) cannot wait for its own job.
thread_local bool tInsideTaskJob = false;

template <class Job>
void asTaskJob(Job&& job) {
  struct Mark {
    Mark() { tInsideTaskJob = true; }
    ~Mark() { tInsideTaskJob = false; }
  } mark;
  job();
}
}  // namespace

std::shared_ptr<DownloadManage> DownloadManage::instance() {
  static std::shared_ptr<DownloadManage>* const holder = [] {
    auto* made = new std::shared_ptr<DownloadManage>(new DownloadManage());
    gManager.store(made);
    return made;
  }();
  (*holder)->startScheduler();
  return *holder;
}

std::shared_ptr<DownloadManage> DownloadManage::existing() {
  auto* holder = gManager.load();
  return holder ? *holder : nullptr;
}

DownloadManage::DownloadManage()
    : connectionPool(std::make_shared<common::ThreadPool<CurlClientDownload>>(
          300, [](const CurlClientDownload& c) { return c.getId(); })),
      startPool(std::make_shared<common::ThreadPool<DownloadTaskBase>>(100)),
      fastPool(std::make_shared<common::ThreadPool<DownloadTaskBase>>(10)),
      jobPool(std::make_shared<common::ThreadPool<DownloadTaskBase>>(50)) {}

DownloadManage::~DownloadManage() { stop(); }

void DownloadManage::startScheduler() {
  if (schedulerStarted.load()) return;
  xscoped_lock lock(startupMutex);
  if (schedulerStarted.load() || !running.load()) return;
  schedulerStarted.store(true);
  scheduler = std::thread([this] { scheduleLoop(); });
  schedulerId = scheduler.get_id();
}

void DownloadManage::postJob(std::function<void()> job) { jobPool->schedule(std::move(job)); }

void DownloadManage::addTask(const std::shared_ptr<DownloadTaskBase>& task) {
  if (!task) return;
  if (std::dynamic_pointer_cast<FastDownloadTask>(task)) {
    // Needs no run slot and is not controlled by id: it starts at once.
    fastPool->schedule([task] { task->guarded("start", [&task] { task->start(); }); }, -1, task);
    return;
  }
  queueTask(task);
}

void DownloadManage::queueTask(const std::shared_ptr<DownloadTaskBase>& task) {
  // A task is queued or running at most once: the resume of one that waits
  // for its slot or runs changes nothing.
  if (task->wantsToRun() && (task->isQueued() || task->hasRunSlot())) return;
  task->resume();
  const int id = task->getCallbackId();
  FunCallback::instance()->downloadOperateState(id, 8);
  {
    xscoped_lock lock(taskMutex);
    allTasks[id] = task;
  }
  // Paused and resumed again before its turn came: it is in the queue.
  if (task->markQueued()) waitingQueue.push(task);
}

void DownloadManage::scheduleLoop() {
  while (running.load()) {
    std::shared_ptr<DownloadTaskBase> task;
    if (!waitingQueue.pop(task)) break;
    if (!task) continue;
    try {
      const bool got = task->acquireRunSlot();
      task->clearQueued();
      if (!got) {
        // Refused as paused, and resumed before it left the queue: that
        // resume found it queued and left it to this turn.
        if (task->wantsToRun() && !task->hasRunSlot() && task->markQueued()) {
          waitingQueue.push(task);
        }
        continue;
      }
      bool forgotten = false;
      {
        // A task cancelled and forgotten while it waited for its slot (by
        // terminationAll, whose cancels free slots one after another) is
        // not started.
        xscoped_lock lock(taskMutex);
        const int id = task->getCallbackId();
        const auto known = allTasks.find(id);
        forgotten = known == allTasks.end() || known->second != task;
        if (!forgotten) runningTasks[id] = task;
      }
      if (forgotten) {
        task->releaseRunSlot();
        continue;
      }
      startPool->schedule(
          [task] { asTaskJob([&task] { task->runStart(); }); },
          -1, task);
    } catch (const std::exception& e) {
      common::helper::engineLog("DownloadManage::scheduleLoop failed: ", e.what());
    }
  }
}

void DownloadManage::wakeSlotWaiters() {
  {
    std::lock_guard<std::mutex> lock(wakeMutex);
    ++slotWakes;
  }
  wakeCv.notify_all();
}

int DownloadManage::acquireRunSlot(std::atomic<int>* into) {
  while (running.load()) {
    // The count is read before the look at the slots: a slot freed after
    // the look changes it, so the wait below cannot miss that release.
    uint64_t seen = 0;
    {
      std::lock_guard<std::mutex> lock(wakeMutex);
      seen = slotWakes;
    }
    {
      xscoped_lock lock(slotMutex);
      const int count = std::min(slotCount, kMaxSlots);
      for (int i = 0; i < count; ++i) {
        const uint32_t bit = 1u << i;
        if ((freeSlots & bit) == 0) continue;
        freeSlots &= ~bit;
        if (into) into->store(i);
        return i;
      }
    }
    std::unique_lock<std::mutex> lock(wakeMutex);
    wakeCv.wait(lock, [&] { return !running.load() || slotWakes != seen; });
  }
  return -1;
}

void DownloadManage::releaseRunSlot(std::atomic<int>& index) {
  bool freed = false;
  {
    xscoped_lock lock(slotMutex);
    const int i = index.exchange(-1);
    if (i >= 0 && i < slotCount && i < kMaxSlots) {
      freeSlots |= 1u << i;
      freed = true;
    }
  }
  if (freed) wakeSlotWaiters();
}

void DownloadManage::removeTask(const std::shared_ptr<DownloadTaskBase>& task) {
  if (!task || !task->isFinished()) return;
  const int id = task->getCallbackId();
  xscoped_lock lock(taskMutex);
  auto r = runningTasks.find(id);
  if (r != runningTasks.end() && r->second == task) runningTasks.erase(r);
  auto a = allTasks.find(id);
  if (a != allTasks.end() && a->second == task) allTasks.erase(a);
}

void DownloadManage::setDownloadTask(int count) {
  count = std::clamp(count, 0, kMaxSlots);
  std::vector<std::shared_ptr<DownloadTaskBase>> requeue;
  {
    // The slot lock is taken first and held while the tasks are collected:
    // the scheduler hands out a slot before it files the task as running, so
    // every known task is asked whether it holds a slot, running or not yet.
    // The task lock is never held while the slot lock is taken elsewhere.
    xscoped_lock lock(slotMutex);
    if (count == slotCount) return;
    if (count > slotCount) {
      for (int i = slotCount; i < count; ++i) freeSlots |= 1u << i;
      slotCount = count;
    } else {
      std::vector<std::shared_ptr<DownloadTaskBase>> started;
      {
        xscoped_lock tasksLock(taskMutex);
        for (auto& entry : allTasks) started.push_back(entry.second);
      }
      freeSlots = 0;
      slotCount = count;
      std::deque<int> left;
      for (int i = 0; i < count; ++i) left.push_back(i);
      if (!left.empty()) {
        for (auto& task : started) {
          if (!task->hasRunSlot()) continue;
          const int index = left.empty() ? -1 : left.front();
          bool again = false;
          if (task->reassignRunSlot(index, again)) left.pop_front();
          if (again) requeue.push_back(task);
        }
      }
      for (int i : left) freeSlots |= 1u << i;
    }
  }
  // New slots, or those of the shrunk set that no running task kept.
  wakeSlotWaiters();
  for (auto& task : requeue) {
    task->pause();
    queueTask(task);
  }
}

void DownloadManage::terminationAll() {
  terminationAll(common::helper::shutDownDeadline());
}

void DownloadManage::terminationAll(common::helper::ShutDownDeadline deadline) {
  std::vector<std::shared_ptr<DownloadTaskBase>> tasks;
  {
    xscoped_lock lock(taskMutex);
    for (auto& entry : allTasks) tasks.push_back(entry.second);
    runningTasks.clear();
    allTasks.clear();
  }
  for (auto& task : tasks) {
    try {
      // The program ends, the downloads do not: their files stay for the
      // next start.
      task->cancel(false);
    } catch (const std::exception& e) {
      common::helper::engineLog("DownloadManage::terminationAll cancel failed: ", e.what());
    }
  }
  // The cancelled tasks' starts, connections and clean-ups (which wait for
  // the threads a task runs of its own) wind down on their own threads;
  // they are waited for (bounded) so that the shut-down after this finds
  // them ended instead of cutting them off. A clean-up still queued when
  // the job pool stops would never run.
  while (running.load() && !tInsideTaskJob &&
         !(startPool->idle() && connectionPool->idle() && jobPool->idle())) {
    if (std::chrono::steady_clock::now() >= deadline) {
      common::helper::engineLog("DownloadManage::terminationAll: a task did not end in time");
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

bool DownloadManage::stop() { return stop(std::chrono::steady_clock::now() + kJoinBound); }

bool DownloadManage::stop(common::helper::ShutDownDeadline deadline) {
  running.store(false);
  {
    std::lock_guard<std::mutex> lock(wakeMutex);
    wakeCv.notify_all();
  }
  waitingQueue.close();
  // Transfers still running end at their next progress callback.
  CurlClientBaseImplement::abortAllTransfers();
  connectionPool->stop();
  startPool->stop();
  fastPool->stop();
  jobPool->stop();
  {
    xscoped_lock lock(handleMutex);
    handlePool.close();
  }
  {
    xscoped_lock lock(startupMutex);
    if (scheduler.joinable()) {
      if (std::this_thread::get_id() == schedulerId) {
        scheduler.detach();
      } else {
        scheduler.join();
      }
    }
  }
  using common::helper::timeLeft;
  bool ended = connectionPool->join(timeLeft(deadline));
  ended = startPool->join(timeLeft(deadline)) && ended;
  ended = fastPool->join(timeLeft(deadline)) && ended;
  ended = jobPool->join(timeLeft(deadline)) && ended;
  {
    // Idle handles are cleaned up now; lent ones when they come back.
    xscoped_lock lock(handleMutex);
    handlePool.clear();
  }
  if (!ended) common::helper::engineLog("DownloadManage::stop: a worker did not end in time");
  return ended;
}

bool DownloadManage::startDowload(const std::shared_ptr<CurlClientDownload>& connection,
                                  int delay) {
  if (!connection) return false;
  common::helper::engineLog("DownloadManage::startDowload, objId: ", connection->getId(), " ");
  return connectionPool->scheduleUnique(
      [connection] {
        asTaskJob([&connection] {
          auto owner = connection->getOwner();
          if (!owner) return connection->perform();
          owner->guarded("connection", [&connection] { connection->perform(); });
        });
      },
      connection, delay);
}

void DownloadManage::dropClientId(int64_t id) { connectionPool->eraseRunning(id); }

void DownloadManage::createCurlHandles(bool initial) {
  xscoped_lock lock(handleMutex);
  if (handlePool.closed()) return;
  if (initial) {
    while (created < kInitialHandles) {
      CurlHandle h(curl_easy_init());
      if (!h) return;  // a failed creation is never pooled
      ++created;
      handlePool.push(std::move(h));
    }
    return;
  }
  if (created >= kMaxHandles || handlePool.size() != 0) return;
  CurlHandle h(curl_easy_init());
  if (!h) return;
  ++created;
  handlePool.push(std::move(h));
}

CurlHandle DownloadManage::acquireCurlHandle() {
  {
    xscoped_lock lock(handleMutex);
    if (handlePool.closed()) return nullptr;
    if (created < kMaxHandles && handlePool.size() == 0) {
      CurlHandle h(curl_easy_init());
      if (!h) {
        common::helper::engineLog("DownloadManage::acquireCurlHandle: curl_easy_init failed");
        return nullptr;
      }
      ++created;
      return h;
    }
  }
  CurlHandle h;
  if (!handlePool.pop(h)) return nullptr;
  return h;
}

void DownloadManage::releaseCurlHandle(CurlHandle handle) {
  if (!handle) return;
  curl_easy_reset(handle.get());
  xscoped_lock lock(handleMutex);
  // After stop the handle is cleaned up here instead of pooled.
  if (handlePool.closed()) return;
  handlePool.push(std::move(handle));
}

int DownloadManage::handlesCreated() {
  xscoped_lock lock(handleMutex);
  return created;
}

int DownloadManage::runSlotCount() {
  xscoped_lock lock(slotMutex);
  return slotCount;
}

uint32_t DownloadManage::freeSlotMask() {
  xscoped_lock lock(slotMutex);
  return freeSlots;
}

size_t DownloadManage::taskCount() {
  xscoped_lock lock(taskMutex);
  return allTasks.size();
}

size_t DownloadManage::runningTaskCount() {
  xscoped_lock lock(taskMutex);
  return runningTasks.size();
}

std::shared_ptr<DownloadTaskBase> DownloadManage::findTask(int id) {
  xscoped_lock lock(taskMutex);
  auto it = allTasks.find(id);
  return it == allTasks.end() ? nullptr : it->second;
}

void DownloadManage::pauseDownload(int id) {
  if (auto task = findTask(id)) task->pause();
}

void DownloadManage::goonDownload(int id) {
  if (auto task = findTask(id)) queueTask(task);
}

void DownloadManage::cancelDownoad(int id) {
  auto task = findTask(id);
  if (!task) return;
  // A download whose failure was decided has ended: it is forgotten
  // without a second, different end report. So has one whose done came
  // while the cancel was under way. The task tells, as it decides.
  if (task->cancel(true)) FunCallback::instance()->downloadOperateState(id, 4);
  xscoped_lock lock(taskMutex);
  runningTasks.erase(id);
  allTasks.erase(id);
}

void DownloadManage::stopDownload(int id) {
  if (auto task = findTask(id)) task->stop();
}

void DownloadManage::setHightSpeedDownload(int id, bool on) {
  if (auto task = findTask(id)) task->setHighSpeed(on);
}
