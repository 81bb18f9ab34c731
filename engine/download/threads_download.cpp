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
  // The hooks hold this download only while they run: the flusher's
  // thread never keeps it alive.
  const std::weak_ptr<ThreadsDownload> weak = self();
  flusher.setHooks(
      [weak]() -> std::function<void()> {
        const auto me = weak.lock();
        if (!me) return nullptr;
        ClaimSnapshot claims;
        {
          xscoped_lock lock(me->fileMutex);
          claims = me->claimsLocked();
        }
        return [weak, claims] {
          if (const auto owner = weak.lock()) owner->recordSynced(claims);
        };
      },
      [weak] {
        if (const auto me = weak.lock()) me->failOnDisk();
      });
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
  holdDataFile(download::openTargetFile(savePath, createdData));
  if (dataFile && recordFile.open()) return true;
  common::helper::engineLog("ThreadsDownload: cannot open ", savePath, " or its record file");
  dropCreatedFiles();
  return false;
}

void ThreadsDownload::dropCreatedFiles() {
  xscoped_lock lock(fileMutex);
  holdDataFile(-1);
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
  nextPieceKey = kMaxSegments;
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
  // After a restart of the machine only what a sync covered is on the disk.
  const auto claims = recordFile.trusted();
  bool trusted = dataFile && recordFile.loadTrusted(size, segmentPlan.count(), dataFile.size(),
                                                    loaded, claims);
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
    pieces = recordFile.loadPieces(size, dataFile.size(), loaded, claims);
    // Written again under keys from the first on, so that the slots of a
    // download resumed many times never run out.
    recordFile.dropPieces(segmentPlan.count());
    for (const auto& piece : pieces) {
      piece->idx.store(nextPieceKey++);
      recordFile.write(*piece);
    }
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
    for (const auto& piece : pieces) doneBytes.fetch_add(piece->writed.load());
    // Pieces that were all in before the segment's record could claim them
    // leave nothing to fetch: the segment is complete.
    for (const auto& rec : records) {
      if (rec->cut.load() >= 0 && rangeEndedLocked(*rec)) {
        segmentPlan.setPending(rec->idx.load(), false);
      }
    }
    // The records now say what this run keeps, and only that: a restart
    // of the process may trust them from here on.
    recordFile.stampBoot();
  }
  restoreTaskQueues();
  xscoped_lock connLock(connMutex);
  attempts.assign(static_cast<size_t>(std::max(n, nextPieceKey)), 0);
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

void ThreadsDownload::holdDataFile(int fd) {
  // The flusher lets go of the old descriptor before it is closed.
  flusher.follow(-1);
  dataFile.reset(fd);
  ++fileEpoch;
  flusher.follow(fd);
}

void ThreadsDownload::emptyDataFileLocked() {
  ++fileEpoch;
  if (dataFile && !dataFile.truncate(0)) {
    common::helper::engineLog("ThreadsDownload: cannot empty ", savePath);
  }
}

ThreadsDownload::ClaimSnapshot ThreadsDownload::claimsLocked() {
  ClaimSnapshot claims;
  claims.epoch = fileEpoch;
  if (!rangedPlan.load()) return claims;
  claims.slots.reserve(records.size() + pieces.size());
  for (const auto& rec : records) claims.slots.push_back(ThreadRecordFile::slotOf(*rec));
  for (const auto& piece : pieces) claims.slots.push_back(ThreadRecordFile::slotOf(*piece));
  return claims;
}

void ThreadsDownload::recordSynced(const ClaimSnapshot& claims) {
  xscoped_lock lock(fileMutex);
  if (claims.epoch != fileEpoch || claims.slots.empty() || !rangedPlan.load()) return;
  recordFile.writeSynced(segmentPlan.count(), claims.slots);
}

void ThreadsDownload::failOnDisk() {
  diskRefused.store(true);
  {
    xscoped_lock lock(fileMutex);
    recordFile.distrustWritten();
  }
  // A download that has already given up (or this report was made) has
  // nothing more to say.
  if (gaveUp.load() || diskFailureReported.exchange(true)) return;
  common::helper::engineLog("ThreadsDownload: ", savePath, " did not reach the disk");
  giveUp(CURLE_WRITE_ERROR);
}

void ThreadsDownload::reopenFilesLocked() {
  std::unique_lock<std::shared_mutex> gate(blockGate);
  bool created = false;
  if (!dataFile) holdDataFile(download::openTargetFile(savePath, created));
  if (rangedPlan.load()) recordFile.open();
}

bool ThreadsDownload::closeFiles() {
  xscoped_lock lock(fileMutex);
  std::unique_lock<std::shared_mutex> gate(blockGate);
  if (dataFile) {
    // No block is under way and none comes after: every byte the records
    // claim is written. A sync of the flusher's still under way ends first.
    flusher.follow(-1);
    bool durable = dataFile.sync() && !flusher.failed();
    // The data first, then the records that describe it.
    if (durable) recordSynced(claimsLocked());
    durable = dataFile.close() && durable;
    ++fileEpoch;
    if (!durable) {
      diskRefused.store(true);
      common::helper::engineLog("ThreadsDownload: ", savePath, " did not reach the disk");
    }
  }
  if (diskRefused.load()) recordFile.distrustWritten();
  recordFile.close();
  return !diskRefused.load();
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
  } else if (!closeFiles()) {
    failOnDisk();
  } else {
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
