#include "download/threads_download.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include "helper/engine_log.h"
#include "download/proxy_store.h"
#include "download/curl_client_download.h"
#include "download/download_manage.h"
#include "download/target_file.h"
#include "media/engine_codes.h"
#include "media/file_ops.h"

namespace {
using common::helper::xscoped_lock;

bool isSuccessCode(int code) { return code == 0 || code == 200 || code == 206; }

}  // namespace

ThreadsDownload::ThreadsDownload(const std::string& link, const std::string& path,
                                 const std::string& extraText, int initialMask, int childIndex)
    : DownloadTaskBase(-1),
      index(childIndex),
      segmentPlan(initialMask),
      url(link),
      savePath(path),
      extra(extraText),
      recordFile(path) {
  DownloadTaskBase::setHighSpeed(initialMask != 1);
}

ThreadsDownload::~ThreadsDownload() { closeFiles(); }

std::shared_ptr<ThreadsDownload> ThreadsDownload::self() {
  return std::static_pointer_cast<ThreadsDownload>(shared_from_this());
}

template <class Report>
void ThreadsDownload::toOwner(Report report) {
  // Held while the owner handles the report, so that retire() can wait for
  // a report in flight.
  xscoped_lock lock(reportMutex);
  if (retired.load()) return;
  if (auto owner = parent.lock()) report(*owner);
}

void ThreadsDownload::retire() {
  xscoped_lock lock(reportMutex);
  retired.store(true);
}

void ThreadsDownload::setParentTask(const std::shared_ptr<DownloadTaskBase>& owner) {
  // A weak link: the owner holds its children.
  xscoped_lock lock(reportMutex);
  parent = owner;
}

void ThreadsDownload::setBackupUrls(const std::vector<std::string>& urls) {
  xscoped_lock lock(connMutex);
  backupUrls = urls;
}

std::string ThreadsDownload::recordFilePath() const { return recordFile.path(); }

std::string ThreadsDownload::validatorFilePath() const { return recordFile.validatorPath(); }

std::string ThreadsDownload::getUrl() {
  xscoped_lock lock(connMutex);
  return url;
}

uint64_t ThreadsDownload::pendingMaskWord(int word) { return segmentPlan.pendingWord(word); }

bool ThreadsDownload::isAllSegmentsDone() { return segmentPlan.pendingEmpty(); }

bool ThreadsDownload::hasFailedSegments() {
  if (gaveUp.load()) return true;
  if (!segmentPlan.anyFailed()) return false;
  if (segmentPlan.count() == 1) return true;
  int failures = 0;
  {
    xscoped_lock lock(failureMutex);
    failures = failureCount;
  }
  return failures >= connectionsMax();
}

// --- probe and plan --------------------------------------------------------

int64_t ThreadsDownload::prepare(int& code) {
  if (active.load()) {
    code = 200;
    return -1;
  }
  // Each run makes its own child, so a pause that came before the probe
  // (while the task was still preparing it) stands and nothing is asked.
  if (probeCancelled.load()) {
    code = CURLE_ABORTED_BY_CALLBACK;
    return -1;
  }
  speedBytes.store(0);
  acceptRanges.store(false);
  // The files are opened before the first request: a target that cannot be
  // written fails at once, not after a whole probe and download.
  if (savePath.empty()) {
    code = kNoSavePath;
    active.store(false);
    return -1;
  }
  if (!openTargets()) {
    code = kTargetFileNotOpened;
    active.store(false);
    return -1;
  }
  code = kNoPieceMerged;

  struct Candidate {
    std::string link;
    std::string extra;
  };
  std::vector<Candidate> candidates;
  {
    xscoped_lock lock(connMutex);
    candidates.push_back({url, extra});
    for (const auto& backup : backupUrls) {
      Candidate c{backup, std::string()};
      splitUrlType(c.link, c.extra);
      candidates.push_back(c);
    }
  }

  int64_t size = 0;
  bool ranges = false;
  const Candidate* tried = nullptr;
  for (auto& c : candidates) {
    if (code == 200 || probeCancelled.load()) break;
    for (int probe = 0; probe < kProbesPerLink && code != 200; ++probe) {
      if (probeCancelled.load()) break;
      auto client = std::make_shared<CurlClientDownload>(-1, 0, self(), self());
      if (stallSeconds > 0) {
        client->setProbeTimeoutMs(std::min(kProbeBoundMs, stallSeconds * 1000L));
      }
      client->setHeadersJson(c.extra);
      {
        xscoped_lock lock(connMutex);
        probeClient = client;
      }
      // A pause between the check above and the store is seen here.
      if (probeCancelled.load()) client->setStopFlag(true);
      const auto proxy = ProxyStore::get();
      bool usedProxy = false;
      std::string link = c.link;
      size = client->getFileSize(link, proxy.proxy, proxy.proxyUserPwd, code, usedProxy, c.extra);
      // A server that refuses HEAD may still answer a one-byte range.
      if (code >= 400 && code != 404 && !probeCancelled.load()) {
        link = c.link;
        size = client->getFileSizeByRange(link, proxy.proxy, proxy.proxyUserPwd, code, c.extra);
      }
      if (size > 0) ranges = client->getAcceptRanges();
      {
        xscoped_lock lock(connMutex);
        probedValidator = client->getValidator();
      }
      verifyPeer.store(client->getVerifyPeer());
      c.link = link;
      tried = &c;
    }
  }
  {
    xscoped_lock lock(connMutex);
    probeClient.reset();
    if (tried) {
      url = tried->link;
      extra = tried->extra;
    }
  }
  if (code != 200) {
    // 404 is a failure like any other: the file is not there, and the
    // owner reports the status (no download of an error page).
    if (probeCancelled.load()) code = CURLE_ABORTED_BY_CALLBACK;
    active.store(false);
    dropCreatedFiles();
    return -1;
  }
  totalSize.store(size);

  if (size < SINGLE_MODE_LIMIT || !ranges) {
    segmentPlan.planWhole();
    acceptRanges.store(false);
  } else {
    acceptRanges.store(true);
  }
  // Only a server that serves ranges and a known size of at least the
  // single-mode limit get ranged segments; anything else is one whole-file
  // request from byte 0 (a small file gains nothing from more connections).
  planSegments(size, ranges && size >= SINGLE_MODE_LIMIT);
  openFiles(size);
  buildRecords(size);
  if (segmentPlan.pendingEmpty()) closeFiles();
  return size;
}

void ThreadsDownload::planSegments(int64_t size, bool ranged) {
  if (segmentPlan.onlyFirstPending()) DownloadTaskBase::setHighSpeed(false);
  rangedPlan.store(ranged);
  segmentPlan.plan(SegmentPlan::countFor(size, ranged));
}

bool ThreadsDownload::openTargets() {
  xscoped_lock lock(fileMutex);
  dataFile.reset(download::openTargetFile(savePath, createdData));
  if (dataFile && recordFile.open()) return true;
  common::helper::engineLog("ThreadsDownload: cannot open ", savePath, " or its record file");
  dropCreatedFiles();
  return false;
}

void ThreadsDownload::dropCreatedFiles() {
  xscoped_lock lock(fileMutex);
  dataFile.reset();
  recordFile.dropIfCreated();
  // Only what this download made: an earlier download's data stays for a
  // later try.
  if (createdData) media::removeFile(savePath);
  createdData = false;
}

void ThreadsDownload::openFiles(int64_t size) {
  speedBytes.store(0);
  xscoped_lock lock(fileMutex);
  records.clear();
  pieces.clear();
  if (!rangedPlan.load()) {
    // A whole-file download overwrites from byte 0 and is cut to length
    // when complete; until then nothing on disk is thrown away, and a
    // record file of an earlier ranged download is left as it is.
    recordFile.dropIfCreated();
    return;
  }
  std::string probed;
  {
    xscoped_lock connLock(connMutex);
    probed = probedValidator;
  }
  std::vector<std::shared_ptr<ThreadDownloadRecord>> loaded;
  bool trusted = dataFile && recordFile.loadTrusted(size, segmentPlan.count(), dataFile.size(), loaded);
  // The version the records were written for; none known: resume as is.
  const std::string stored = trusted ? recordFile.readValidator() : std::string();
  if (!stored.empty() && stored != probed) {
    // The file changed since: a server that ignores If-Range would serve
    // the new version's bytes beside the old ones.
    common::helper::engineLog("ThreadsDownload: ", savePath, " changed on the server; starts over");
    trusted = false;
  }
  if (!trusted) {
    loaded.clear();
    emptyDataFileLocked();
    recordFile.empty();
    recordFile.writeCount(segmentPlan.count());
  }
  std::string known = stored;
  if (trusted) {
    common::helper::engineLog("ThreadsDownload resumes from ", recordFilePath());
  } else {
    known = probed;
    recordFile.writeValidator(known);
  }
  {
    xscoped_lock connLock(connMutex);
    validator = known;
  }
  records = std::move(loaded);
}

void ThreadsDownload::buildRecords(int64_t size) {
  xscoped_lock lock(fileMutex);
  const int n = segmentPlan.count();
  doneBytes.store(0);
  if (!rangedPlan.load()) {
    auto rec = std::make_shared<ThreadDownloadRecord>();
    rec->idx.store(0);
    rec->start.store(0);
    rec->stop.store(size > 0 ? size - 1 : -1);
    rec->whole.store(true);
    records.assign(1, rec);
  } else {
    for (int i = 0; i < n; ++i) {
      std::shared_ptr<ThreadDownloadRecord> rec;
      if (i < static_cast<int>(records.size())) {
        rec = records[static_cast<size_t>(i)];
      } else {
        rec = std::make_shared<ThreadDownloadRecord>();
        rec->idx.store(i);
        records.push_back(rec);
      }
      rec->start.store(SegmentPlan::startOf(i, n, size));
      rec->stop.store(SegmentPlan::stopOf(i, n, size));
      rec->sharesStop.store(i < n - 1);
      if (size > 0 && rec->isFinished()) {
        doneBytes.fetch_add(rec->ownLength());
        segmentPlan.setPending(rec->idx.load(), false);
      } else {
        doneBytes.fetch_add(rec->writed.load());
      }
      recordFile.write(*rec);
    }
  }
  restoreTaskQueues();
  xscoped_lock connLock(connMutex);
  attempts.assign(static_cast<size_t>(n), 0);
}

void ThreadsDownload::restoreTaskQueues() {
  if (records.size() < 4) return;
  auto dump = [this] {
    for (const auto& r : records) {
      common::helper::engineLog("record idx: ", r->idx.load(), ", start: ", r->start.load(),
                              ", stop:", r->stop.load(), ", writed:", r->writed.load());
    }
  };
  common::helper::engineLog("restoreTaskQueues");
  dump();
  records = SegmentPlan::queueOrder(records);
  common::helper::engineLog("new restoreTaskQueues");
  dump();
}

// --- files -----------------------------------------------------------------

void ThreadsDownload::emptyDataFileLocked() {
  if (dataFile && !dataFile.truncate(0)) {
    common::helper::engineLog("ThreadsDownload: cannot empty ", savePath);
  }
}

void ThreadsDownload::reopenFilesLocked() {
  std::unique_lock<std::shared_mutex> gate(blockGate);
  bool created = false;
  if (!dataFile) dataFile.reset(download::openTargetFile(savePath, created));
  if (rangedPlan.load()) recordFile.open();
}

void ThreadsDownload::closeFiles() {
  xscoped_lock lock(fileMutex);
  std::unique_lock<std::shared_mutex> gate(blockGate);
  // The data first, then the records that describe it.
  dataFile.sync();
  dataFile.reset();
  recordFile.close();
}

bool ThreadsDownload::dataFileInPlace() {
  xscoped_lock lock(fileMutex);
  if (dataFile) return download::isAtPath(dataFile.get(), savePath);
  struct stat named {};
  return ::lstat(savePath.c_str(), &named) == 0 && S_ISREG(named.st_mode);
}

void ThreadsDownload::removeRecordFile() {
  closeFiles();
  recordFile.remove();
}

// --- connections -----------------------------------------------------------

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
  const std::string enter = std::to_string(nowMs());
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
    // Every piece is on disk: the segment's record may now claim them all.
    pieces.erase(std::remove_if(pieces.begin(), pieces.end(),
                                [seg](const auto& p) { return p->partOf.load() == seg; }),
                 pieces.end());
    front->cut.store(-1);
    front->writed.store(front->ownLength());
    recordFile.write(*front);
  }
  return true;
}

// --- data ------------------------------------------------------------------

ThreadsDownload::Answer ThreadsDownload::judgeAnswer(CurlClientDownload& client,
                                                     const ThreadDownloadRecord& rec) {
  const long status = client.responseCode();
  if (status < 200 || status >= 300) return Answer::ErrorBody;
  if (rec.whole.load()) return status == 200 ? Answer::Data : Answer::ErrorBody;
  // A ranged request is served only by a 206 for exactly the bytes asked.
  if (status != 206 || client.contentRangeStart() != rec.start.load() + rec.writed.load()) {
    return Answer::RangeIgnored;
  }
  std::string expected;
  {
    xscoped_lock lock(connMutex);
    expected = validator;
  }
  return client.answerIsOtherVersion(expected) ? Answer::OtherVersion : Answer::Data;
}

size_t ThreadsDownload::writeData(const std::shared_ptr<CurlClientDownload>& client,
                                  const char* data, size_t size, size_t nmemb, int64_t /*offset*/,
                                  int callCount) {
  if (!client) return 0;
  const auto rec = client->getRecord();
  if (!rec) return 0;
  const int idx = rec->idx.load();
  if (callCount <= 1) {
    xscoped_lock lock(fileMutex);
    // A connection stopped by a fallback, or replaced, writes nothing more.
    if (!isCurrent(client, idx)) return 0;
    switch (judgeAnswer(*client, *rec)) {
      case Answer::ErrorBody:
        break;
      case Answer::RangeIgnored:
      case Answer::OtherVersion:
        // Nothing of it joins the records' bytes: the whole file of the
        // version served now, from byte 0.
        fallbackPending.store(true);
        return 0;
      case Answer::Data:
        if (rec->whole.load()) {
          // Every attempt of a whole-file request starts at byte 0 again.
          doneBytes.fetch_sub(rec->writed.exchange(0));
        }
        segmentPlan.setFailed(idx, false);
        break;
    }
  }
  // The body of an error answer never reaches the file.
  const long status = client->responseCode();
  if (status < 200 || status >= 300) return nmemb;
  {
    // Blocks of different connections are judged, counted and recorded side
    // by side: each has its own range and its own record. Whatever moves a
    // range or a file handle waits for the blocks under way (exclusive).
    std::shared_lock<std::shared_mutex> gate(blockGate);
    if (!isCurrent(client, idx)) return 0;
    if (!dataFile) return 0;

    const int64_t at = rec->start.load() + rec->writed.load();
    size_t bytes = size * nmemb;
    bool rangeFull = false;
    if (!rec->whole.load()) {
      // Bytes past the range belong to the next segment, or to the piece
      // that took over the rest of a shared one.
      const int64_t room = rec->lastByte() - at + 1;
      rangeFull = room < static_cast<int64_t>(bytes) && rec->cut.load() >= 0;
      bytes = room <= 0 ? 0 : static_cast<size_t>(std::min<int64_t>(room, bytes));
    }
    bool written = true;
    if (bytes > 0) {
      xscoped_lock one(dataWriteMutex);
      written = dataFile.writeAt(data, bytes, at);
    }
    if (!written) {
      common::helper::engineLog("ThreadsDownload write failed, threadidx: ", idx, ", errno: ", errno);
      return 0;
    }
    // The closing sync must not wait for the whole file: every unit that a
    // block completes is handed to the disk while the download goes on.
    const int64_t end = at + static_cast<int64_t>(bytes);
    if (end / kWritebackUnit != at / kWritebackUnit) {
      const int64_t unit = end / kWritebackUnit * kWritebackUnit - kWritebackUnit;
      dataFile.startWriteback(unit, kWritebackUnit);
    }
    speedBytes.fetch_add(static_cast<int64_t>(bytes));
    doneBytes.fetch_add(static_cast<int64_t>(bytes));
    rec->writed.fetch_add(static_cast<int64_t>(bytes));
    // The record describes only data that is already written.
    recordFile.write(*rec);
    // A range cut short by a share ends here: the rest is another
    // connection's, and this one's end frees its unit.
    if (rangeFull) return 0;
  }
  const bool firstBlock = callCount <= 1 && active.load();
  if (failureCounted.exchange(false)) {
    xscoped_lock lock(failureMutex);
    failureCount = 0;
  }
  if (callCount <= 1) {
    // A connection started between two progress reports keeps the cap
    // from its first block, not from the next report.
    const int64_t cap = recvCap.load();
    if (cap > 0) client->setMaxRecvSpeed(cap);
  }
  if (firstBlock) {
    {
      xscoped_lock lock(connMutex);
      // A whole-file attempt starts at byte 0 again: data alone is no
      // progress (see onDownloadDone).
      if (idx >= 0 && static_cast<size_t>(idx) < attempts.size() && !rec->whole.load()) {
        attempts[static_cast<size_t>(idx)] = 0;
      }
    }
    common::helper::engineLog("ThreadsDownload running, threadidx: ", idx);
    // Each connection that delivers brings in one more at once: a pace here
    // only leaves the link idle while the quota waits unused.
    checkAndStartThread(0, kNoDelay, idx);
  }
  return nmemb;
}

bool ThreadsDownload::segmentComplete(const ThreadDownloadRecord& rec, int code) {
  if (!isSuccessCode(code)) return false;
  if (rec.whole.load()) {
    if (code != 200) return false;
    // A size the server did not announce: the transfer's own end decides.
    if (rec.stop.load() < 0) return true;
    // A one-byte file starts and stops at byte 0, which the record test
    // below never counts as finished: the download would repeat for ever.
    return rec.start.load() + rec.writed.load() > rec.stop.load();
  }
  return rec.isFinished();
}

void ThreadsDownload::fallBackToWholeFile() {
  xscoped_lock lock(fileMutex);
  std::unique_lock<std::shared_mutex> gate(blockGate);
  // A range answered with the whole body (the server serves no ranges, or
  // the file changed since the validator the request carried), or with a
  // part of another version (a server that ignores If-Range).
  common::helper::engineLog("ThreadsDownload: a range was answered whole or from another version;"
                            " whole file from byte 0");
  rangesRefused.store(true);
  rangedPlan.store(false);
  acceptRanges.store(false);
  {
    xscoped_lock connLock(connMutex);
    for (auto& entry : connections) entry.second->setStopFlag(true);
    connections.clear();
    attempts.assign(1, 0);
    wholeReached = 0;
    validator.clear();
  }
  segmentPlan.planWhole();
  // Position 0 of the queue is always segment 0.
  const auto& first = records.front();
  const int64_t size = totalSize.load();
  first->start.store(0);
  first->stop.store(size > 0 ? size - 1 : -1);
  first->writed.store(0);
  first->whole.store(true);
  first->sharesStop.store(false);
  first->cut.store(-1);
  pieces.clear();
  doneBytes.store(0);
  speedBytes.store(0);
  emptyDataFileLocked();
  if (recordFile.isOpen()) {
    recordFile.empty();
    recordFile.writeCount(1);
    recordFile.write(*first);
  }
  recordFile.writeValidator(std::string());
}

void ThreadsDownload::giveUp(int code) {
  active.store(false);
  gaveUp.store(true);
  stopConnections();
  if (connectionsEnded()) closeFiles();
  toOwner([this, code](DownloadTaskBase& owner) { owner.onThreadError(index, code); });
}

void ThreadsDownload::onFault(const char* where, const char* what) {
  common::helper::engineLog("ThreadsDownload ", index, ": ", where, " failed: ", what);
  giveUp(kEngineFault);
}

void ThreadsDownload::onDownloadDone(const std::shared_ptr<CurlClientBaseImplement>& base,
                                     int code, const std::string& /*message*/) {
  auto client = std::dynamic_pointer_cast<CurlClientDownload>(base);
  if (!client) return;
  const auto rec = client->getRecord();
  if (!rec) return;
  // A piece reports under its own key and counts for its segment.
  const int key = rec->idx.load();
  const int seg = segmentOf(*rec);

  if (!isCurrent(client, key)) {
    // Stopped by a fallback or replaced: its end only gives its unit back.
    if (active.load()) checkAndStartThread(0, kFirstDelayMs, -1);
    return;
  }
  if (fallbackPending.exchange(false) && rangedPlan.load()) {
    fallBackToWholeFile();
    if (active.load()) {
      checkAndStartThread(0, kFirstDelayMs, -1);
    } else {
      closeFiles();
    }
    return;
  }

  // A range whose bytes are all on disk is in, whatever ended the transfer
  // (a shared range ends its own transfer at the cut).
  if (rec->whole.load() ? segmentComplete(*rec, code) : rec->rangeDone()) {
    bool segmentIn = true;
    if (!rec->whole.load()) {
      xscoped_lock lock(fileMutex);
      segmentIn = rangeEndedLocked(*rec);
    }
    if (rec->partOf.load() >= 0) {
      xscoped_lock lock(connMutex);
      const auto it = connections.find(key);
      if (it != connections.end() && it->second == client) connections.erase(it);
    }
    if (!segmentIn) {
      // The rest of the segment still comes over other connections; this
      // unit takes other work at once.
      checkAndStartThread(0, kNoDelay, key, true);
      if (active.load() && segmentPlan.onlyFailedLeft() && !otherConnectionBusy(client)) {
        giveUp(lastFailureCode.load());
      } else if (!active.load() && !otherConnectionBusy(client)) {
        closeFiles();
      }
      return;
    }
    const bool allDone = segmentPlan.finish(seg);
    if (allDone) {
      if (!dataFileInPlace()) {
        // Written to a file that no longer has a name (its folder was
        // removed) or no longer has this one: nothing is at the save path.
        common::helper::engineLog("ThreadsDownload: ", savePath, " is not where it was written");
        giveUp(CURLE_WRITE_ERROR);
        return;
      }
      if (rec->whole.load()) {
        xscoped_lock lock(fileMutex);
        // Whatever an earlier, longer file left behind goes.
        if (dataFile && !dataFile.truncate(rec->start.load() + rec->writed.load())) {
          common::helper::engineLog("ThreadsDownload: cannot cut ", savePath);
        }
      }
      closeFiles();
      common::helper::engineLog("ThreadsDownload alldone, threadidx: ", seg);
      toOwner([this](DownloadTaskBase& owner) { owner.onThreadFinished(index, -1); });
      return;
    }
    common::helper::engineLog("ThreadsDownload id: ", index, " done, threadidx: ", seg);
    // A connection that ended well hands its unit straight to the next
    // pending segment, or shares a running one; the gap is only for
    // connections that failed.
    checkAndStartThread(0, kNoDelay, key, true);
    toOwner([this, seg](DownloadTaskBase& owner) { owner.onThreadFinished(index, seg); });
    if (active.load() && segmentPlan.onlyFailedLeft() && !otherConnectionBusy(client)) {
      giveUp(lastFailureCode.load());
    } else if (!active.load() && !otherConnectionBusy(client)) {
      closeFiles();
    }
    return;
  }

  if (code == 302) {
    const std::string next = client->getUrl();
    xscoped_lock lock(connMutex);
    if (!next.empty()) url = next;
  }
  if (!active.load()) {
    closeFiles();
    return;
  }
  int tries = 0;
  {
    xscoped_lock lock(connMutex);
    if (rec->whole.load()) {
      // Only an attempt that got further than every earlier one made
      // progress; a server that always breaks off at the same point (or
      // claims more than it sends) would otherwise be asked for ever.
      const int64_t reached = rec->writed.load();
      if (reached > wholeReached && static_cast<size_t>(seg) < attempts.size()) {
        wholeReached = reached;
        attempts[static_cast<size_t>(seg)] = 0;
      }
    }
    if (static_cast<size_t>(key) < attempts.size()) tries = ++attempts[static_cast<size_t>(key)];
    // A stalled attempt counts even when a trickle brought data: that is no
    // progress either.
    if (stallSeconds > 0 && code == CURLE_OPERATION_TIMEDOUT) {
      if (stalls.size() < attempts.size()) stalls.resize(attempts.size(), 0);
      if (static_cast<size_t>(key) < stalls.size()) {
        tries = std::max(tries, ++stalls[static_cast<size_t>(key)]);
      }
    }
    connections.erase(key);
  }
  if (tries < kAttemptsWithoutData) {
    DownloadManage::instance()->dropClientId(client->getId());
    checkAndStartThread(0, kGapDelayMs, -1);
    return;
  }
  segmentPlan.setFailed(seg, true);
  lastFailureCode.store(code);
  {
    xscoped_lock lock(failureMutex);
    ++failureCount;
    failureCounted.store(true);
  }
  gaveUp.store(false);
  if (hasFailedSegments() || (segmentPlan.onlyFailedLeft() && !otherConnectionBusy(client))) {
    giveUp(code);
    return;
  }
  checkAndStartThread(0, kGapDelayMs, -1);
}

void ThreadsDownload::onDownloadProgress(const std::shared_ptr<CurlClientBaseImplement>&, int,
                                         int64_t, int64_t, int) {
  toOwner([this](DownloadTaskBase& owner) { owner.reportProgress(index); });
}

void ThreadsDownload::onPerformResult(const std::shared_ptr<CurlClientBaseImplement>&, int,
                                      const std::string&) {}

void ThreadsDownload::onUploadProgress(const std::shared_ptr<CurlClientBaseImplement>&, int,
                                       int64_t, int64_t, int) {}

void ThreadsDownload::cleanThreadRecordInfo(int segment) {
  common::helper::engineLog("cleanThreadRecordInfo, threadidx: ", segment, ",");
  // A segment that is still pending already has its next connection here.
  if (segmentPlan.pending(segment)) return;
  xscoped_lock lock(connMutex);
  connections.erase(segment);
}

// --- control ---------------------------------------------------------------

void ThreadsDownload::start() {
  if (active.exchange(true)) return;
  gaveUp.store(false);
  segmentPlan.clearFailed();
  speedBytes.store(0);
  {
    xscoped_lock lock(connMutex);
    std::fill(attempts.begin(), attempts.end(), 0);
    for (auto& entry : connections) entry.second->setStopFlag(false);
  }
  if (!segmentPlan.pendingEmpty()) {
    {
      xscoped_lock lock(fileMutex);
      reopenFilesLocked();
    }
    // The probe has just answered: the first connection starts at once.
    checkAndStartThread(0, kNoDelay, -1);
  } else {
    closeFiles();
    toOwner([this](DownloadTaskBase& owner) { owner.onThreadFinished(index, -1); });
  }
}

void ThreadsDownload::pause() {
  active.store(false);
  speedBytes.store(0);
  probeCancelled.store(true);
  stopConnections();
  // With connections still ending, the first one to end closes the files.
  if (connectionsEnded()) closeFiles();
}

void ThreadsDownload::setStallCheck(long seconds, long minBytes) {
  xscoped_lock lock(connMutex);
  stallSeconds = seconds;
  stallMinBytes = minBytes;
}

void ThreadsDownload::setHighSpeed(bool on) {
  speedBytes.store(0);
  DownloadTaskBase::setHighSpeed(on);
  checkAndStartThread(0, kGapDelayMs, -1);
}
