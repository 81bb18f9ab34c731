#include "hls/m3u8_download_task.h"

#include <curl/curl.h>

#include <set>

#include "helper/engine_log.h"
#include "helper/string_helpers.h"
#include "hls/m3u8_single_task.h"
#include "hls/piece_name_set.h"
#include "hls/resume_list.h"
#include "media/combine_video.h"
#include "media/convert_mp3.h"
#include "media/engine_codes.h"
#include "report/fun_callback.h"

namespace {
using common::helper::xscoped_lock;

bool isStart(int code) { return code == 0 || code == 200 || code == 206; }
constexpr size_t kMaxPlaylists = 32;
}  // namespace

M3u8DownloadTask::M3u8DownloadTask(int id, const std::string& links, const std::string& paths,
                                   int downloadFlags, int qualityChoice)
    : DownloadTaskBase(id),
      urls(links),
      savePaths(paths),
      flags(downloadFlags),
      quality(qualityChoice) {}

M3u8DownloadTask::~M3u8DownloadTask() {
  std::lock_guard<std::mutex> lock(threadsMutex);
  for (auto& t : threads) {
    if (!t.joinable()) continue;
    if (t.get_id() == std::this_thread::get_id()) {
      t.detach();
    } else {
      t.join();
    }
  }
}

size_t M3u8DownloadTask::writeData(const std::shared_ptr<CurlClientDownload>&, const char*, size_t,
                                   size_t, int64_t, int) {
  return 0;
}

void M3u8DownloadTask::start() {
  std::vector<std::shared_ptr<M3u8SingleTask>> list;
  bool allDone = false;
  {
    xscoped_lock lock(masterMutex);
    // A cancel that came before this start: nothing is made for it. One
    // that comes later finds the playlist tasks made here.
    if (held.load()) return;
    ++runNumber;
    failedTasks = 0;
    failedCode = 0;
    startedTasks = 0;
    unsaidFailure = 0;
    failureReported.store(false);
    startReported.store(false);
    startTime = nowMs();
    if (tasks.empty()) {
      const auto links = common::helper::splitString(urls, ";");
      const auto paths = common::helper::splitString(savePaths, ";");
      if (links.empty() || links.size() > kMaxPlaylists || paths.empty()) {
        common::helper::engineLog("M3u8DownloadTask ", callbackId, ": no usable link list");
        FunCallback::instance()->downloadBegin(callbackId, kNoPieceMerged, -1);
        abort();
        return;
      }
      savePath = paths.front();
      // Nothing is written before the save path is known to be usable and
      // free: a refused run must not touch the working files of the run
      // that holds it.
      const int refusal = claimSavePath();
      if (refusal == 0 && !savePath.empty()) {
        segmentFolder = createSegmentFolder(savePath);
        workingFolder = download::WorkingFolder(savePath);
      }
      if (segmentFolder.empty()) {
        if (refusal == 0) {
          common::helper::engineLog("M3u8DownloadTask ", callbackId, ": no piece folder for \"",
                                    savePath, "\"");
        }
        savePathLock.release();
        if (!failureReported.exchange(true)) {
          FunCallback::instance()->downloadBegin(
              callbackId,
              refusal != 0 ? refusal : savePath.empty() ? kNoSavePath : kTargetFileNotOpened, -1);
        }
        abort();
        return;
      }
      auto self = std::static_pointer_cast<M3u8DownloadTask>(shared_from_this());
      for (size_t i = 0; i < links.size(); ++i) {
        std::string link = links[i];
        std::string extra;
        splitUrlType(link, extra);
        pendingTasks |= 1u << i;
        auto task = std::make_shared<M3u8SingleTask>(
            static_cast<int>(i), link, i == 0 ? savePath : savePath + ".mp3", i == 0 ? flags : 1,
            extra, self);
        task->setWorkingFolder(workingFolder, i == 0 ? download::WorkingFolder::kStreamStem
                                                     : download::WorkingFolder::kAudioStem);
        task->setPreferredHeight(quality);
        tasks.push_back(task);
      }
    } else if (const int refusal = claimSavePath()) {
      // A start after a stop or a failure, which let go of the save path.
      if (!failureReported.exchange(true)) {
        FunCallback::instance()->downloadBegin(callbackId, refusal, -1);
      }
      abort();
      return;
    }
    list = tasks;
    allDone = pendingTasks == 0;
  }
  if (allDone) {
    // Every playlist is in; the post-processing was paused.
    complete();
    return;
  }
  if (list.size() == 1) {
    {
      xscoped_lock lock(masterMutex);
      startedTasks |= 1u;
    }
    list.front()->start();
    return;
  }
  startPending(0);
}

int M3u8DownloadTask::claimSavePath() {
  // Without a file name there is nothing to lock beside; the piece folder
  // refuses such a path.
  if (savePath.empty() || savePath.back() == '/') return 0;
  return savePathLock.acquireForRun(savePath, "M3u8DownloadTask " + std::to_string(callbackId));
}

void M3u8DownloadTask::startPending(size_t from) {
  size_t chosen = kMaxPlaylists;
  {
    xscoped_lock lock(masterMutex);
    if (held.load() || paused.load()) return;
    for (size_t j = from; j < tasks.size(); ++j) {
      const uint32_t bit = 1u << j;
      if ((pendingTasks & bit) == 0) continue;  // done in an earlier run
      if ((startedTasks & bit) == 0) {
        startedTasks |= bit;
        chosen = j;
      }
      break;
    }
  }
  if (chosen == kMaxPlaylists) return;
  auto self = std::static_pointer_cast<M3u8DownloadTask>(shared_from_this());
  std::lock_guard<std::mutex> lock(threadsMutex);
  threads.emplace_back(
      [self, chosen] { self->guarded("playlist", [&self, chosen] { self->runTask(chosen); }); });
}

void M3u8DownloadTask::runTask(size_t i) {
  std::shared_ptr<M3u8SingleTask> task;
  {
    xscoped_lock lock(masterMutex);
    if (i < tasks.size()) task = tasks[i];
  }
  if (task) task->start();
}

bool M3u8DownloadTask::anyLive() {
  xscoped_lock lock(masterMutex);
  for (const auto& t : tasks) {
    if (t->isLiveMode()) return true;
  }
  return false;
}

bool M3u8DownloadTask::wantsPlaylistRun() { return wantsToRun(); }

void M3u8DownloadTask::onSingleTaskBegin(int index, int code) {
  const size_t i = static_cast<size_t>(index);
  if (!isStart(code)) {
    {
      xscoped_lock lock(masterMutex);
      failedCode = code;
      failedTasks |= 1u << i;
    }
    checkAllFailed();
    return;
  }
  // After the failure report nothing more is said about this run: a
  // playlist may still join the piece it fetched before the failing one.
  if (failureReported.load()) return;
  // The playlists are opened in link order, each once the one before it has
  // answered.
  startPending(i + 1);
  // One start report per run, however many playlists answer; the totals
  // follow in the progress reports.
  if (startReported.exchange(true)) return;
  bool live = false;
  {
    xscoped_lock lock(masterMutex);
    live = !tasks.empty() && tasks.front()->isLive();
  }
  FunCallback::instance()->downloadBegin(callbackId, live ? code + kLiveStreamOffset : code, -1);
}

void M3u8DownloadTask::onSingleTaskProgress(int index, int code) {
  if (!isStart(code)) {
    onSingleTaskBegin(index, code);
    return;
  }
  if (failureReported.load()) return;
  int64_t total = 0, done = 0, speedBytes = 0;
  int64_t since = 0;
  {
    xscoped_lock lock(masterMutex);
    for (const auto& t : tasks) {
      total += t->getSizeEstimate();
      done += t->getDoneBytes();
      speedBytes += t->getSpeedBytes();
    }
    since = startTime;
  }
  const int64_t elapsed = nowMs() - since;
  // No time measured yet: no speed yet.
  const int speed = elapsed > 0 ? static_cast<int>(static_cast<double>(speedBytes) /
                                                   (static_cast<double>(elapsed) / 1000.0))
                                : 0;
  auto callbacks = FunCallback::instance();
  for (int g : {0, 1, 2, -1}) callbacks->downloading(callbackId, g, total, total, done, speed);
}

void M3u8DownloadTask::onSingleTaskDone(int index) {
  bool remaining = false;
  {
    xscoped_lock lock(masterMutex);
    const uint32_t bit = 1u << static_cast<size_t>(index);
    pendingTasks &= ~bit;
    failedTasks &= ~bit;
    remaining = pendingTasks != 0;
  }
  if (remaining) {
    // A playlist that is done at once (the link was the file itself) has
    // started the next one already; this covers any other order.
    startPending(0);
    checkAllFailed();
    return;
  }
  complete();
}

void M3u8DownloadTask::checkAllFailed() {
  int code = 0;
  bool live = false;
  {
    xscoped_lock lock(masterMutex);
    // Tasks still at work, started or about to be: a task after a failed
    // one is never started, so it does not count.
    const uint32_t working = pendingTasks & startedTasks & ~failedTasks;
    if (failedTasks == 0 || working != 0) return;
    if (failureReported.exchange(true)) return;
    code = failedCode;
    live = !tasks.empty() && tasks.front()->isLive();
    unsaidFailure = live ? code + kLiveStreamOffset : code;
  }
  abort();
  // Said once the run's files are what they stay: a start that follows
  // the report finds the save path free and the piece folder settled.
  postEndAfterFailure();
}

bool M3u8DownloadTask::postProcess(Result& result) {
  std::shared_ptr<BaseMedia> job;
  {
    xscoped_lock lock(masterMutex);
    if (paused.load() || held.load()) return false;
    if (tasks.size() >= 2) {
      if (!combineJob) {
        auto join = std::make_shared<CombineVideo>(tasks[0]->finishedOutput(),
                                                   tasks[1]->finishedOutput(), callbackId);
        // Made in the working folder, whole and synced there.
        join->setOutputPath(joinedPath());
        combineJob = join;
      }
      job = combineJob;
      result.made = joinedPath();
    } else {
      result.made = tasks.front()->finishedOutput();
      // The conversion replaces the output in the working folder.
      if ((flags & 1) != 0) {
        if (!convertJob) convertJob = std::make_shared<ConvertMp3>(result.made, callbackId, quality);
        job = convertJob;
      }
    }
  }
  if (!job) return true;
  job->setPause(false);
  job->run();
  const MediaResult outcome = job->lastResult();
  // Stopped on its pause flag: kept, and run again by the next start.
  if (outcome == MediaResult::Paused) return false;
  {
    xscoped_lock lock(masterMutex);
    convertJob.reset();
    combineJob.reset();
  }
  if (outcome == MediaResult::Cancelled) return false;
  if (outcome != MediaResult::Succeeded) {
    // A disk that refused the job's writes is a write failure, and nothing
    // is wrong with what the job read: that stays for the next start.
    result.failure = job->failureCode();
  }
  return true;
}

void M3u8DownloadTask::complete() {
  // A start after a pause may come while the paused run of the job is still
  // winding down on another thread: one run at a time.
  std::lock_guard<std::mutex> post(postMutex);
  {
    xscoped_lock lock(masterMutex);
    if (doneReported || held.load()) return;
  }
  Result result;
  if (!postProcess(result)) return;
  if (result.failure == kWriteRefused) {
    failLastStage(result.failure);
    return;
  }
  int unsaid = 0;
  {
    // The cancel decides under this lock too: either it came first, and
    // nothing of the download takes the save path, or the download is done
    // from here on and the cancel finds it finished.
    xscoped_lock lock(masterMutex);
    if (doneReported || held.load()) return;
    doneReported = true;
    finished.store(true);
    unsaid = unsaidFailure;
    unsaidFailure = 0;
  }
  int failure = result.failure;
  bool placed = true;
  if (failure == 0) failure = workingFolder.placeResult(result.made, placed);
  if (placed) {
    // Nothing is left to go on from: pieces and lists of every run and
    // link, and whatever a killed join or conversion left.
    workingFolder.removeAll();
  } else {
    // The disk refused the result's sync or its rename onto the save
    // path: as after any last stage it refused, the next start makes only
    // the last stage again.
    keepPiecesForTheNextStart();
  }
  {
    xscoped_lock lock(masterMutex);
    savePathLock.release();
  }
  finish();
  // A playlist that failed and still finished what it had (a live
  // recording whose playlist stopped answering): the failure is said
  // first, then the end.
  if (unsaid != 0) FunCallback::instance()->downloadBegin(callbackId, unsaid, -1);
  if (failure != 0) {
    common::helper::engineLog("M3u8DownloadTask ", callbackId, ": the result could not be made");
    FunCallback::instance()->downloadBegin(callbackId, failure, 0);
    return;
  }
  common::helper::engineLog("DownloadDone callbackId ", callbackId, ", threadidx: -1 ");
  FunCallback::instance()->downloadDone(callbackId, -1);
}

void M3u8DownloadTask::failLastStage(int code) {
  {
    xscoped_lock lock(masterMutex);
    // A cancel that came meanwhile ends the download on its own terms.
    if (doneReported || held.load() || failureReported.exchange(true)) return;
    // The playlists' outputs go with the clean-up below.
    remakeOutputsNextStart();
    unsaidFailure = code;
  }
  common::helper::engineLog("M3u8DownloadTask ", callbackId,
                            ": the disk refused the last stage; the pieces stay");
  abort();
  // Like a failed playlist: the pieces and their lists stay, the save path
  // is let go, then the failure is said.
  postEndAfterFailure();
}

void M3u8DownloadTask::remakeOutputsNextStart() {
  xscoped_lock lock(masterMutex);
  for (size_t i = 0; i < tasks.size(); ++i) pendingTasks |= 1u << i;
}

void M3u8DownloadTask::keepPiecesForTheNextStart() {
  remakeOutputsNextStart();
  std::vector<std::shared_ptr<M3u8SingleTask>> list;
  {
    xscoped_lock lock(masterMutex);
    list = tasks;
  }
  removeWhatNoStartGoesOnFrom(list);
}

std::string M3u8DownloadTask::joinedPath() const {
  return workingFolder.file(download::WorkingFolder::kJoinedName);
}

void M3u8DownloadTask::cancel(bool force) {
  std::vector<std::shared_ptr<M3u8SingleTask>> list;
  std::shared_ptr<BaseMedia> job;
  bool tooLate = false;
  {
    xscoped_lock lock(masterMutex);
    // Once the done is being said the cancel changes nothing: the result
    // goes to the save path and the download reports done.
    tooLate = doneReported;
    if (!tooLate) {
      held.store(true);
      list = tasks;
      job = convertJob ? convertJob : combineJob;
    }
  }
  if (!tooLate) {
    ++interruptions;
    active.store(false);
    // Nothing more is said about a cancelled download.
    failureReported.store(true);
    for (const auto& t : list) t->stopAll();
    // The job's own cancel: a join or a conversion ends at its next step.
    if (job) job->cancel();
    releaseRunSlot();
  }
  // The caller only flags: waiting for the playlists and the job to wind
  // down and deleting what they made (a long playlist has many pieces) runs
  // on the engine's job pool, which shut-down waits for. At shut-down the
  // pieces and the resume list stay: the next run of the program resumes
  // from them.
  postGuarded("cancel", [this, force] { endAfterCancel(force); });
}

void M3u8DownloadTask::endAfterCancel(bool withFiles) {
  std::vector<std::shared_ptr<M3u8SingleTask>> list;
  {
    xscoped_lock lock(masterMutex);
    list = tasks;
  }
  // Nothing may still write into what is deleted next.
  for (const auto& t : list) t->waitIdle();
  bool remove = withFiles;
  {
    // The post-processing of a finished download has ended first.
    std::lock_guard<std::mutex> post(postMutex);
    xscoped_lock lock(masterMutex);
    if (doneReported) remove = false;
    // A download whose save path another run took meanwhile (after a stop
    // or a failure here) deletes nothing: the files there are that run's.
    if (remove && claimSavePath() != 0) remove = false;
  }
  if (remove) {
    for (const auto& t : list) t->retireDirectDownload();
    workingFolder.removeAll();
  }
  int unsaid = 0;
  {
    xscoped_lock lock(masterMutex);
    savePathLock.release();
    unsaid = unsaidFailure;
    unsaidFailure = 0;
  }
  // A failure decided before the cancel is still said, once: the cancel
  // found the download failed and reported nothing of its own.
  if (unsaid != 0) FunCallback::instance()->downloadBegin(callbackId, unsaid, -1);
}

void M3u8DownloadTask::postEndAfterFailure() {
  uint64_t run = 0;
  {
    xscoped_lock lock(masterMutex);
    run = runNumber;
  }
  postGuarded("failure clean-up", [this, run] { endAfterFailure(run); });
}

void M3u8DownloadTask::endAfterFailure(uint64_t run) {
  std::vector<std::shared_ptr<M3u8SingleTask>> list;
  {
    xscoped_lock lock(masterMutex);
    list = tasks;
  }
  for (const auto& t : list) t->waitIdle();
  // Held through the report, so that no done report of this download can
  // come between the clean-up and the failure report.
  std::lock_guard<std::mutex> post(postMutex);
  int code = 0;
  {
    xscoped_lock lock(masterMutex);
    // A download that went on to its done report (a live recording), a
    // cancel (which cleans up for itself, then says the failure) and a new
    // start own what is there now.
    if (doneReported || held.load() || run != runNumber) return;
    // Without the save path's lock (let go by a stop of this run) the
    // files there may be another run's.
    if (savePathLock.held()) {
      removeWhatNoStartGoesOnFrom(list);
      savePathLock.release();
    }
    code = unsaidFailure;
    unsaidFailure = 0;
  }
  if (code != 0) FunCallback::instance()->downloadBegin(callbackId, code, -1);
}

void M3u8DownloadTask::removeWhatNoStartGoesOnFrom(
    const std::vector<std::shared_ptr<M3u8SingleTask>>& list) {
  std::set<std::string> kept;
  for (const auto& t : list) {
    for (const auto& name : t->resumableFiles()) kept.insert(name);
  }
  const std::string folder = workingFolder.path();
  // The pieces, the lists that name some, and the file behind a link that
  // is no playlist with its records; the outputs are rebuilt from them.
  workingFolder.removeIf([&kept, &folder](const std::string& name) {
    if (PieceNameSet::isPieceName(name) || kept.count(name) != 0) return false;
    if (resume_list::isListName(name)) return resume_list::read(folder + name).pieces.empty();
    return true;
  });
  workingFolder.removeIfEmpty();
}

void M3u8DownloadTask::pause() {
  // A live recording cannot be paused: it goes on, keeps its run slot and
  // reports no state.
  if (anyLive()) return;
  paused.store(true);
  active.store(false);
  releaseRunSlot();
  std::vector<std::shared_ptr<M3u8SingleTask>> list;
  std::shared_ptr<BaseMedia> job;
  {
    xscoped_lock lock(masterMutex);
    list = tasks;
    job = convertJob ? convertJob : combineJob;
  }
  if (job) {
    job->setPause(true);
  } else {
    for (const auto& t : list) t->pause();
  }
  FunCallback::instance()->downloadOperateState(callbackId, 2);
}

void M3u8DownloadTask::onFault(const char* where, const char* what) {
  DownloadTaskBase::onFault(where, what);
  std::vector<std::shared_ptr<M3u8SingleTask>> list;
  {
    xscoped_lock lock(masterMutex);
    list = tasks;
  }
  // Nothing more of this run may follow its failure report.
  for (const auto& t : list) t->stopAll();
  postEndAfterFailure();
}

void M3u8DownloadTask::stop() {
  active.store(false);
  std::vector<std::shared_ptr<M3u8SingleTask>> list;
  {
    xscoped_lock lock(masterMutex);
    list = tasks;
  }
  for (const auto& t : list) t->stop();
  abort();
  // A live recording goes on to its done report; anything else ends here.
  postEndAfterFailure();
}
