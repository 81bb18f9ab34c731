#pragma once
// Byte queues made of the blocks a download receives: the chunk download
// appends each received piece as a block of its own, and its readers take
// bytes from the front. SyncedBlockStream makes the taking operations wait
// until the bytes they need have arrived or the producer has marked the end.
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>

namespace dash {
namespace helpers {

struct DataBlock {
  std::uint8_t* data = nullptr;  // allocated with new[] for the block
  std::uint32_t len = 0;
  std::uint32_t millisec = 0;
  std::uint32_t offset = 0;
};

// A block holding a copy of `length` bytes of `data`.
DataBlock* makeBlock(const std::uint8_t* data, std::uint32_t length);
void freeBlock(DataBlock* block);

class BlockStream {
 public:
  BlockStream() = default;
  BlockStream(const BlockStream&) = delete;
  BlockStream& operator=(const BlockStream&) = delete;
  virtual ~BlockStream();

  // Both take ownership of the block.
  virtual void appendBlock(DataBlock* block);
  virtual void prependBlock(DataBlock* block);
  // Lengths above INT_MAX are cut to INT_MAX: the count must fit the result.
  virtual int readBytes(std::uint8_t* buffer, std::uint32_t length);
  virtual DataBlock* readBlock(std::uint32_t length);
  virtual int copyOut(std::uint8_t* buffer, std::uint32_t length, std::uint32_t offset);
  virtual int copyOut(std::uint8_t* buffer, std::uint32_t length);
  virtual DataBlock* detachFrontBlock();
  virtual const DataBlock* firstBlock();
  virtual std::uint64_t byteCount();
  // 255 when the position is not below the byte count.
  virtual std::uint8_t byteAtPosition(std::uint64_t position);
  virtual DataBlock* readAll();
  virtual void discardAll();
  virtual void discardBytes(std::uint64_t count);
  virtual BlockStream* splitFront(std::uint64_t count);
  virtual void discardFrontBlock();

 protected:
  // The caller guarantees length <= byteCount().
  virtual void moveOut(std::uint8_t* buffer, std::uint64_t length);
  // The caller guarantees offset + length <= byteCount().
  virtual void copyRange(std::uint8_t* buffer, std::uint64_t length, std::uint64_t offset);

  std::uint64_t total = 0;
  std::deque<DataBlock*> blocks;
};

// Every operation takes the stream's lock; the taking and looking ones first
// wait for data (or the end of stream).
class SyncedBlockStream : public BlockStream {
 public:
  void appendBlock(DataBlock* block) override;
  void prependBlock(DataBlock* block) override;
  int readBytes(std::uint8_t* buffer, std::uint32_t length) override;
  DataBlock* readBlock(std::uint32_t length) override;
  int copyOut(std::uint8_t* buffer, std::uint32_t length, std::uint32_t offset) override;
  int copyOut(std::uint8_t* buffer, std::uint32_t length) override;
  DataBlock* detachFrontBlock() override;
  const DataBlock* firstBlock() override;
  std::uint64_t byteCount() override;
  std::uint8_t byteAtPosition(std::uint64_t position) override;
  DataBlock* readAll() override;
  void discardAll() override;
  void discardBytes(std::uint64_t count) override;
  BlockStream* splitFront(std::uint64_t count) override;
  void discardFrontBlock() override;
  void setEndOfStream(bool end);

 private:
  // Waits while no more than `needed` bytes are held and the end is not
  // marked.
  void waitForMoreThan(std::unique_lock<std::mutex>& lock, std::uint64_t needed);

  bool endOfStream = false;
  std::mutex mutex;
  std::condition_variable cv;
};

}  // namespace helpers
}  // namespace dash
