// The segmented download's connections: which connection holds which
// segment, starting the next one, stopping them, their speed, and tail
// sharing (a freed connection takes the back half of the largest range still
// running, cut at the end of the window that range has already asked for).
#include <algorithm>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include "download/curl_client_download.h"
#include "download/download_manage.h"
#include "download/proxy_store.h"
#include "download/threads_download.h"
#include "helper/engine_log.h"

namespace {
using common::helper::xscoped_lock;
}  // namespace

bool ThreadsDownload::isCurrent(const std::shared_ptr<CurlClientDownload>& client, int segment) {
  xscoped_lock lock(connMutex);
  const auto it = connections.find(segment);
  return it != connections.end() && it->second == client;
}

bool ThreadsDownload::otherConnectionBusy(const std::shared_ptr<CurlClientDownload>& client) {
  xscoped_lock lock(connMutex);
  for (const auto& entry : connections) {
    if (entry.second != client && entry.second->isBusy()) return true;
  }
  return false;
}

bool ThreadsDownload::connectionsEnded() { return !otherConnectionBusy(nullptr); }

bool ThreadsDownload::waitConnectionsEnded(std::chrono::milliseconds bound) {
  const auto end = std::chrono::steady_clock::now() + bound;
  while (!connectionsEnded()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

void ThreadsDownload::stopConnections() {
  xscoped_lock lock(connMutex);
  for (auto& entry : connections) entry.second->setStopFlag(true);
  if (probeClient) probeClient->setStopFlag(true);
}

void ThreadsDownload::setConnectionsRecvSpeed(int64_t bytesPerSecond) {
  recvCap.store(bytesPerSecond);
  xscoped_lock lock(connMutex);
  for (auto& entry : connections) entry.second->setMaxRecvSpeed(bytesPerSecond);
}

void ThreadsDownload::checkAndStartThread(int from, int delayMs, int skip, bool share) {
  const std::string enter = std::to_string(wallClockMs());
  if (!active.load() || connectionsAvailable() < 1) return;
  common::helper::engineLog("checkAndStartThread enter: ", enter);
  const ProxySettings proxy = ProxyStore::get();
  // Segments in queue order, then the pieces of shared ones.
  std::vector<std::shared_ptr<ThreadDownloadRecord>> waiting;
  {
    xscoped_lock lock(fileMutex);
    waiting.reserve(records.size() + pieces.size());
    const size_t first = std::min(records.size(), static_cast<size_t>(std::max(from, 0)));
    waiting.insert(waiting.end(), records.begin() + static_cast<std::ptrdiff_t>(first),
                   records.end());
    waiting.insert(waiting.end(), pieces.begin(), pieces.end());
  }
  bool started = false;
  bool quotaUsed = false;
  for (const auto& rec : waiting) {
    if (!active.load() || segmentPlan.pendingEmpty()) break;
    const int idx = rec->idx.load();
    const int seg = segmentOf(*rec);
    if (idx == skip || !segmentPlan.pending(seg) || segmentPlan.failed(seg)) continue;
    if (!rec->whole.load() && rec->rangeDone()) continue;
    bool refused = false;
    if (startConnection(rec, delayMs, proxy, refused)) {
      started = true;
      break;
    }
    if (!refused) {
      quotaUsed = true;
      break;
    }
  }
  if (share && !started && !quotaUsed && active.load()) {
    if (auto piece = shareLargestRange()) {
      bool refused = false;
      // A refused start leaves the piece waiting: the next unit that frees
      // finds it.
      startConnection(piece, kNoDelay, proxy, refused);
    }
  }
  common::helper::engineLog("checkAndStartThread leave: ", enter);
}

bool ThreadsDownload::startConnection(const std::shared_ptr<ThreadDownloadRecord>& rec,
                                      int delayMs, const ProxySettings& proxy, bool& refused) {
  refused = false;
  const int idx = rec->idx.load();
  auto me = self();
  std::shared_ptr<CurlClientDownload> connection;
  {
    xscoped_lock lock(connMutex);
    const auto it = connections.find(idx);
    if (it != connections.end() && it->second->isBusy()) {
      refused = true;
      return false;
    }
    // The unit is taken now, while the start is queued: a queued start
    // never finds the quota used up by the time it runs.
    if (!takeConnection()) return false;
    connection = std::make_shared<CurlClientDownload>(callbackId, idx, me, me);
    connection->setRecord(rec);
    if (!extra.empty()) connection->setHeadersJson(extra);
    connection->setUrl(url, verifyPeer.load());
    // Parts of another version of the file must not join these: a server
    // whose file changed answers with all of it (200) instead.
    if (!rec->whole.load() && !validator.empty()) connection->setHeader("If-Range", validator);
    connection->setOwner(me);
    if (!proxy.proxy.empty()) connection->setProxy(proxy.proxy, proxy.proxyUserPwd);
    if (stallSeconds > 0) connection->setTimeLimits(0, stallSeconds, stallMinBytes);
    connection->setQuotaReserved(true);
    connection->setQueued(true);
    connections[idx] = connection;
  }
  if (DownloadManage::instance()->startDowload(connection, delayMs)) {
    common::helper::engineLog("ThreadsDownload start, threadidx: ", idx, ", isOld: 0, id: ",
                              connection->getId());
    return true;
  }
  refused = true;
  connection->setQuotaReserved(false);
  connection->setQueued(false);
  returnConnection();
  xscoped_lock lock(connMutex);
  const auto it = connections.find(idx);
  if (it != connections.end() && it->second == connection) connections.erase(it);
  return false;
}

int ThreadsDownload::segmentOf(const ThreadDownloadRecord& rec) {
  const int32_t of = rec.partOf.load();
  return of >= 0 ? of : rec.idx.load();
}

std::shared_ptr<ThreadDownloadRecord> ThreadsDownload::segmentRecordLocked(int segment) {
  for (const auto& rec : records) {
    if (rec->idx.load() == segment) return rec;
  }
  return nullptr;
}

std::shared_ptr<ThreadDownloadRecord> ThreadsDownload::shareLargestRange() {
  // With the block gate held no block is under way: the position read here
  // is where the running connection goes on, and the cut holds from its
  // next block.
  xscoped_lock lock(fileMutex);
  std::unique_lock<std::shared_mutex> gate(blockGate);
  if (!rangedPlan.load() || rangesRefused.load()) return nullptr;
  xscoped_lock connLock(connMutex);
  // The half a range would give away: from its middle, or from the end of
  // the window its connection has asked for when that lies further on
  // (what the server sends for a request is kept, never fetched twice).
  auto halfOf = [](const ThreadDownloadRecord& rec) {
    const int64_t next = rec.start.load() + rec.writed.load();
    const int64_t left = rec.lastByte() - next + 1;
    const int64_t from = std::max(next + left / 2 - 1, rec.askedEnd.load());
    return std::make_pair(left, rec.lastByte() - from);
  };
  std::shared_ptr<ThreadDownloadRecord> best;
  int64_t bestPiece = 0;
  auto consider = [&](const std::shared_ptr<ThreadDownloadRecord>& rec) {
    if (rec->whole.load()) return;
    const int seg = segmentOf(*rec);
    if (!segmentPlan.pending(seg) || segmentPlan.failed(seg)) return;
    const auto it = connections.find(rec->idx.load());
    if (it == connections.end() || !it->second->isBusy()) return;
    const auto [left, piece] = halfOf(*rec);
    if (left >= 2 * kMinShareBytes && piece >= kMinShareBytes && piece > bestPiece) {
      best = rec;
      bestPiece = piece;
    }
  };
  for (const auto& rec : records) consider(rec);
  for (const auto& rec : pieces) consider(rec);
  if (!best) return nullptr;

  const int64_t next = best->start.load() + best->writed.load();
  const int64_t last = best->lastByte();
  const int64_t cut = best->cutAfter(next + (last - next + 1) / 2 - 1);
  if (cut < 0) return nullptr;
  auto piece = std::make_shared<ThreadDownloadRecord>();
  piece->idx.store(nextPieceKey++);
  piece->partOf.store(segmentOf(*best));
  piece->start.store(cut + 1);
  piece->stop.store(last);
  pieces.push_back(piece);
  // From now on a kill keeps what the piece writes; the segment's record
  // claims no byte past its own connection's anyway.
  recordFile.write(*piece);
  const auto key = static_cast<size_t>(piece->idx.load());
  if (attempts.size() <= key) attempts.resize(key + 1, 0);
  common::helper::engineLog("ThreadsDownload shares threadidx: ", best->idx.load(), ", piece ",
                            piece->idx.load(), ": ", cut + 1, "-", last);
  return piece;
}

bool ThreadsDownload::rangeEndedLocked(const ThreadDownloadRecord& rec) {
  const int seg = segmentOf(rec);
  const auto front = segmentRecordLocked(seg);
  if (!front || !front->rangeDone()) return false;
  for (const auto& piece : pieces) {
    if (piece->partOf.load() == seg && !piece->rangeDone()) return false;
  }
  if (front->cut.load() >= 0) {
    // No block is under way: a piece's last record write cannot land in
    // its slot after the slot is cleared.
    std::unique_lock<std::shared_mutex> gate(blockGate);
    // Every piece is on disk: the segment's record may now claim them all,
    // and only then do the pieces' own records go.
    const auto merged = std::stable_partition(
        pieces.begin(), pieces.end(), [seg](const auto& p) { return p->partOf.load() != seg; });
    front->cut.store(-1);
    front->writed.store(front->ownLength());
    recordFile.write(*front);
    for (auto it = merged; it != pieces.end(); ++it) recordFile.clearPiece((*it)->idx.load());
    pieces.erase(merged, pieces.end());
    if (pieces.empty()) recordFile.dropPieces(segmentPlan.count());
  }
  return true;
}

// --- data ------------------------------------------------------------------
