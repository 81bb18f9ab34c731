#pragma once
// A downloadable byte range of a manifest's media: its description (IChunk),
// and the download that fetches it on a thread of its own and hands the bytes
// to readers through a blocking block stream (AbstractChunk).
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "dash/helpers/block_stream.h"
#include "dash/metrics/http_transaction.h"
#include "dash/mpd/interfaces.h"

typedef void CURL;

namespace dash {
namespace metrics {
class ITCPConnection {
 public:
  virtual ~ITCPConnection() = default;
};
}  // namespace metrics

namespace network {

// What a chunk is fetched for.
enum TransactionType : std::int32_t {
  kInitializationSegment = 2,
  kIndexSegment = 3,
  kMediaSegment = 4,
  kBitstreamSwitchingSegment = 5,
  kUnsetTransaction = 6,
};

enum ChunkDownloadState : std::int32_t {
  kIdle = 0,
  kRunning = 1,
  kCancelRequested = 2,
  kCancelled = 3,
  kCompleted = 4,  // ended without a cancel request, whether it succeeded or not
};

class IChunk {
 public:
  virtual ~IChunk() = default;
  virtual std::string getAbsoluteUrl() const = 0;
  virtual std::string getHost() const = 0;
  virtual std::uint32_t getPort() const = 0;
  virtual std::string getPath() const = 0;
  virtual std::string getRange() const = 0;
  virtual std::uint32_t getRangeStart() const = 0;
  virtual std::uint32_t getRangeEnd() const = 0;
  virtual bool hasRange() const = 0;
  virtual std::int32_t getType() const = 0;
};

// Supplied by the user of a chunk that reads itself from a connection of
// the user's making.
class IChunkConnection {
 public:
  virtual ~IChunkConnection() = default;
  // Bytes written into buffer; 0 at the end of the data, negative on failure.
  virtual int read(std::uint8_t* buffer, std::uint32_t size, IChunk* chunk) = 0;
};

// Called on the download thread, never under a lock of the chunk.
class IChunkDownloadListener {
 public:
  virtual ~IChunkDownloadListener() = default;
  virtual void onBytesReceived(std::uint64_t total) = 0;
  virtual void onStateChanged(ChunkDownloadState state) = 0;
};

class IDownloadableChunk : public IChunk, public metrics::IDASHMetrics {
 public:
  virtual bool beginDownload(IChunkConnection* connection) = 0;
  virtual bool beginDownload() = 0;
  virtual void cancelDownload() = 0;
  // Blocking: wait until bytes arrive or the download has ended.
  virtual int read(std::uint8_t* buffer, std::uint32_t length) = 0;
  virtual int peek(std::uint8_t* buffer, std::uint32_t length, std::uint32_t offset) = 0;
  virtual int peek(std::uint8_t* buffer, std::uint32_t length) = 0;
  virtual void addListener(IChunkDownloadListener* listener) = 0;
  virtual void removeListener(IChunkDownloadListener* listener) = 0;
};

// The state of one chunk download and the listeners of its changes.
class DownloadStateManager {
 public:
  virtual ~DownloadStateManager() = default;

  ChunkDownloadState state() const;
  // Stores the state, wakes the waiters, then tells the listeners.
  void setState(ChunkDownloadState next);
  // idle -> running; false in any other state.
  bool startRunning();
  // Back to idle after a download thread could not be started.
  void resetToIdle();
  // running -> cancelRequested (listeners are not told), then waits while a
  // cancel is pending.
  void requestCancel();
  // The download thread's end: cancelled after a cancel request, else
  // completed; the listeners are told.
  void endDownload();
  bool cancelRequested() const;

  void addListener(IChunkDownloadListener* listener);
  void removeListener(IChunkDownloadListener* listener);

 private:
  void notify(ChunkDownloadState state);

  mutable std::mutex stateMutex;
  std::condition_variable stateChanged;
  ChunkDownloadState current = kIdle;
  std::mutex listenersMutex;
  std::vector<IChunkDownloadListener*> listeners;
};

class AbstractChunk : public virtual IDownloadableChunk {
 public:
  AbstractChunk() = default;
  AbstractChunk(const AbstractChunk&) = delete;
  AbstractChunk& operator=(const AbstractChunk&) = delete;
  // Cancels a running download and waits for its thread before anything is
  // freed. Never call it from a listener of this chunk.
  ~AbstractChunk() override;

  bool beginDownload(IChunkConnection* connection) override;
  bool beginDownload() override;
  void cancelDownload() override;
  int read(std::uint8_t* buffer, std::uint32_t length) override;
  int peek(std::uint8_t* buffer, std::uint32_t length, std::uint32_t offset) override;
  int peek(std::uint8_t* buffer, std::uint32_t length) override;
  void addListener(IChunkDownloadListener* listener) override;
  void removeListener(IChunkDownloadListener* listener) override;

  // Filled by the download thread; read them once the download has ended.
  const std::vector<metrics::ITCPConnection*>& getTcpConnections() const override;
  const std::vector<metrics::IHTTPTransaction*>& getHttpTransactions() const override;

  ChunkDownloadState downloadState() const { return stateManager.state(); }
  std::uint64_t bytesReceived() const { return received.load(); }

 protected:
  // Cancels and waits for the download thread: a derived class calls it
  // first in its destructor, so that the thread never sees it half gone.
  void stopDownload();

 private:
  static std::size_t receive(char* data, std::size_t size, std::size_t count, void* chunk);
  static int trace(CURL* handle, int type, char* data, std::size_t size, void* chunk);
  static int progress(void* chunk, std::int64_t, std::int64_t, std::int64_t, std::int64_t);
  void runTransfer(CURL* handle);
  void runReadLoop(IChunkConnection* connection);
  void addBytes(const std::uint8_t* data, std::uint32_t length);
  void endDownload();

  std::mutex listenersMutex;
  std::vector<IChunkDownloadListener*> listeners;
  std::string transferUrl;
  std::string transferRange;
  std::int32_t transferType = kUnsetTransaction;
  std::thread downloadThread;
  std::mutex threadMutex;
  IChunkConnection* connection = nullptr;
  helpers::SyncedBlockStream blockStream;
  std::atomic<std::uint64_t> received{0};
  DownloadStateManager stateManager;
  std::vector<metrics::ITCPConnection*> tcpConnections;
  std::vector<metrics::IHTTPTransaction*> httpTransactions;
};

}  // namespace network
}  // namespace dash
