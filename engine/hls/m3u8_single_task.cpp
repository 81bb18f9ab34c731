#include "hls/m3u8_single_task.h"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>

#include "download/fast_download_task.h"
#include "download/list_fetch_deadline.h"
#include "download/perform_task.h"
#include "download/piece_limits.h"
#include "download/threads_download.h"
#include "helper/engine_log.h"
#include "helper/string_helpers.h"
#include "media/engine_codes.h"
#include "media/merge_videos.h"

namespace {
using common::helper::xscoped_lock;
namespace fs = std::filesystem;

bool isAnswer(int code) { return code == 0 || code == 200 || code == 206; }

int64_t sizeOf(const std::string& path) {
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  return ec ? 0 : static_cast<int64_t>(size);
}

void removeQuietly(const std::string& path) {
  std::error_code ec;
  fs::remove(path, ec);
}

// The file name of a piece in the piece folder: md5 hex of its link and
// ".ts". Worked out when needed rather than kept with every queued piece.
std::string pieceName(const mediakit::TsSegment& entry) {
  return common::helper::md5Hex(entry.url, ".ts");
}

const int kVodTries = 10;
// How long a new start waits for the connections of the segmented download
// it replaces (they end at their next progress callback).
constexpr std::chrono::seconds kOldConnectionsBound{10};
// The segmented download of a link that is no playlist uses the
// high-speed connection maximum, as the pieces of a DASH download do.
constexpr int kDirectMask = 0xffff;

BodyVerdict judgePlaylistHead(const std::string& head) {
  switch (mediakit::HlsParser::judgeHead(head)) {
    case mediakit::HlsParser::Head::Playlist:
      return BodyVerdict::Wanted;
    case mediakit::HlsParser::Head::NotPlaylist:
      return BodyVerdict::Unwanted;
    case mediakit::HlsParser::Head::Undecided:
      break;
  }
  return BodyVerdict::Undecided;
}
}  // namespace

M3u8SingleTask::M3u8SingleTask(int taskIndex, const std::string& link, const std::string& path,
                               int mergeFlags, const std::string& extraText,
                               const std::shared_ptr<PlaylistTaskListener>& owner)
    : DownloadTaskBase(-1),
      index(taskIndex),
      flags(mergeFlags),
      url(link),
      savePath(path),
      extra(extraText),
      playlistRequest(std::make_shared<PerformTask>(-1)),
      parent(owner) {
  // A body that is no playlist is not read past its first bytes, and no
  // playlist is read into memory past the cap.
  playlistRequest->setBodyLimits(PerformTask::kListBodyCap, judgePlaylistHead);
}

M3u8SingleTask::~M3u8SingleTask() {
  if (refreshThread.joinable()) {
    if (refreshThread.get_id() == std::this_thread::get_id()) {
      refreshThread.detach();
    } else {
      refreshThread.join();
    }
  }
}

size_t M3u8SingleTask::writeData(const std::shared_ptr<CurlClientDownload>&, const char*, size_t,
                                 size_t, int64_t, int) {
  return 0;
}

bool M3u8SingleTask::isHeld() { return stopped.load(); }

int64_t M3u8SingleTask::getObjectId() { return createTime; }

bool M3u8SingleTask::isComplete() { return complete.load(); }
int64_t M3u8SingleTask::getDoneBytes() { return doneBytes.load(); }
int64_t M3u8SingleTask::getSpeedBytes() { return speedBytes.load(); }
int64_t M3u8SingleTask::getSizeEstimate() { return sizeEstimate.load(); }

bool M3u8SingleTask::interrupted() const {
  return stopped.load() || (!working.load() && !liveMode.load());
}

void M3u8SingleTask::sleepUnlessWoken(int ms) {
  std::unique_lock<std::mutex> lock(runMutex);
  runChanged.wait_for(lock, std::chrono::milliseconds(ms),
                      [this] { return stopped.load() || !working.load() || ended.load(); });
}

bool M3u8SingleTask::isRunning() {
  std::lock_guard<std::mutex> lock(runMutex);
  return running;
}

void M3u8SingleTask::waitIdle() {
  std::unique_lock<std::mutex> lock(runMutex);
  const auto self = std::this_thread::get_id();
  // A report made on one of this task's threads may lead here.
  if (self == runner || self == refresher) return;
  runChanged.wait(lock, [this] { return !running; });
}

bool M3u8SingleTask::ownerWantsRun() {
  const auto p = parent.lock();
  return p && p->wantsPlaylistRun();
}

void M3u8SingleTask::reportBegin(int code) {
  if (auto p = parent.lock()) p->onSingleTaskBegin(index, code);
}

void M3u8SingleTask::notifyProgress() {
  if (auto p = parent.lock()) p->onSingleTaskProgress(index, 0);
}

void M3u8SingleTask::reportDone() {
  if (!complete.load()) return;
  if (auto p = parent.lock()) p->onSingleTaskDone(index);
}

void M3u8SingleTask::queuePush(const std::shared_ptr<mediakit::TsSegment>& entry) {
  xscoped_lock lock(queueMutex);
  segmentQueue.push_back(entry);
  queueChanged.notify_one();
}

bool M3u8SingleTask::queueTake(std::shared_ptr<mediakit::TsSegment>& entry) {
  xscoped_lock lock(queueMutex);
  while (segmentQueue.empty() && !queueClosed) queueChanged.wait(queueMutex);
  if (segmentQueue.empty()) return false;
  entry = segmentQueue.front();
  segmentQueue.pop_front();
  return true;
}

void M3u8SingleTask::queueClose() {
  xscoped_lock lock(queueMutex);
  queueClosed = true;
  queueChanged.notify_all();
}

void M3u8SingleTask::queueReset() {
  xscoped_lock lock(queueMutex);
  queueClosed = false;
  segmentQueue.clear();
}

void M3u8SingleTask::start() {
  if (stopped.load()) return;
  {
    std::unique_lock<std::mutex> lock(runMutex);
    // A run that goes on unpaused is not started twice.
    if (running && working.load() && !ended.load()) return;
    // A start that follows a pause waits for the previous run to wind down.
    runChanged.wait(lock, [this] { return !running; });
    // Checked and begun under the lock that a pause or cancel takes to end
    // a run, so that one that came first is not undone here, and one that
    // comes later finds the run to end.
    if (stopped.load() || !ownerWantsRun()) return;
    running = true;
    runner = std::this_thread::get_id();
    working.store(true);
    ended.store(false);
    complete.store(false);
    stopRequested.store(false);
    playlistRequest->setStop(false);
  }
  guarded("playlist", [this] { runPlaylist(); });
  endRefresh();
  // A segmented download goes on on its connections' threads.
  if (!direct.load()) working.store(false);
  guarded("playlist output", [this] {
    xscoped_lock lock(fileMutex);
    // After a pause this closes the partial output.
    if (mergeJob) mergeJob->finish(false);
  });
  {
    std::lock_guard<std::mutex> lock(runMutex);
    running = false;
    runner = std::thread::id();
    refresher = std::thread::id();
  }
  runChanged.notify_all();
}

void M3u8SingleTask::endRefresh() {
  if (!refreshThread.joinable()) return;
  {
    std::lock_guard<std::mutex> lock(runMutex);
    ended.store(true);
  }
  runChanged.notify_all();
  refreshThread.join();
}

void M3u8SingleTask::onFault(const char* where, const char* what) {
  common::helper::engineLog("M3u8SingleTask ", index, ": ", where, " failed: ", what);
  {
    std::lock_guard<std::mutex> lock(runMutex);
    ended.store(true);
    working.store(false);
  }
  runChanged.notify_all();
  queueClose();
  reportBegin(kEngineFault);
}

void M3u8SingleTask::runPlaylist() {
  liveFailCount = 0;
  speedBytes.store(0);
  if (direct.load()) {
    startDirectDownload();
    return;
  }
  {
    xscoped_lock lock(fileMutex);
    if (!mergeJob) {
      mergeJob = std::make_shared<MergeVideos>(-1, savePath, flags);
      mergeJob->setWorkFolder(segmentFolder);
    }
    mergeJob->setPause(false);
  }
  // The output is rebuilt from the pieces at every start.
  removeQuietly(savePath);
  loadResumeList();

  const FetchResult fetched = fetchPlaylist(true);
  if (fetched == FetchResult::Playlist) {
    if (liveMode.load()) {
      refreshThread = std::thread(
          [this] { guarded("playlist refresh", [this] { refreshPlaylist(); }); });
    } else {
      queueClose();
    }
    downloadSegments();
  } else if (fetched == FetchResult::FileItself) {
    startDirectDownload();
  } else if (fetched == FetchResult::Failed && liveMode.load() && !resumedPieces.empty() &&
             !stopped.load()) {
    // A live recording whose playlist is gone: what was recorded is the file.
    for (const auto& name : resumedPieces) joinPiece(segmentFolder + name, false);
    resumedPieces.clear();
    xscoped_lock lock(fileMutex);
    if (mergeJob->hasMergedData()) {
      complete.store(true);
      mergeJob->finish(false);
    }
    reportDone();
  }
}

void M3u8SingleTask::loadResumeList() {
  resumeListPath = segmentFolder + common::helper::md5Hex(savePath, ".rec");
  doneBytes.store(0);
  sizeEstimate.store(0);
  {
    // Names queued by an earlier run that never got fetched must be queued
    // again.
    xscoped_lock lock(stateMutex);
    knownNames.clear();
    resumedPieces.clear();
    resumedUncounted.clear();
    lastMediaSequence = -1;
    doneDuration = 0;
  }
  queueReset();

  std::ifstream in(resumeListPath, std::ios::binary);
  if (!in) return;
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  int64_t bytes = 0;
  xscoped_lock lock(stateMutex);
  size_t i = 0;
  while (i < text.size()) {
    const size_t end = text.find_first_of("\r\n", i);
    const std::string line = text.substr(i, end == std::string::npos ? std::string::npos : end - i);
    i = end == std::string::npos ? text.size() : end + 1;
    if (line.empty()) continue;
    if (line == "ISLIVE") {
      liveMode.store(true);
      continue;
    }
    // Anything but our own names is not ours and never becomes a path.
    if (!PieceNameSet::isPieceName(line) || knownNames.contains(line)) continue;
    const std::string path = segmentFolder + line;
    std::error_code ec;
    if (!fs::is_regular_file(path, ec)) continue;  // gone: fetched again
    bytes += sizeOf(path);
    knownNames.insert(line);
    resumedPieces.push_back(line);
    resumedUncounted.insert(line);
  }
  doneBytes.store(bytes);
  sizeEstimate.store(bytes);
}

void M3u8SingleTask::appendResumeLine(const std::string& line) {
  xscoped_lock lock(fileMutex);
  // Binary, so that every line ends in exactly "\r\n"; closed (and so
  // flushed) after each line, so that a killed process loses none.
  std::FILE* f = std::fopen(resumeListPath.c_str(), "ab");
  if (!f) return;
  const std::string text = line + "\r\n";
  std::fwrite(text.data(), 1, text.size(), f);
  std::fclose(f);
}

bool M3u8SingleTask::requestPlaylist(const std::string& link, int tries, std::string& body,
                                     std::string& finalUrl, int& status) {
  status = 0;
  const download::ListFetchDeadline deadline;
  for (int i = 0; i < tries; ++i) {
    if (i > 0) sleepUnlessWoken(300);
    if (interrupted() || (!working.load() && i > 0) || (i > 0 && deadline.passed())) break;
    playlistRequest->setTimeLimit(deadline.remaining());
    body = playlistRequest->request(link, std::string(), extra, false);
    status = playlistRequest->status;
    finalUrl = playlistRequest->finalUrl;
    if (isAnswer(status)) return true;
    // Asking again would only read the same text up to the cap again.
    if (playlistRequest->overCap()) return false;
  }
  return false;
}

M3u8SingleTask::FetchResult M3u8SingleTask::fetchPlaylist(bool first) {
  std::string link;
  {
    xscoped_lock lock(stateMutex);
    if (first) mediaUrl = url;
    link = mediaUrl;
  }
  std::set<std::string> visited;
  for (int depth = 0;; ++depth) {
    const int tries = liveMode.load() ? 1 : kVodTries;
    std::string body, finalUrl;
    int status = 0;
    bool answered = requestPlaylist(link, tries, body, finalUrl, status);
    if (!answered && interrupted()) return FetchResult::Failed;
    if (playlistRequest->overCap()) {
      common::helper::engineLog("M3u8SingleTask ", index, ": playlist passed its size cap");
      return giveUpPlaylist(first, CURLE_WRITE_ERROR);
    }
    bool parsed = false, master = false, refused = false, tooMany = false;
    if (answered) {
      xscoped_lock lock(stateMutex);
      parsed = parse(finalUrl, body);
      master = parsed && isMaster;
      refused = parsed && unsupported;
      tooMany = parsed && tooManyEntries;
    }
    if (tooMany) {
      common::helper::engineLog("M3u8SingleTask ", index, ": playlist lists more than ",
                                download::kMaxPieces, " entries");
      return giveUpPlaylist(first, kTooManyPieces);
    }
    if (answered && !parsed && first && depth == 0) {
      // The link is the file itself; its transfer ended with its first
      // bytes, and the segmented download fetches it to disk.
      {
        xscoped_lock lock(fileMutex);
        mergeJob.reset();
      }
      direct.store(true);
      return FetchResult::FileItself;
    }
    if (answered && parsed && !refused && master && depth == 0) {
      // A master playlist: exactly one variant is fetched, and it must be a
      // media playlist.
      std::shared_ptr<mediakit::TsSegment> chosen;
      {
        xscoped_lock lock(stateMutex);
        chosen = chooseVariant(variants, preferredHeight);
      }
      visited.insert(link);
      visited.insert(finalUrl);
      if (!chosen || visited.count(chosen->url)) {
        common::helper::engineLog("M3u8SingleTask ", index, ": master playlist without a usable variant");
        reportBegin(kNoPieceMerged);
        ended.store(true);
        return FetchResult::Failed;
      }
      link = chosen->url;
      xscoped_lock lock(stateMutex);
      mediaUrl = link;
      continue;
    }
    if (answered && parsed && !master && !refused) {
      liveFailCount = 0;
      if (first) reportBegin(status);
      return FetchResult::Playlist;
    }
    // No answer, or an answer that cannot be used.
    int code = status;
    if (answered) code = refused ? kHlsUnsupported : kNoPieceMerged;
    if (first && answered) {
      if (refused) {
        common::helper::engineLog("M3u8SingleTask ", index, ": encrypted or byte-range pieces");
      }
      reportBegin(code);
      ended.store(true);
      return FetchResult::Failed;
    }
    if (liveMode.load()) {
      // A live playlist may fail to answer now and then.
      if (++liveFailCount <= 10) return FetchResult::Playlist;
      stop();
      reportBegin(code);
      return FetchResult::Failed;
    }
    reportBegin(code);
    ended.store(true);
    return FetchResult::Failed;
  }
}

M3u8SingleTask::FetchResult M3u8SingleTask::giveUpPlaylist(bool first, int code) {
  // Live or not, a playlist that large or that long is no playlist to follow.
  if (liveMode.load() && !first) {
    stop();
  } else {
    ended.store(true);
  }
  reportBegin(code);
  return FetchResult::Failed;
}

std::shared_ptr<mediakit::TsSegment> M3u8SingleTask::chooseVariant(
    const std::vector<std::shared_ptr<mediakit::TsSegment>>& list, int height) {
  std::shared_ptr<mediakit::TsSegment> exact, below, shortest, byBandwidth;
  for (const auto& v : list) {
    if (v->height <= 0) {
      if (!byBandwidth || v->bandwidth > byBandwidth->bandwidth) byBandwidth = v;
      continue;
    }
    if (v->height == height && !exact) exact = v;
    if (v->height < height && (!below || v->height > below->height)) below = v;
    if (!shortest || v->height < shortest->height) shortest = v;
  }
  if (exact) return exact;
  if (below) return below;
  if (shortest) return shortest;
  return byBandwidth;
}

void M3u8SingleTask::onParsed(int64_t sequence, const mediakit::SegmentMap& entries) {
  // Called inside parse, with stateMutex held by the caller.
  lastTotalDuration = totalDuration;
  lastHasMap = hasMap;
  unsupported = encrypted || byteRange;
  if (tooManyEntries) return;
  if (isMaster) {
    variants.clear();
    for (const auto& e : entries) {
      if (e.second->isVariant) variants.push_back(e.second);
    }
    return;
  }
  if (unsupported) return;
  lastParseLive.store(live);
  if (live && !liveMode.load()) {
    liveMode.store(true);
    appendResumeLine("ISLIVE");
  }
  lastMediaSequence = sequence;
  // An unchanged media sequence is no reason to stop: an EVENT playlist
  // keeps it and appends pieces. Known names keep pieces from coming twice.
  for (const auto& e : entries) {
    if (stopped.load()) break;
    const auto& entry = e.second;
    if (entry->isVariant) continue;
    const std::string name = pieceName(*entry);
    if (!knownNames.insert(name)) {
      if (resumedUncounted.erase(name)) doneDuration += entry->duration;
      continue;
    }
    queuePush(entry);
  }
}

std::shared_ptr<ThreadsDownload> M3u8SingleTask::currentDirect() {
  std::lock_guard<std::mutex> lock(directMutex);
  return directDownload;
}

void M3u8SingleTask::startDirectDownload() {
  std::shared_ptr<ThreadsDownload> old;
  {
    std::lock_guard<std::mutex> lock(directMutex);
    old = std::move(directDownload);
  }
  if (old) {
    // The writes of the one before end before this one opens the file, and
    // none of its reports reaches this task any more.
    old->pause();
    old->retire();
    if (!old->waitConnectionsEnded(kOldConnectionsBound)) {
      common::helper::engineLog("M3u8SingleTask ", index, ": old connections did not end in time");
    }
  }
  auto child = std::make_shared<ThreadsDownload>(url, savePath, extra, kDirectMask, 0);
  child->setParentTask(shared_from_this());
  auto halted = [this] { return stopped.load() || !working.load(); };
  {
    // Published before the probe, so that a pause or cancel can end it.
    std::lock_guard<std::mutex> lock(directMutex);
    if (halted()) return;
    directDownload = child;
  }
  int code = -1;
  const int64_t size = child->prepare(code);
  if (halted()) return;
  if (code != 200) {
    ended.store(true);
    reportBegin(code);
    return;
  }
  // An unannounced size stays unknown (0), as for a plain download.
  sizeEstimate.store(std::max<int64_t>(size, 0));
  doneBytes.store(child->getDoneBytes());
  speedBytes.store(0);
  reportBegin(200);
  if (halted()) return;
  child->start();
  // A pause that came while it started has stopped it, or stops it here.
  if (halted()) child->pause();
}

void M3u8SingleTask::reportProgress(int /*childIndex*/) {
  const auto child = currentDirect();
  if (!child) return;
  doneBytes.store(child->getDoneBytes());
  speedBytes.store(child->getSpeedBytes());
  {
    xscoped_lock lock(progressMutex);
    if (progressInterval() == 0) return;
  }
  if (working.load()) notifyProgress();
}

void M3u8SingleTask::onThreadFinished(int /*childIndex*/, int segment) {
  if (segment != -1) return;
  const auto child = currentDirect();
  if (!child) return;
  const int64_t done = child->getDoneBytes();
  doneBytes.store(done);
  if (sizeEstimate.load() < done) sizeEstimate.store(done);
  speedBytes.store(0);
  child->removeRecordFile();
  complete.store(true);
  reportDone();
}

void M3u8SingleTask::onThreadError(int /*childIndex*/, int code) {
  speedBytes.store(0);
  ended.store(true);
  reportBegin(code);
}

void M3u8SingleTask::refreshPlaylist() {
  {
    std::lock_guard<std::mutex> lock(runMutex);
    refresher = std::this_thread::get_id();
  }
  while (working.load() && !ended.load() && !stopped.load()) {
    sleepUnlessWoken(1000);
    if (!working.load() || ended.load() || stopped.load()) break;
    if (fetchPlaylist(false) == FetchResult::Failed) {
      ended.store(true);
      break;
    }
    if (!lastParseLive.load()) break;
  }
  queueClose();
}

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
    if (isAnswer(result)) return 0;
    // Whatever a failed try left is not the piece.
    removeQuietly(path);
  }
  return result == 0 ? -1 : result;
}

bool M3u8SingleTask::appendBytes(const std::string& from, const std::string& to) {
  std::ifstream in(from, std::ios::binary);
  if (!in) return false;
  std::ofstream out(to, std::ios::binary | std::ios::app);
  if (!out) return false;
  out << in.rdbuf();
  out.flush();
  return static_cast<bool>(out);
}

bool M3u8SingleTask::joinPiece(const std::string& path, bool withMap) {
  xscoped_lock lock(fileMutex);
  if (withMap) return appendBytes(path, savePath);
  return mergeJob && mergeJob->appendFile(path);
}

void M3u8SingleTask::finishOutput(bool withMap) {
  xscoped_lock lock(fileMutex);
  if (mergeJob) mergeJob->finish(withMap);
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
  // What the resume list holds goes first, in its order.
  if (!withMap) {
    xscoped_lock lock(fileMutex);
    for (const auto& name : resumedPieces) {
      if (mergeJob) mergeJob->prepareAhead(segmentFolder + name);
    }
  }
  for (const auto& name : resumedPieces) {
    if (joinPiece(segmentFolder + name, withMap)) joinedAny = true;
  }
  resumedPieces.clear();
  updateSizeEstimate();

  // A fetched piece is joined only after the next few were fetched: while
  // they download, the merge job's workers open, probe and read it, so the
  // join itself only writes packets.
  struct Fetched {
    std::string path;
    int number = 0;  // its place among the pieces taken
  };
  // A live playlist brings its pieces one by one, slower than they are
  // joined: each is joined once the next one is in.
  const size_t joinLag = liveMode.load() ? 1 : 4;
  std::deque<Fetched> pending;
  // Joins the oldest pending piece; false when the download must end.
  auto joinPending = [&]() {
    const Fetched piece = std::move(pending.front());
    pending.pop_front();
    if (!joinPiece(piece.path, withMap)) {
      if (!liveMode.load() && piece.number - takenAtJoin >= 10) {
        if (!ended.load()) reportBegin(kPiecesNotMerged);
        ended.store(true);
        return false;
      }
      return true;
    }
    joinedAny = true;
    takenAtJoin = piece.number;
    return true;
  };

  while (!ended.load() && !stopped.load()) {
    std::shared_ptr<mediakit::TsSegment> entry;
    if (!queueTake(entry)) break;
    if (ended.load()) break;
    if (!liveMode.load() && !working.load()) break;  // paused or stopped
    ++taken;
    const std::string name = pieceName(*entry);
    const std::string path = segmentFolder + name;
    const int result = fetchPiece(entry, path, tries);
    if (interrupted()) {
      // Cut off by a pause or a cancel: neither recorded nor joined.
      removeQuietly(path);
      break;
    }
    if (result != 0) {
      // A live piece that cannot be fetched is left out.
      if (liveMode.load()) continue;
      reportBegin(result);
      ended.store(true);
      break;
    }
    appendResumeLine(name);
    if (!withMap) {
      xscoped_lock lock(fileMutex);
      if (mergeJob) mergeJob->prepareAhead(path);
    }
    const int64_t size = sizeOf(path);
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
    pending.push_back(Fetched{path, taken});
    if (pending.size() > joinLag && !joinPending()) {
      // Too many in a row failed: the download ends, nothing more is joined.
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
  complete.store(true);
  finishOutput(withMap);
  reportDone();
}

void M3u8SingleTask::pause() {
  // A live recording cannot be resumed where it left off: it goes on.
  if (liveMode.load()) return;
  {
    std::lock_guard<std::mutex> lock(runMutex);
    working.store(false);
  }
  runChanged.notify_all();
  {
    std::lock_guard<std::mutex> lock(fetcherMutex);
    if (pieceFetcher) pieceFetcher->setStop(true);
  }
  playlistRequest->setStop(true);
  // Its records keep what is on disk; the next start goes on from there.
  if (auto child = currentDirect()) child->pause();
}

void M3u8SingleTask::stop() {
  {
    std::lock_guard<std::mutex> lock(runMutex);
    stopRequested.store(true);
    working.store(false);
  }
  runChanged.notify_all();
  // No done report follows the stop of a download that is no recording.
  if (auto child = currentDirect()) child->pause();
}

void M3u8SingleTask::stopAll() {
  {
    std::lock_guard<std::mutex> lock(runMutex);
    stopped.store(true);
    working.store(false);
  }
  runChanged.notify_all();
  {
    std::lock_guard<std::mutex> lock(fetcherMutex);
    if (pieceFetcher) pieceFetcher->setStop(true);
  }
  playlistRequest->setStop(true);
  if (auto child = currentDirect()) child->pause();
  queueClose();
  std::shared_ptr<MergeVideos> job;
  {
    xscoped_lock lock(fileMutex);
    job = mergeJob;
  }
  if (job) job->setCancel();
}

void M3u8SingleTask::removePieces() {
  std::vector<std::string> names;
  {
    xscoped_lock lock(stateMutex);
    names = knownNames.names();
  }
  for (const auto& n : names) removeQuietly(segmentFolder + n);
  removeQuietly(segmentFolder + common::helper::md5Hex(savePath, ".rec"));
}

void M3u8SingleTask::removeFiles() {
  removePieces();
  if (const auto child = currentDirect()) {
    // Nothing of it may write into what is deleted next.
    child->pause();
    child->retire();
    if (!child->waitConnectionsEnded(kOldConnectionsBound)) {
      common::helper::engineLog("M3u8SingleTask ", index, ": connections did not end in time");
    }
    child->removeRecordFile();
  }
  removeQuietly(savePath);
  xscoped_lock lock(fileMutex);
  if (mergeJob && !mergeJob->currentOutput().empty()) removeQuietly(mergeJob->currentOutput());
}
