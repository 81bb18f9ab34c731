// The segmented download's answers: judging what a server sent for a range,
// writing the data (the record file lags the data, never leads it), ending a
// segment, falling back to one whole-file connection, and the end reports of
// the connections.
#include <curl/curl.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <shared_mutex>

#include "download/curl_client_download.h"
#include "download/download_manage.h"
#include "download/threads_download.h"
#include "helper/engine_log.h"
#include "media/engine_codes.h"

namespace {
using common::helper::xscoped_lock;

bool isSuccessCode(int code) { return code == 0 || code == 200 || code == 206; }

// The answer holds the whole file: a 200, or a 206 whose Content-Range names
// every byte (a server that answers every request that way).
bool isWholeFile(const CurlClientDownload& client) {
  const long status = client.responseCode();
  return status == 200 || (status == 206 && client.contentRangeCoversAll());
}

}  // namespace

ThreadsDownload::Answer ThreadsDownload::judgeAnswer(CurlClientDownload& client,
                                                     const ThreadDownloadRecord& rec) {
  const long status = client.responseCode();
  if (status < 200 || status >= 300) return Answer::ErrorBody;
  if (rec.whole.load()) return isWholeFile(client) ? Answer::Data : Answer::ErrorBody;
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
    // The closing sync must not wait for the whole file: it goes to the
    // disk unit by unit while the download goes on.
    flusher.written(static_cast<int64_t>(bytes));
    speedBytes.fetch_add(static_cast<int64_t>(bytes));
    doneBytes.fetch_add(static_cast<int64_t>(bytes));
    rec->writed.fetch_add(static_cast<int64_t>(bytes));
    // The record describes only data that is already written; a block
    // with nothing for this range leaves it as it is (the slot of a piece
    // that its segment has taken in stays cleared).
    if (bytes > 0) recordFile.write(*rec);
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
  if (connectionsEnded()) {
    if (rangedPlan.load()) {
      closeFiles();
    } else {
      // A whole-file download has no record to resume from: what it wrote
      // is only a cut-off file, and a later start begins at byte 0 anyway.
      dropCreatedFiles();
    }
  }
  // A transfer that ended well but left its range short is no success: the
  // owner reports this code as a failure.
  const int reported = isSuccessCode(code) ? CURLE_PARTIAL_FILE : code;
  toOwner([this, reported](DownloadTaskBase& owner) { owner.onThreadError(index, reported); });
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
  // A 206 that holds the whole file stands for a 200.
  if (code == 206 && rec->whole.load() && client->contentRangeCoversAll()) code = 200;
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
      if (!closeFiles()) {
        failOnDisk();
        return;
      }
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
    // progress either (the low-speed rule of every connection, or the
    // owner's own stall check).
    if (code == CURLE_OPERATION_TIMEDOUT) {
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
