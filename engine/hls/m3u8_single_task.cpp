// The life of a playlist task: construction, its runs (start, pause, stop,
// the master's cancel), its reports to the owner, the resume list read at
// each start, and the removal of what it made. The playlist reads, the
// piece loop and the direct download have files of their own.

#include "hls/m3u8_single_task.h"

#include <filesystem>
#include <system_error>

extern "C" {
#include <libavformat/avformat.h>
}

#include "download/fast_download_task.h"
#include "download/perform_task.h"
#include "download/target_file.h"
#include "download/threads_download.h"
#include "helper/engine_log.h"
#include "helper/path_parts.h"
#include "hls/resume_list.h"
#include "media/engine_codes.h"
#include "media/file_ops.h"
#include "media/merge_videos.h"
#include "media/path_parts.h"

namespace {
using common::helper::fileNameOf;
using common::helper::xscoped_lock;
namespace fs = std::filesystem;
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
    outputFlusher.stop();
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
  segmentQueue.close();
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
    // Each run joins with a job of its own: what the join of an ended run
    // counted (pieces in a row it could not open, the bit rate it
    // followed) and the output it wrote decide nothing of this one.
    auto job = std::make_shared<MergeVideos>(-1, workPath, mergeFlags);
    job->setWorkFolder(segmentFolder);
    const download::WorkingFolder folder = workingFolder;
    job->setOutputMaker([folder](const std::string& path) { return folder.createFile(path); });
    {
      std::lock_guard<std::mutex> pointer(jobMutex);
      mergeJob = job;
    }
    // A cancel that read the job before it was replaced has set stopped.
    if (stopped.load()) job->setCancel();
    // The output is rebuilt from the pieces at every start: the first piece
    // joined makes its file anew.
    finishedPath.clear();
    appendedOutputMade = false;
  }
  if (!loadResumeList()) {
    // Nothing can be recorded or resumed: the run ends at once, before a
    // piece is fetched that no later start could take up.
    common::helper::engineLog("M3u8SingleTask ", index, ": the resume list is no plain file");
    ended.store(true);
    reportBegin(kNoPieceMerged);
    return;
  }

  const FetchResult fetched = fetchPlaylist(true);
  if (fetched == FetchResult::Playlist) {
    if (liveMode.load()) {
      refreshThread = std::thread(
          [this] { guarded("playlist refresh", [this] { refreshPlaylist(); }); });
    } else {
      segmentQueue.close();
    }
    downloadSegments();
  } else if (fetched == FetchResult::FileItself) {
    startDirectDownload();
  } else if (fetched == FetchResult::Failed && liveMode.load() && !resumedPieces.empty() &&
             !stopped.load()) {
    // A live recording whose playlist is gone: what was recorded is the file.
    for (const auto& name : resumedPieces) joinPiece(segmentFolder + name, false);
    resumedPieces.clear();
    bool recorded = false;
    {
      xscoped_lock lock(fileMutex);
      recorded = mergeJob->hasMergedData();
    }
    if (recorded) finishAndReport(false);
  }
}

bool M3u8SingleTask::loadResumeList() {
  resumeListPath = resume_list::pathFor(segmentFolder, savePath);
  doneBytes.store(0);
  sizeEstimate.store(0);
  {
    // Names queued by an earlier run that never got fetched must be queued
    // again.
    xscoped_lock lock(stateMutex);
    knownNames.clear();
    resumedPieces.clear();
    resumedUncounted.clear();
    resumedEntries.clear();
    lastMediaSequence = -1;
    doneDuration = 0;
  }
  segmentQueue.reset();

  const resume_list::Contents list = resume_list::read(resumeListPath);
  if (list.unusable) return false;
  if (list.live) liveMode.store(true);
  int64_t bytes = 0;
  xscoped_lock lock(stateMutex);
  for (const auto& line : list.pieces) {
    if (knownNames.contains(line)) continue;
    const std::string path = segmentFolder + line;
    std::error_code ec;
    if (!fs::is_regular_file(path, ec)) continue;  // gone: fetched again
    bytes += media::fileSize(path);
    knownNames.insert(line);
    resumedPieces.push_back(line);
    resumedUncounted.insert(line);
  }
  doneBytes.store(bytes);
  sizeEstimate.store(bytes);
  return true;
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
  segmentQueue.close();
  std::shared_ptr<MergeVideos> job;
  {
    std::lock_guard<std::mutex> pointer(jobMutex);
    job = mergeJob;
  }
  if (job) job->setCancel();
}

void M3u8SingleTask::retireDirectDownload() {
  const auto child = currentDirect();
  if (!child) return;
  child->pause();
  child->retire();
  if (!child->waitConnectionsEnded(kOldConnectionsBound)) {
    common::helper::engineLog("M3u8SingleTask ", index, ": connections did not end in time");
  }
}

std::vector<std::string> M3u8SingleTask::resumableFiles() const {
  if (!direct.load()) return {};
  const std::string file = directPath();
  return {fileNameOf(file), fileNameOf(download::besideTarget(file, ".new1")),
          fileNameOf(download::besideTarget(file, ".new1.validator"))};
}

std::string M3u8SingleTask::directPath() const {
  return segmentFolder + stem + download::WorkingFolder::kDirectEnding;
}

std::string M3u8SingleTask::finishedOutput() {
  if (direct.load()) return directPath();
  xscoped_lock lock(fileMutex);
  return finishedPath;
}

void M3u8SingleTask::setWorkingFolder(const download::WorkingFolder& folder,
                                      const std::string& fileStem) {
  workingFolder = folder;
  segmentFolder = folder.path();
  stem = fileStem;
  const std::string name = fileNameOf(savePath);
  const size_t dot = media::extensionDot(name);
  // The join picks its container by the output's name, which takes the
  // save path's extension. One that names no container would fail only at
  // the first join, after every piece was fetched: such an output is joined
  // in the pieces' own container.
  std::string extension = dot == std::string::npos ? std::string() : name.substr(dot);
  const std::string named = stem + extension;
  if (!download::WorkingFolder::isWorkingName(named) ||
      av_guess_format(nullptr, named.c_str(), nullptr) == nullptr) {
    extension = ".ts";
  }
  workPath = segmentFolder + stem + extension;
  // A save path without a '.' names no container: the video stays in the
  // pieces' own instead of being named after its container.
  mergeFlags = dot == std::string::npos ? flags | kMergeKeepVideoPath : flags;
}
