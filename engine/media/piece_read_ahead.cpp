#include "media/piece_read_ahead.h"

#include <algorithm>

PieceReadAhead::~PieceReadAhead() { stop(); }

void PieceReadAhead::stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    slots_.clear();
  }
  workAdded_.notify_all();
  pieceReady_.notify_all();
  for (auto& worker : workers_) worker.join();
  workers_.clear();
}

void PieceReadAhead::reopen() {
  std::lock_guard<std::mutex> lock(mutex_);
  stopping_ = false;
}

void PieceReadAhead::add(const std::string& piecePath) {
  auto slot = std::make_shared<Slot>();
  slot->piece.path = piecePath;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_) return;
    slots_.push_back(std::move(slot));
    // One more worker per piece handed in, up to the bound: a job of one
    // piece keeps one thread.
    if (workers_.size() < kWorkers) workers_.emplace_back([this] { workerLoop(); });
  }
  // One piece is work for one worker.
  workAdded_.notify_one();
}

void PieceReadAhead::workerLoop() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    if (stopping_) return;
    // The oldest piece no worker has taken up, among the first in line.
    std::shared_ptr<Slot> next;
    const size_t window = std::min(slots_.size(), kLimit);
    for (size_t i = 0; i < window && !next; ++i) {
      if (!slots_[i]->claimed) next = slots_[i];
    }
    if (!next) {
      workAdded_.wait(lock);
      continue;
    }
    next->claimed = true;
    lock.unlock();
    media::openAndProbe(next->piece);
    lock.lock();
    next->ready = true;
    // Only the join waits for a piece to be ready; woken without the lock
    // held, it does not wait for this worker's next look at the line.
    lock.unlock();
    pieceReady_.notify_all();
    lock.lock();
  }
}

bool PieceReadAhead::take(const std::string& piecePath, media::OpenedPiece& out) {
  std::unique_lock<std::mutex> lock(mutex_);
  const auto at = std::find_if(slots_.begin(), slots_.end(),
                               [&](const auto& slot) { return slot->piece.path == piecePath; });
  if (at == slots_.end()) return false;
  // Joins go in order: pieces handed in before this one were left out.
  slots_.erase(slots_.begin(), at);
  const auto slot = slots_.front();
  pieceReady_.wait(lock, [&] { return slot->ready || stopping_; });
  if (!slot->ready) return false;
  slots_.pop_front();
  out = std::move(slot->piece);
  lock.unlock();
  // Room for a worker to open another one.
  workAdded_.notify_one();
  return true;
}
