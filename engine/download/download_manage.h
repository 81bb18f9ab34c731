#pragma once
// The download scheduler: run slots, the queue of tasks waiting for one, the
// scheduler thread, the thread pools that run tasks and connections, and the
// pool of libcurl easy handles that every transfer borrows.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "download/curl_object.h"
#include "helper/blocking_queue.h"
#include "helper/shut_down_deadline.h"
#include "helper/thread_pool.h"
#include "helper/xthread.h"

class CurlClientDownload;
class DownloadTaskBase;

class DownloadManage : public std::enable_shared_from_this<DownloadManage> {
 public:
  // Created on first use; lives until the process ends. The scheduler thread
  // is started by the first call.
  static std::shared_ptr<DownloadManage> instance();
  // The manager when it has been created, else null (never creates it).
  static std::shared_ptr<DownloadManage> existing();

  virtual ~DownloadManage();
  DownloadManage(const DownloadManage&) = delete;
  DownloadManage& operator=(const DownloadManage&) = delete;

  virtual void postJob(std::function<void()> job);
  virtual void addTask(const std::shared_ptr<DownloadTaskBase>& task);
  virtual bool startDowload(const std::shared_ptr<CurlClientDownload>& connection, int delay);
  // Ends the scheduler and the pools (bounded wait) and frees idle handles.
  // True when every thread ended in time.
  virtual bool stop();
  // The same, its joins bounded by the shut-down's deadline.
  bool stop(common::helper::ShutDownDeadline deadline);
  // Blocks until a slot is free (woken when one is released or added); -1
  // after stop. When `into`
  // is given the index is stored there while the slot lock is still held.
  virtual int acquireRunSlot(std::atomic<int>* into = nullptr);
  // Frees the slot in `index` (when still in range) and sets it to -1.
  virtual void releaseRunSlot(std::atomic<int>& index);
  virtual void removeTask(const std::shared_ptr<DownloadTaskBase>& task);
  virtual void setDownloadTask(int count);
  // Cancels and forgets every task, then waits (bounded) until their
  // starts and connections have ended.
  virtual void terminationAll();
  // The same, its wait bounded by the shut-down's deadline.
  void terminationAll(common::helper::ShutDownDeadline deadline);
  // A handle from the pool (a new one while fewer than 400 exist); waits
  // while all are lent; null when the pool is closed or creation failed.
  virtual CurlHandle acquireCurlHandle();
  virtual void releaseCurlHandle(CurlHandle handle);
  virtual void pauseDownload(int id);
  virtual void goonDownload(int id);
  virtual void cancelDownoad(int id);
  virtual void stopDownload(int id);
  virtual void setHightSpeedDownload(int id, bool on);

  void createCurlHandles(bool initial);
  void queueTask(const std::shared_ptr<DownloadTaskBase>& task);
  std::shared_ptr<DownloadTaskBase> findTask(int id);
  void dropClientId(int64_t id);

  bool isRunning() const { return running.load(); }
  int runSlotCount();
  uint32_t freeSlotMask();
  int handlesCreated();
  size_t idleHandles() const { return handlePool.size(); }
  size_t taskCount();
  size_t runningTaskCount();

  static constexpr int kInitialHandles = 20;
  static constexpr int kMaxHandles = 400;
  static constexpr int kMaxSlots = 32;

 private:
  DownloadManage();
  void startScheduler();
  void scheduleLoop();
  // Wakes the slot waits after a slot was freed or added.
  void wakeSlotWaiters();

  int slotCount = 3;
  uint32_t freeSlots = 0x7;
  std::atomic<bool> running{true};
  std::atomic<bool> schedulerStarted{false};
  std::thread scheduler;
  std::thread::id schedulerId;

  common::helper::xrecursive_mutex slotMutex;
  common::helper::xrecursive_mutex startupMutex;

  std::shared_ptr<common::ThreadPool<CurlClientDownload>> connectionPool;
  std::shared_ptr<common::ThreadPool<DownloadTaskBase>> startPool;
  std::shared_ptr<common::ThreadPool<DownloadTaskBase>> fastPool;
  std::shared_ptr<common::ThreadPool<DownloadTaskBase>> jobPool;

  common::BlockingQueue<std::shared_ptr<DownloadTaskBase>> waitingQueue;
  common::BlockingQueue<CurlHandle> handlePool;
  common::helper::xrecursive_mutex handleMutex;
  int created = 0;

  common::helper::xrecursive_mutex taskMutex;
  std::map<int, std::shared_ptr<DownloadTaskBase>> runningTasks;
  std::map<int, std::shared_ptr<DownloadTaskBase>> allTasks;

  // Wakes the slot wait when a slot is freed or added, or the manager
  // stops; slotWakes counts the frees and additions.
  std::mutex wakeMutex;
  std::condition_variable wakeCv;
  uint64_t slotWakes = 0;
};
