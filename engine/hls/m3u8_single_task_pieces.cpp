// The piece loop: takes the queued pieces one after another, fetches each
// into the piece folder, records it in the resume list and joins it into
// the output a few pieces later (packet copy, or plain byte append when the
// playlist has an initialisation section), and decides at its end whether
// the task is done.

#include "hls/m3u8_single_task.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <vector>

#include "download/fast_download_task.h"
#include "download/file_handle.h"
#include "download/piece_limits.h"
#include "download/target_file.h"
#include "helper/disk_sync.h"
#include "helper/engine_log.h"
#include "hls/resume_list.h"
#include "media/disk_refusal.h"
#include "media/engine_codes.h"
#include "media/file_ops.h"
#include "media/fragment_shape.h"
#include "media/merge_videos.h"

namespace {
using common::helper::xscoped_lock;
}  // namespace

int M3u8SingleTask::fetchPiece(const std::shared_ptr<mediakit::TsSegment>& entry,
                               const std::string& path, int tries) {
  int result = -1;
  for (int i = 0; i < tries; ++i) {
    if (i > 0) sleepUnlessWoken(100);
    if (interrupted()) break;
    auto fetcher = std::make_shared<FastDownloadTask>(-1, entry->url, path, extra);
    // A server that accepts and never answers, or trickles, ends a try.
    fetcher->setStallCheck(download::pieceStallSeconds(), download::kPieceStallBytes);
    {
      std::lock_guard<std::mutex> lock(fetcherMutex);
      pieceFetcher = fetcher;
    }
    result = fetcher->runOnce();
    {
      std::lock_guard<std::mutex> lock(fetcherMutex);
      pieceFetcher.reset();
    }
    // A piece that came empty is no piece: it would leave a hole in the
    // output. It is a failed try like any other.
    if (isAnswer(result) && media::fileSize(path) > 0) return 0;
    if (isAnswer(result)) {
      common::helper::engineLog("M3u8SingleTask ", index, ": a piece came empty");
      result = kPiecesNotMerged;
    }
    // Whatever a failed try left is not the piece.
    media::removeFile(path);
  }
  return result == 0 ? -1 : result;
}

bool M3u8SingleTask::appendBytes(const std::string& from) {
  appendFailure = 0;
  // A piece that is no media would break the output for good: like a
  // piece the merge cannot open, it is refused before a byte of it goes in.
  if (!media::hasAppendableShape(from)) return false;
  // The run's first piece makes the output anew, as the engine's own file.
  if (!appendedOutputMade && !workingFolder.createFile(workPath)) {
    appendFailure = media::outputRefusalCode(errno);
    return false;
  }
  appendedOutputMade = true;
  download::FileHandle in(download::openPlainFile(from, O_RDONLY));
  if (in.get() < 0) return false;
  const int fd = download::openPlainFile(workPath, O_WRONLY | O_APPEND);
  if (fd < 0) {
    appendFailure = media::outputRefusalCode(errno);
    return false;
  }
  std::vector<char> buffer(1 << 16);
  bool ok = true;
  for (;;) {
    const ssize_t n = ::read(in.get(), buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = ok && n == 0;
      break;
    }
    ok = common::helper::writeAll(fd, buffer.data(), static_cast<size_t>(n));
    if (!ok) break;
  }
  // Once a byte may have gone in, a failure is the output's: a piece cut
  // short there cannot be appended again behind itself.
  if (!ok) appendFailure = media::outputRefusalCode(errno);
  if (!common::helper::closeChecked(fd) && appendFailure == 0) {
    appendFailure = media::outputRefusalCode(errno);
  }
  return appendFailure == 0;
}

int M3u8SingleTask::outputFailure(bool withMap) {
  xscoped_lock lock(fileMutex);
  if (withMap) return appendFailure;
  if (!mergeJob) return kEngineFault;
  return mergeJob->outputError() != 0 ? mergeJob->failureCode() : 0;
}

M3u8SingleTask::JoinOutcome M3u8SingleTask::joinFetched(
    const std::shared_ptr<mediakit::TsSegment>& entry, const std::string& path, bool withMap) {
  // The fetch that brought the piece was its first try.
  int tries = 1;
  for (;;) {
    if (joinPiece(path, withMap)) return JoinOutcome::Joined;
    if (const int failure = outputFailure(withMap)) {
      // The output could not be written (a full or failing disk, or a name
      // that is not the engine's file): the pieces stay for a later start,
      // which joins them again.
      common::helper::engineLog("M3u8SingleTask ", index, ": the output could not be written");
      if (!ended.exchange(true)) reportBegin(failure);
      return JoinOutcome::Failed;
    }
    // A piece the merge cannot take (an error page sent as the piece, a
    // cut-off body, media in codecs the output's tracks cannot hold) would
    // leave a hole in the output, like an empty piece. A live piece cannot
    // be had again: it is left out.
    if (liveMode.load()) return JoinOutcome::LeftOut;
    if (!entry || tries >= kVodTries) {
      common::helper::engineLog("M3u8SingleTask ", index,
                                ": a piece cannot be joined at any try");
      // Not kept: a later start fetches it again rather than resume it.
      media::removeFile(path);
      if (!ended.exchange(true)) reportBegin(kPiecesNotMerged);
      return JoinOutcome::Failed;
    }
    common::helper::engineLog("M3u8SingleTask ", index,
                              ": a piece cannot be joined; fetched again");
    ++tries;
    sleepUnlessWoken(100);
    if (interrupted()) return JoinOutcome::Interrupted;
    // A failed transfer of it counts as one more try that brought nothing
    // to join.
    fetchPiece(entry, path, 1);
    if (interrupted()) return JoinOutcome::Interrupted;
  }
}

bool M3u8SingleTask::joinPiece(const std::string& path, bool withMap) {
  xscoped_lock lock(fileMutex);
  const bool joined = withMap ? appendBytes(path) : mergeJob && mergeJob->appendFile(path);
  if (!joined) return false;
  // The output grows by about the piece's size; the disk takes it from
  // here while the next pieces come.
  outputFlusher.follow(withMap ? workPath : mergeJob->currentOutput());
  outputFlusher.written(media::fileSize(path));
  return true;
}

bool M3u8SingleTask::finishOutput(bool withMap) {
  xscoped_lock lock(fileMutex);
  if (!mergeJob) return false;
  // A trailer or a close that failed (a full disk) leaves no whole output.
  bool ok = mergeJob->finish(withMap);
  // The merge job may have renamed what it wrote; the appended bytes of a
  // playlist with an initialisation section are at the working name.
  const std::string made =
      mergeJob->currentOutput().empty() ? mergeJob->outputPath() : mergeJob->currentOutput();
  // So may a sync of it while it was joined: the disk may have dropped
  // those bytes. Most of the output is on the disk already; the rest goes
  // before it takes its name.
  const bool flushed = outputFlusher.stop();
  if (ok && flushed) {
    finishedPath = made;
    return true;
  }
  common::helper::engineLog("M3u8SingleTask ", index, ": the output could not be completed at ",
                            made);
  media::removeFile(made);
  return false;
}

void M3u8SingleTask::finishAndReport(bool withMap) {
  if (!finishOutput(withMap)) {
    ended.store(true);
    // A trailer, close or sync that failed is the disk's refusal; a final
    // name the output cannot take (a folder there) is not.
    const int refused = withMap ? 0 : outputFailure(false);
    reportBegin(refused != 0 ? refused : CURLE_WRITE_ERROR);
    return;
  }
  complete.store(true);
  reportDone();
}

void M3u8SingleTask::dropUnlistedResumedPieces() {
  xscoped_lock lock(stateMutex);
  // The parse has crossed off every resumed piece the playlist lists.
  int64_t unlisted = 0;
  std::vector<std::string> listed;
  for (const auto& name : resumedPieces) {
    if (resumedUncounted.count(name) != 0) {
      unlisted += media::fileSize(segmentFolder + name);
    } else {
      listed.push_back(name);
    }
  }
  resumedPieces.swap(listed);
  doneBytes -= unlisted;
}

void M3u8SingleTask::updateSizeEstimate() {
  const int64_t done = doneBytes.load();
  int64_t estimate = done;
  if (!liveMode.load() || stopRequested.load()) {
    xscoped_lock lock(stateMutex);
    // Without any duration yet (an initialisation section first) the bytes
    // done are the best guess.
    if (doneDuration > 0 && lastTotalDuration > 0) {
      estimate = static_cast<int64_t>(static_cast<double>(done) / doneDuration *
                                      static_cast<double>(lastTotalDuration));
    }
  }
  sizeEstimate.store(std::max(estimate, done));
}

void M3u8SingleTask::downloadSegments() {
  {
    xscoped_lock lock(fileMutex);
    if (mergeJob && mergeJob->openFailureCount() > 10) return;
  }
  bool withMap;
  {
    xscoped_lock lock(stateMutex);
    withMap = lastHasMap;
  }
  const int tries = liveMode.load() ? 1 : kVodTries;
  speedBytes.store(0);
  // Pieces taken from the queue, and the count at the last one joined.
  int taken = 0;
  int takenAtJoin = 0;
  bool joinedAny = false;
  if (!liveMode.load()) dropUnlistedResumedPieces();
  // What the resume list holds goes first, in its order.
  if (!withMap) {
    xscoped_lock lock(fileMutex);
    for (const auto& name : resumedPieces) {
      if (mergeJob) mergeJob->prepareAhead(segmentFolder + name);
    }
  }
  for (const auto& name : resumedPieces) {
    std::shared_ptr<mediakit::TsSegment> entry;
    {
      xscoped_lock lock(stateMutex);
      const auto found = resumedEntries.find(name);
      if (found != resumedEntries.end()) entry = found->second;
    }
    const JoinOutcome outcome = joinFetched(entry, segmentFolder + name, withMap);
    if (outcome == JoinOutcome::Joined) joinedAny = true;
    if (outcome == JoinOutcome::Failed || outcome == JoinOutcome::Interrupted) break;
  }
  resumedPieces.clear();
  updateSizeEstimate();

  // A fetched piece is joined only after the next few were fetched: while
  // they download, the merge job's workers open, probe and read it, so the
  // join itself only writes packets.
  struct Fetched {
    std::shared_ptr<mediakit::TsSegment> entry;
    std::string path;
    int number = 0;  // its place among the pieces taken
  };
  // A live playlist brings its pieces one by one, slower than they are
  // joined: each is joined once the next one is in.
  const size_t joinLag = liveMode.load() ? 1 : 4;
  std::deque<Fetched> pending;
  // Joins the oldest pending piece; false when the download must end (or
  // was paused or cancelled while the piece was fetched again).
  auto joinPending = [&]() {
    const Fetched piece = std::move(pending.front());
    pending.pop_front();
    switch (joinFetched(piece.entry, piece.path, withMap)) {
      case JoinOutcome::Joined:
        joinedAny = true;
        takenAtJoin = piece.number;
        return true;
      case JoinOutcome::LeftOut:
        return true;
      case JoinOutcome::Failed:
      case JoinOutcome::Interrupted:
        break;
    }
    return false;
  };

  while (!ended.load() && !stopped.load()) {
    std::shared_ptr<mediakit::TsSegment> entry;
    if (!segmentQueue.take(entry)) break;
    if (ended.load()) break;
    if (!liveMode.load() && !working.load()) break;  // paused or stopped
    ++taken;
    const std::string name = PieceNameSet::nameFor(entry->url);
    const std::string path = segmentFolder + name;
    const int result = fetchPiece(entry, path, tries);
    if (interrupted()) {
      // Cut off by a pause or a cancel: neither recorded nor joined.
      media::removeFile(path);
      break;
    }
    if (result != 0) {
      // A live piece that cannot be fetched is left out.
      if (liveMode.load()) continue;
      reportBegin(result);
      ended.store(true);
      break;
    }
    {
      xscoped_lock lock(fileMutex);
      resume_list::appendPiece(resumeListPath, name);
    }
    if (!withMap) {
      xscoped_lock lock(fileMutex);
      if (mergeJob) mergeJob->prepareAhead(path);
    }
    const int64_t size = media::fileSize(path);
    // Progress counts the pieces on disk as they come, not the joins that
    // trail them: a short playlist is joined only at its end.
    speedBytes += size;
    doneBytes += size;
    {
      xscoped_lock lock(stateMutex);
      doneDuration += entry->duration;
    }
    updateSizeEstimate();
    if (working.load()) notifyProgress();
    pending.push_back(Fetched{entry, path, taken});
    if (pending.size() > joinLag && !joinPending()) {
      // The download failed, or was paused or cancelled while a piece was
      // fetched again: nothing more is joined.
      pending.clear();
      break;
    }
  }
  // The last pieces fetched; a cancelled download's pieces go anyway.
  bool joining = !stopped.load();
  while (joining && !pending.empty()) joining = joinPending();
  speedBytes.store(0);

  const bool pausedNow = stopped.load() || (!working.load() && !liveMode.load());
  bool merged = joinedAny;
  if (!withMap) {
    xscoped_lock lock(fileMutex);
    merged = mergeJob && mergeJob->referenceBitRate() > 0;
  }
  if (!merged) {
    // Nothing to show for the run. A pause or cancel is no failure, and a
    // failure already reported is not reported again.
    if (!pausedNow && !ended.load()) {
      reportBegin(taken != takenAtJoin ? kPiecesNotMerged : kNoPieceMerged);
    }
    return;
  }
  if (!ended.load()) {
    if (pausedNow) return;
  } else if (!liveMode.load()) {
    return;
  }
  finishAndReport(withMap);
}
