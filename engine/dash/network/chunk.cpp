/*
 * Fetches one chunk on a thread of its own, through curl or by reading from a connection, and puts
 * the bytes into a block stream that read and peek serve from. The state manager is where the
 * transfer thread and a cancelling thread meet: a cancel marks the state, the transfer notices the
 * mark while it runs, and its final state releases the waiting canceller. Once a start has
 * succeeded, the chunk cannot be started again. Listeners hear of states and byte totals with none
 * of the mutexes here held.
 */
#include "dash/network/chunk.h"

#include <curl/curl.h>

#include <algorithm>
#include <memory>
#include <system_error>

#include "dash/helpers/conversions.h"
#include "download/curl_client_base_implement.h"

namespace dash {
namespace network {

ChunkDownloadState DownloadStateManager::state() const {
  std::lock_guard<std::mutex> lock(stateMutex);
  return current;
}

bool DownloadStateManager::cancelRequested() const { return state() == kCancelRequested; }

// The lock ends before the listeners are called, so a listener may ask for the state again without
// blocking itself.
void DownloadStateManager::setState(ChunkDownloadState next) {
  {
    std::lock_guard<std::mutex> lock(stateMutex);
    current = next;
  }
  stateChanged.notify_all();
  notify(next);
}

// Test and change happen under one lock, so of two threads starting the same chunk one gets true.
// A completed or cancelled chunk is refused too, since the state must be kIdle.
bool DownloadStateManager::startRunning() {
  {
    std::lock_guard<std::mutex> lock(stateMutex);
    if (current != kIdle) return false;
    current = kRunning;
  }
  stateChanged.notify_all();
  notify(kRunning);
  return true;
}

void DownloadStateManager::resetToIdle() { setState(kIdle); }

// Blocks until the transfer has given up; when nothing runs it returns at once. It must not be
// called from a listener on the transfer thread, because that same thread has to reach endDownload
// to end the wait.
void DownloadStateManager::requestCancel() {
  std::unique_lock<std::mutex> lock(stateMutex);
  if (current == kRunning) current = kCancelRequested;
  stateChanged.wait(lock, [this] { return current != kCancelRequested; });
}

void DownloadStateManager::endDownload() {
  ChunkDownloadState next = kCompleted;
  {
    std::lock_guard<std::mutex> lock(stateMutex);
    // Decided under the lock: a cancel that came first makes this kCancelled, while one that comes
    // later finds a final state and does not wait.
    if (current == kCancelRequested) next = kCancelled;
    current = next;
  }
  stateChanged.notify_all();
  notify(next);
}

void DownloadStateManager::notify(ChunkDownloadState state) {
  std::vector<IChunkDownloadListener*> copy;
  {
    std::lock_guard<std::mutex> lock(listenersMutex);
    // Calling from a copy lets a listener add or remove listeners during its call. One removed
    // meanwhile may still get this call, so it has to stay alive until the round is over.
    copy = listeners;
  }
  for (IChunkDownloadListener* listener : copy) listener->onStateChanged(state);
}

void DownloadStateManager::addListener(IChunkDownloadListener* listener) {
  std::lock_guard<std::mutex> lock(listenersMutex);
  listeners.push_back(listener);
}

void DownloadStateManager::removeListener(IChunkDownloadListener* listener) {
  std::lock_guard<std::mutex> lock(listenersMutex);
  // Takes out the first match alone: a listener added twice is still called once per round after
  // one removal. An unknown listener is ignored.
  auto it = std::find(listeners.begin(), listeners.end(), listener);
  if (it != listeners.end()) listeners.erase(it);
}

AbstractChunk::~AbstractChunk() {
  // The thread must have ended before the lists are freed, as trace still appends to
  // httpTransactions while curl runs.
  stopDownload();
  for (metrics::IHTTPTransaction* t : httpTransactions) delete t;
  for (metrics::ITCPConnection* c : tcpConnections) delete c;
}

bool AbstractChunk::beginDownload() {
  if (!stateManager.startRunning()) return false;
  CURL* handle = curl_easy_init();
  if (!handle) {
    // Back to idle, so that a later start is possible and a cancel that arrived since startRunning
    // stops waiting.
    stateManager.resetToIdle();
    return false;
  }
  // The thread reads only these copies, never the description's getters.
  transferUrl = getAbsoluteUrl();
  transferRange = getRange();
  transferType = getType();
  curl_easy_setopt(handle, CURLOPT_URL, transferUrl.c_str());
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &AbstractChunk::receive);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, this);
  // Curl calls the debug function only in verbose mode; without this line no transaction would be
  // recorded.
  curl_easy_setopt(handle, CURLOPT_VERBOSE, 1L);
  curl_easy_setopt(handle, CURLOPT_DEBUGFUNCTION, &AbstractChunk::trace);
  curl_easy_setopt(handle, CURLOPT_DEBUGDATA, this);
  // An HTTP answer of 400 or above ends the transfer, so the body of an error page does not land
  // in the stream as media.
  curl_easy_setopt(handle, CURLOPT_FAILONERROR, 1L);
  // A cancel must end a transfer that receives nothing, too.
  curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, &AbstractChunk::progress);
  curl_easy_setopt(handle, CURLOPT_XFERINFODATA, this);
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  // A server that takes the request and then says nothing must not keep
  // the transfer's thread for ever.
  curl_easy_setopt(handle, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(handle, CURLOPT_LOW_SPEED_TIME, CurlClientBaseImplement::kDefaultStallSeconds);
  // Larger received pieces mean fewer blocks to allocate, copy and free.
  curl_easy_setopt(handle, CURLOPT_BUFFERSIZE, 512L * 1024L);
  curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  CurlClientBaseImplement::applyCertificateOptions(handle);
  if (hasRange()) curl_easy_setopt(handle, CURLOPT_RANGE, transferRange.c_str());
  try {
    // The new thread may finish before it is assigned to downloadThread. Holding the lock makes
    // stopDownload wait for the assignment, so it does not miss a thread it has to join.
    std::lock_guard<std::mutex> lock(threadMutex);
    downloadThread = std::thread([this, handle] { runTransfer(handle); });
  } catch (const std::system_error&) {
    curl_easy_cleanup(handle);
    stateManager.resetToIdle();
    return false;
  }
  return true;
}

// The source is used by the thread until the read loop ends, so it must outlive the download.
bool AbstractChunk::beginDownload(IChunkConnection* source) {
  if (!stateManager.startRunning()) return false;
  connection = source;
  try {
    std::lock_guard<std::mutex> lock(threadMutex);
    downloadThread = std::thread([this, source] { runReadLoop(source); });
  } catch (const std::system_error&) {
    connection = nullptr;
    stateManager.resetToIdle();
    return false;
  }
  return true;
}

void AbstractChunk::runTransfer(CURL* handle) {
  curl_easy_perform(handle);
  // The handle is closed before the end is announced, so no curl callback touches the chunk after
  // its final state.
  curl_easy_cleanup(handle);
  endDownload();
}

void AbstractChunk::runReadLoop(IChunkConnection* source) {
  constexpr std::uint32_t kBufferSize = 32768;
  std::unique_ptr<std::uint8_t[]> buffer(new std::uint8_t[kBufferSize]);
  for (;;) {
    const int n = source->read(buffer.get(), kBufferSize, this);
    if (n <= 0) break;
    addBytes(buffer.get(), static_cast<std::uint32_t>(n));
    // A cancel is seen once read has returned, so the canceller waits for that read, and the piece
    // just received is still appended.
    if (stateManager.cancelRequested()) break;
  }
  endDownload();
}

// The state is set before the stream is marked as ended, so a reader that meets the end finds the
// final state in place. The mark is set after a cancel as well.
void AbstractChunk::endDownload() {
  stateManager.endDownload();
  blockStream.setEndOfStream(true);
}

void AbstractChunk::addBytes(const std::uint8_t* data, std::uint32_t length) {
  blockStream.appendBlock(helpers::makeBlock(data, length));
  // fetch_add returns the old value: with 1000 bytes received and 500 new ones, the listeners are
  // told 1500. The block is appended first, so those bytes are in the stream by then.
  const std::uint64_t total = received.fetch_add(length) + length;
  std::vector<IChunkDownloadListener*> copy;
  {
    std::lock_guard<std::mutex> lock(listenersMutex);
    copy = listeners;
  }
  for (IChunkDownloadListener* listener : copy) listener->onBytesReceived(total);
}

std::size_t AbstractChunk::receive(char* data, std::size_t size, std::size_t count, void* self) {
  auto* chunk = static_cast<AbstractChunk*>(self);
  // Taking fewer bytes than offered makes curl abort the transfer.
  if (chunk->stateManager.cancelRequested()) return 0;
  const std::size_t bytes = size * count;
  chunk->addBytes(reinterpret_cast<const std::uint8_t*>(data), static_cast<std::uint32_t>(bytes));
  return bytes;
}

// Curl calls this even while no data flows; a non-zero result aborts the transfer.
int AbstractChunk::progress(void* self, std::int64_t, std::int64_t, std::int64_t, std::int64_t) {
  return static_cast<AbstractChunk*>(self)->stateManager.cancelRequested() ? 1 : 0;
}

int AbstractChunk::trace(CURL*, int type, char* data, std::size_t size, void* self) {
  auto* chunk = static_cast<AbstractChunk*>(self);
  // Each request sent opens a transaction, and the header lines received afterwards go to the
  // newest one. A header that arrives before any request is dropped.
  if (type == CURLINFO_HEADER_OUT) {
    auto* transaction = new metrics::HTTPTransaction;
    transaction->setType(chunk->transferType);
    transaction->setUrl(chunk->transferUrl);
    transaction->setRange(chunk->transferRange);
    transaction->setRequestTime(helpers::currentUtcTimeText());
    chunk->httpTransactions.push_back(transaction);
  } else if (type == CURLINFO_HEADER_IN && !chunk->httpTransactions.empty()) {
    static_cast<metrics::HTTPTransaction*>(chunk->httpTransactions.back())
        ->addHeaderLine(data, size);
  }
  return 0;
}

void AbstractChunk::cancelDownload() { stateManager.requestCancel(); }

// After cancelDownload the thread may still be telling listeners or marking the stream's end; the
// join waits for that too. A second call finds nothing to join.
void AbstractChunk::stopDownload() {
  cancelDownload();
  std::lock_guard<std::mutex> lock(threadMutex);
  if (downloadThread.joinable()) downloadThread.join();
}

int AbstractChunk::read(std::uint8_t* buffer, std::uint32_t length) {
  return blockStream.readBytes(buffer, length);
}

int AbstractChunk::peek(std::uint8_t* buffer, std::uint32_t length, std::uint32_t offset) {
  return blockStream.copyOut(buffer, length, offset);
}

int AbstractChunk::peek(std::uint8_t* buffer, std::uint32_t length) {
  return blockStream.copyOut(buffer, length);
}

// Registered twice, as byte totals come from the chunk's own list and state changes from the
// manager's. The two locks are taken one after the other, never nested.
void AbstractChunk::addListener(IChunkDownloadListener* listener) {
  {
    std::lock_guard<std::mutex> lock(listenersMutex);
    listeners.push_back(listener);
  }
  stateManager.addListener(listener);
}

void AbstractChunk::removeListener(IChunkDownloadListener* listener) {
  {
    std::lock_guard<std::mutex> lock(listenersMutex);
    auto it = std::find(listeners.begin(), listeners.end(), listener);
    if (it != listeners.end()) listeners.erase(it);
  }
  stateManager.removeListener(listener);
}

const std::vector<metrics::ITCPConnection*>& AbstractChunk::getTcpConnections() const {
  return tcpConnections;
}

// The chunk owns the entries and deletes them in its destructor, so callers must not keep the
// pointers longer than the chunk.
const std::vector<metrics::IHTTPTransaction*>& AbstractChunk::getHttpTransactions() const {
  return httpTransactions;
}

}  // namespace network
}  // namespace dash
