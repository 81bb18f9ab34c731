/*
 * Keeps received bytes as a deque of owned blocks with a running total. Taking goes through
 * moveOut and looking through copyRange, and both rely on their caller having checked the range
 * against that total. The synchronized stream locks, waits where data is needed, then runs the
 * base version by a qualified call. Base methods call overridden ones on themselves the same way,
 * because a virtual call would reach the locking override and take the non-recursive mutex twice.
 */
#include "dash/helpers/block_stream.h"

#include <algorithm>
#include <climits>
#include <cstring>

namespace dash {
namespace helpers {

namespace {
constexpr std::uint32_t kMaxResult = static_cast<std::uint32_t>(INT_MAX);
std::uint32_t clampLength(std::uint32_t length) { return std::min(length, kMaxResult); }
}  // namespace

DataBlock* makeBlock(const std::uint8_t* data, std::uint32_t length) {
  auto* block = new DataBlock;
  block->data = new std::uint8_t[length > 0 ? length : 1];
  // An empty block may come with a null source, which memcpy must not be given even for zero
  // bytes.
  if (length > 0) std::memcpy(block->data, data, length);
  block->len = length;
  return block;
}

void freeBlock(DataBlock* block) {
  if (!block) return;
  delete[] block->data;
  delete block;
}

// A derived stream's mutex is already destroyed here, so only the unlocked version can run.
BlockStream::~BlockStream() { BlockStream::discardAll(); }

void BlockStream::appendBlock(DataBlock* block) {
  blocks.push_back(block);
  total += block->len;
}

void BlockStream::prependBlock(DataBlock* block) {
  blocks.push_front(block);
  total += block->len;
}

// Takes from the front block by block; a null buffer just drops the bytes. With blocks of 4 and 6
// bytes and a length of 7, it takes 4, then 3, and puts a 3-byte block back at the front.
void BlockStream::moveOut(std::uint8_t* buffer, std::uint64_t length) {
  std::uint64_t done = 0;
  while (done < length) {
    DataBlock* front = blocks.front();
    const std::uint64_t take = std::min<std::uint64_t>(front->len, length - done);
    if (buffer) std::memcpy(buffer + done, front->data, take);
    done += take;
    blocks.pop_front();
    // The remainder is a new block, so its millisec and offset start again at 0.
    if (take < front->len) {
      // Only the remainder of a partly taken block is copied.
      blocks.push_front(makeBlock(front->data + take, front->len - static_cast<std::uint32_t>(take)));
    }
    // Freed only now, since the remainder is copied out of it.
    freeBlock(front);
  }
  total -= length;
}

// Leaves the queue as it is. For offset 5 in blocks of 4 and 6 bytes, the first block lowers skip
// to 1 and copying starts at the second block's byte 1; later blocks are read from their start.
void BlockStream::copyRange(std::uint8_t* buffer, std::uint64_t length, std::uint64_t offset) {
  std::uint64_t skip = offset;
  std::uint64_t done = 0;
  for (const DataBlock* block : blocks) {
    if (done == length) break;
    if (skip >= block->len) {
      skip -= block->len;
      continue;
    }
    const std::uint64_t take = std::min<std::uint64_t>(block->len - skip, length - done);
    std::memcpy(buffer + done, block->data + skip, take);
    done += take;
    skip = 0;
  }
}

int BlockStream::readBytes(std::uint8_t* buffer, std::uint32_t length) {
  const std::uint64_t n = std::min<std::uint64_t>(clampLength(length), total);
  moveOut(buffer, n);
  return static_cast<int>(n);
}

DataBlock* BlockStream::readBlock(std::uint32_t length) {
  // All or nothing: a shortage returns null and takes no bytes, unlike readBytes, which gives what
  // there is.
  if (total < length) return nullptr;
  auto* block = new DataBlock;
  block->data = new std::uint8_t[length > 0 ? length : 1];
  block->len = length;
  moveOut(block->data, length);
  return block;
}

int BlockStream::copyOut(std::uint8_t* buffer, std::uint32_t length, std::uint32_t offset) {
  // Also keeps the unsigned subtraction below from wrapping.
  if (offset >= total) return 0;
  const std::uint64_t n = std::min<std::uint64_t>(clampLength(length), total - offset);
  copyRange(buffer, n, offset);
  return static_cast<int>(n);
}

int BlockStream::copyOut(std::uint8_t* buffer, std::uint32_t length) {
  return BlockStream::copyOut(buffer, length, 0);
}

DataBlock* BlockStream::detachFrontBlock() {
  if (blocks.empty()) return nullptr;
  DataBlock* front = blocks.front();
  blocks.pop_front();
  total -= front->len;
  return front;
}

// The block stays owned by the queue, so the pointer holds only until a call takes or frees that
// block.
const DataBlock* BlockStream::firstBlock() { return blocks.empty() ? nullptr : blocks.front(); }

std::uint64_t BlockStream::byteCount() { return total; }

// 255 is also a possible byte value; only comparing the position with the byte count tells the two
// apart.
std::uint8_t BlockStream::byteAtPosition(std::uint64_t position) {
  if (position >= total) return 255;
  std::uint8_t byte = 255;
  copyRange(&byte, 1, position);
  return byte;
}

DataBlock* BlockStream::readAll() {
  // A block's length has 32 bits, so a larger total cannot be given as one block.
  if (total > UINT32_MAX) return nullptr;
  return BlockStream::readBlock(static_cast<std::uint32_t>(total));
}

void BlockStream::discardAll() {
  for (DataBlock* block : blocks) freeBlock(block);
  blocks.clear();
  total = 0;
}

void BlockStream::discardBytes(std::uint64_t count) { moveOut(nullptr, std::min(count, total)); }

// The caller owns the result, a plain stream without a lock. Whole blocks change owner uncopied;
// only a block that straddles the cut is copied. Splitting 7 bytes off blocks of 4 and 6 moves the
// first, copies 3 bytes and leaves 3.
BlockStream* BlockStream::splitFront(std::uint64_t count) {
  if (count > total) return nullptr;
  auto* front = new BlockStream;
  std::uint64_t moved = 0;
  while (moved < count) {
    DataBlock* block = blocks.front();
    if (moved + block->len <= count) {
      blocks.pop_front();
      total -= block->len;
      front->appendBlock(block);
      moved += block->len;
      continue;
    }
    const auto take = static_cast<std::uint32_t>(count - moved);
    front->appendBlock(makeBlock(block->data, take));
    // Must follow the copy, because it frees the block; it also lowers the total, which the
    // whole-block branch does by hand.
    moveOut(nullptr, take);
    moved += take;
  }
  return front;
}

void BlockStream::discardFrontBlock() { freeBlock(BlockStream::detachFrontBlock()); }

void SyncedBlockStream::waitForMoreThan(std::unique_lock<std::mutex>& lock, std::uint64_t needed) {
  // The wait releases the lock while sleeping and holds it again on return, so the caller's read
  // sees the state that was tested.
  cv.wait(lock, [&] { return total > needed || endOfStream; });
}

void SyncedBlockStream::appendBlock(DataBlock* block) {
  {
    std::lock_guard<std::mutex> lock(mutex);
    BlockStream::appendBlock(block);
  }
  // Waiters may need different byte counts, so all are woken to test their own; the lock is
  // already released, so they need not wait for this thread.
  cv.notify_all();
}

void SyncedBlockStream::prependBlock(DataBlock* block) {
  {
    std::lock_guard<std::mutex> lock(mutex);
    BlockStream::prependBlock(block);
  }
  cv.notify_all();
}

// Marking the end wakes waiters even with no data; passing false makes later reads wait again.
void SyncedBlockStream::setEndOfStream(bool end) {
  {
    std::lock_guard<std::mutex> lock(mutex);
    endOfStream = end;
  }
  cv.notify_all();
}

int SyncedBlockStream::readBytes(std::uint8_t* buffer, std::uint32_t length) {
  std::unique_lock<std::mutex> lock(mutex);
  // One byte is enough to go on, so the result may be shorter than asked.
  waitForMoreThan(lock, 0);
  return BlockStream::readBytes(buffer, length);
}

DataBlock* SyncedBlockStream::readBlock(std::uint32_t length) {
  std::unique_lock<std::mutex> lock(mutex);
  waitForMoreThan(lock, 0);
  return BlockStream::readBlock(length);
}

int SyncedBlockStream::copyOut(std::uint8_t* buffer, std::uint32_t length, std::uint32_t offset) {
  std::unique_lock<std::mutex> lock(mutex);
  // Waits until at least one byte past the offset is there.
  waitForMoreThan(lock, offset);
  return BlockStream::copyOut(buffer, length, offset);
}

int SyncedBlockStream::copyOut(std::uint8_t* buffer, std::uint32_t length) {
  std::unique_lock<std::mutex> lock(mutex);
  waitForMoreThan(lock, 0);
  return BlockStream::copyOut(buffer, length, 0);
}

DataBlock* SyncedBlockStream::detachFrontBlock() {
  std::unique_lock<std::mutex> lock(mutex);
  waitForMoreThan(lock, 0);
  return BlockStream::detachFrontBlock();
}

const DataBlock* SyncedBlockStream::firstBlock() {
  std::unique_lock<std::mutex> lock(mutex);
  waitForMoreThan(lock, 0);
  return BlockStream::firstBlock();
}

std::uint64_t SyncedBlockStream::byteCount() {
  std::lock_guard<std::mutex> lock(mutex);
  return total;
}

std::uint8_t SyncedBlockStream::byteAtPosition(std::uint64_t position) {
  std::unique_lock<std::mutex> lock(mutex);
  waitForMoreThan(lock, position);
  return BlockStream::byteAtPosition(position);
}

DataBlock* SyncedBlockStream::readAll() {
  std::unique_lock<std::mutex> lock(mutex);
  waitForMoreThan(lock, 0);
  // Nothing to give at the end of the stream is null, not an empty block.
  if (total == 0) return nullptr;
  return BlockStream::readAll();
}

void SyncedBlockStream::discardAll() {
  std::lock_guard<std::mutex> lock(mutex);
  BlockStream::discardAll();
}

// Does not wait: only bytes already held are dropped, even when count is larger.
void SyncedBlockStream::discardBytes(std::uint64_t count) {
  std::lock_guard<std::mutex> lock(mutex);
  BlockStream::discardBytes(count);
}

BlockStream* SyncedBlockStream::splitFront(std::uint64_t count) {
  std::unique_lock<std::mutex> lock(mutex);
  waitForMoreThan(lock, 0);
  return BlockStream::splitFront(count);
}

void SyncedBlockStream::discardFrontBlock() {
  std::lock_guard<std::mutex> lock(mutex);
  BlockStream::discardFrontBlock();
}

}  // namespace helpers
}  // namespace dash
