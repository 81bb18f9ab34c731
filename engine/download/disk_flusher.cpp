#include "download/disk_flusher.h"

#include <unistd.h>

namespace download {

DiskFlusher::DiskFlusher(int64_t unit) : unit(unit) {}

DiskFlusher::~DiskFlusher() {
  {
    std::lock_guard<std::mutex> lock(mutex);
    stopping = true;
    wake.notify_all();
  }
  if (worker.joinable()) worker.join();
}

void DiskFlusher::follow(int next) {
  std::unique_lock<std::mutex> lock(mutex);
  idle.wait(lock, [this] { return !syncing; });
  fd = next;
  pending.store(0);
}

void DiskFlusher::written(int64_t bytes) {
  const int64_t before = pending.fetch_add(bytes);
  if (before >= unit || before + bytes < unit) return;
  std::lock_guard<std::mutex> lock(mutex);
  if (!worker.joinable()) worker = std::thread([this] { run(); });
  wake.notify_one();
}

void DiskFlusher::run() {
  std::unique_lock<std::mutex> lock(mutex);
  for (;;) {
    wake.wait(lock, [this] { return stopping || (fd >= 0 && pending.load() >= unit); });
    if (stopping) return;
    pending.store(0);
    const int target = fd;
    syncing = true;
    lock.unlock();
    ::fdatasync(target);
    syncs.fetch_add(1);
    lock.lock();
    syncing = false;
    idle.notify_all();
  }
}

}  // namespace download
