#include "hls/m3u8_download_task.h"

#include <curl/curl.h>

#include <filesystem>
#include <set>
#include <system_error>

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
namespace fs = std::filesystem;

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

std::string M3u8DownloadTask::runName() const {
  return "M3u8DownloadTask " + std::to_string(callbackId);
}

std::shared_ptr<M3u8DownloadTask::Run> M3u8DownloadTask::currentRun() {
  xscoped_lock lock(masterMutex);
  return run;
}

bool M3u8DownloadTask::makePlaylistTasks() {
  const auto links = common::helper::splitString(urls, ";");
  const auto paths = common::helper::splitString(savePaths, ";");
  if (links.empty() || links.size() > kMaxPlaylists || paths.empty()) return false;
  savePath = paths.front();
  // The playlists' files lie in the save path's working folder, which each
  // run makes for itself as it claims the save path.
  const download::WorkingFolder folder(savePath);
  auto self = std::static_pointer_cast<M3u8DownloadTask>(shared_from_this());
  for (size_t i = 0; i < links.size(); ++i) {
    std::string link = links[i];
    std::string extra;
    splitUrlType(link, extra);
    auto task = std::make_shared<M3u8SingleTask>(static_cast<int>(i), link,
                                                 i == 0 ? savePath : savePath + ".mp3",
                                                 i == 0 ? flags : 1, extra, self);
    task->setWorkingFolder(folder, i == 0 ? download::WorkingFolder::kStreamStem
                                          : download::WorkingFolder::kAudioStem);
    task->setPreferredHeight(quality);
    tasks.push_back(task);
  }
  return true;
}

void M3u8DownloadTask::start() {
  std::shared_ptr<Run> current;
  std::shared_ptr<Run> before;
  std::vector<std::shared_ptr<M3u8SingleTask>> list;
  int refusal = 0;
  {
    xscoped_lock lock(masterMutex);
    // A cancel that came before this start: nothing is made for it. One
    // that comes later finds the run and the playlist tasks made here.
    if (held.load()) return;
    if (tasks.empty() && !makePlaylistTasks()) {
      common::helper::engineLog(runName(), ": no usable link list");
      refusal = kNoPieceMerged;
    }
    before = run;
    run = std::make_shared<Run>(savePath);
    current = run;
    current->startTime = nowMs();
    list = tasks;
    // Nothing is written before the save path is known to be usable and
    // free: a refused run must not touch the working files of the run that
    // holds it. A paused run hands its lock on to this one. Claimed under
    // the lock the cancel takes, so that a cancel that comes later finds
    // the claim its clean-up lets go.
    if (refusal == 0) {
      refusal = savePath.empty() ? kNoSavePath : current->claim(runName(), before.get());
    }
  }
  if (refusal != 0) {
    failRun(current, refusal);
    return;
  }
  uint32_t pending = 0;
  for (size_t i = 0; i < list.size(); ++i) {
    // A playlist whose output an earlier run finished and kept (it was
    // paused in its last stage) is not fetched again.
    std::error_code ec;
    const bool kept = list[i]->isComplete() && fs::is_regular_file(list[i]->finishedOutput(), ec);
    if (!kept) pending |= 1u << i;
  }
  {
    xscoped_lock lock(masterMutex);
    current->pendingTasks = pending;
    if (pending != 0 && list.size() == 1) current->startedTasks |= 1u;
  }
  if (pending == 0) {
    // Every playlist is in; the post-processing was paused.
    complete(current);
    return;
  }
  if (list.size() == 1) {
    list.front()->start();
    return;
  }
  startPending(current, 0);
}

void M3u8DownloadTask::startPending(const std::shared_ptr<Run>& current, size_t from) {
  size_t chosen = kMaxPlaylists;
  {
    xscoped_lock lock(masterMutex);
    if (held.load() || paused.load() || current != run) return;
    for (size_t j = from; j < tasks.size(); ++j) {
      const uint32_t bit = 1u << j;
      if ((current->pendingTasks & bit) == 0) continue;  // finished before
      if ((current->startedTasks & bit) == 0) {
        current->startedTasks |= bit;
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
  const auto current = currentRun();
  if (!current) return;
  const size_t i = static_cast<size_t>(index);
  if (!isStart(code)) {
    {
      xscoped_lock lock(masterMutex);
      current->failedCode = code;
      current->failedTasks |= 1u << i;
    }
    checkAllFailed(current);
    return;
  }
  // After the failure nothing more is said about this run: a playlist may
  // still join the piece it fetched before the failing one.
  if (current->hasEnded()) return;
  // The playlists are opened in link order, each once the one before it has
  // answered.
  startPending(current, i + 1);
  // One start report per run, however many playlists answer; the totals
  // follow in the progress reports.
  if (current->startReported.exchange(true)) return;
  bool live = false;
  {
    xscoped_lock lock(masterMutex);
    live = !tasks.empty() && tasks.front()->isLive();
  }
  current->reportUnlessEnded([&] {
    FunCallback::instance()->downloadBegin(callbackId, live ? code + kLiveStreamOffset : code, -1);
  });
}

void M3u8DownloadTask::onSingleTaskProgress(int index, int code) {
  if (!isStart(code)) {
    onSingleTaskBegin(index, code);
    return;
  }
  const auto current = currentRun();
  if (!current || current->hasEnded()) return;
  int64_t total = 0, done = 0, speedBytes = 0;
  {
    xscoped_lock lock(masterMutex);
    for (const auto& t : tasks) {
      total += t->getSizeEstimate();
      done += t->getDoneBytes();
      speedBytes += t->getSpeedBytes();
    }
  }
  const int64_t elapsed = nowMs() - current->startTime;
  // No time measured yet: no speed yet.
  const int speed = elapsed > 0 ? static_cast<int>(static_cast<double>(speedBytes) /
                                                   (static_cast<double>(elapsed) / 1000.0))
                                : 0;
  auto callbacks = FunCallback::instance();
  for (int g : {0, 1, 2, -1}) callbacks->downloading(callbackId, g, total, total, done, speed);
}

void M3u8DownloadTask::onSingleTaskDone(int index) {
  const auto current = currentRun();
  if (!current) return;
  bool remaining = false;
  {
    xscoped_lock lock(masterMutex);
    const uint32_t bit = 1u << static_cast<size_t>(index);
    current->pendingTasks &= ~bit;
    current->failedTasks &= ~bit;
    remaining = current->pendingTasks != 0;
  }
  if (remaining) {
    // A playlist that is done at once (the link was the file itself) has
    // started the next one already; this covers any other order.
    startPending(current, 0);
    checkAllFailed(current);
    return;
  }
  complete(current);
}

void M3u8DownloadTask::checkAllFailed(const std::shared_ptr<Run>& current) {
  int code = 0;
  {
    xscoped_lock lock(masterMutex);
    // Tasks still at work, started or about to be: a task after a failed
    // one is never started, so it does not count.
    const uint32_t working =
        current->pendingTasks & current->startedTasks & ~current->failedTasks;
    if (current->failedTasks == 0 || working != 0) return;
    const bool live = !tasks.empty() && tasks.front()->isLive();
    code = live ? current->failedCode + kLiveStreamOffset : current->failedCode;
  }
  failRun(current, code);
}

void M3u8DownloadTask::failRun(const std::shared_ptr<Run>& current, int code) {
  // Decided at once with a cancel and a done of the run: the first of them
  // is its end.
  if (!current->decideFailure({code, -1})) return;
  abort();
  // Said once the run's files are what they stay: a start that follows
  // the report finds the save path free and the piece folder settled.
  postEndAfterFailure(current);
}

bool M3u8DownloadTask::postProcess(const Run& current, Result& result) {
  std::shared_ptr<BaseMedia> job;
  {
    xscoped_lock lock(masterMutex);
    if (paused.load() || held.load()) return false;
    if (tasks.size() >= 2) {
      const std::string joined =
          current.folder().file(download::WorkingFolder::kJoinedName);
      if (!combineJob) {
        auto join = std::make_shared<CombineVideo>(tasks[0]->finishedOutput(),
                                                   tasks[1]->finishedOutput(), callbackId);
        // Made in the working folder, whole and synced there.
        join->setOutputPath(joined);
        combineJob = join;
      }
      job = combineJob;
      result.made = joined;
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

void M3u8DownloadTask::complete(const std::shared_ptr<Run>& current) {
  // A start after a pause may come while the paused run of the job is still
  // winding down on another thread: one run at a time.
  std::lock_guard<std::mutex> post(postMutex);
  {
    xscoped_lock lock(masterMutex);
    if (current->isDone() || held.load()) return;
  }
  Result result;
  if (!postProcess(*current, result)) return;
  if (result.failure == kWriteRefused) {
    // The disk refused the last stage: like a failed playlist, the pieces
    // and their lists stay for the next start, which makes only the last
    // stage (the outputs go with the clean-up and are made again from the
    // pieces, fetching none); the save path is let go, then the failure is
    // said.
    common::helper::engineLog(runName(), ": the disk refused the last stage; the pieces stay");
    failRun(current, result.failure);
    return;
  }
  // A recording whose playlist failed still ends with what it recorded.
  const bool live = anyLive();
  {
    // The cancel decides under this lock too: either it came first, and
    // nothing of the download takes the save path, or the download is done
    // from here on and the cancel finds it finished.
    xscoped_lock lock(masterMutex);
    if (held.load() || !current->decideDone(live)) return;
    finished.store(true);
  }
  // A playlist that failed and still finished what it had (a live
  // recording whose playlist stopped answering): the failure is said
  // first, then the end.
  const auto unsaid = current->takeUnsaidFailure();
  int failure = result.failure;
  bool placed = true;
  if (failure == 0) failure = current->folder().placeResult(result.made, placed);
  if (placed) {
    // Nothing is left to go on from: pieces and lists of every run and
    // link, and whatever a killed join or conversion left.
    current->folder().removeAll();
  } else {
    // The disk refused the result's sync or its rename onto the save
    // path: as after any last stage it refused, the next start makes only
    // the last stage again.
    std::vector<std::shared_ptr<M3u8SingleTask>> list;
    {
      xscoped_lock lock(masterMutex);
      list = tasks;
    }
    removeWhatNoStartGoesOnFrom(*current, list);
  }
  current->releaseTarget();
  if (failure != 0) {
    // The result did not take the save path (or its name may not have
    // reached the disk): the run failed, and the download stays to be
    // started again.
    finished.store(false);
    abort();
  } else {
    finish();
  }
  if (unsaid) FunCallback::instance()->downloadBegin(callbackId, unsaid->code, unsaid->size);
  if (failure != 0) {
    common::helper::engineLog(runName(), ": the result could not be made");
    FunCallback::instance()->downloadBegin(callbackId, failure, 0);
    return;
  }
  common::helper::engineLog("DownloadDone callbackId ", callbackId, ", threadidx: -1 ");
  FunCallback::instance()->downloadDone(callbackId, -1);
}

bool M3u8DownloadTask::cancel(bool force) {
  std::shared_ptr<Run> current;
  std::vector<std::shared_ptr<M3u8SingleTask>> list;
  std::shared_ptr<BaseMedia> job;
  bool tooLate = false;
  bool ends = true;
  {
    xscoped_lock lock(masterMutex);
    current = run;
    // Once the done is being said the cancel changes nothing: the result
    // goes to the save path and the download reports done.
    tooLate = current && current->isDone();
    if (!tooLate) {
      held.store(true);
      // A failure decided before is the download's end, and is said.
      if (current) ends = current->decideCancel();
      list = tasks;
      job = convertJob ? convertJob : combineJob;
    }
  }
  if (!tooLate) {
    ++interruptions;
    active.store(false);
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
  if (current) {
    postGuarded("cancel", [this, current, force] { endAfterCancel(current, force); });
  }
  return !tooLate && ends;
}

void M3u8DownloadTask::endAfterCancel(const std::shared_ptr<Run>& current, bool withFiles) {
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
    if (current->isDone()) remove = false;
    // A download whose save path another run took meanwhile (after its
    // failure here let it go) deletes nothing: the files there are that
    // run's.
    if (remove && current->lockAgain(runName()) != 0) remove = false;
  }
  if (remove) {
    for (const auto& t : list) t->retireDirectDownload();
    current->folder().removeAll();
  }
  current->releaseTarget();
  // A failure decided before the cancel is still said, once: the cancel
  // found the download failed and reported nothing of its own.
  if (const auto unsaid = current->takeUnsaidFailure()) {
    FunCallback::instance()->downloadBegin(callbackId, unsaid->code, unsaid->size);
  }
}

void M3u8DownloadTask::postEndAfterFailure(const std::shared_ptr<Run>& current) {
  if (!current->markCleanUpPosted()) return;
  postGuarded("failure clean-up", [this, current] { endAfterFailure(current); });
}

void M3u8DownloadTask::endAfterFailure(const std::shared_ptr<Run>& current) {
  std::vector<std::shared_ptr<M3u8SingleTask>> list;
  {
    xscoped_lock lock(masterMutex);
    list = tasks;
  }
  for (const auto& t : list) t->waitIdle();
  // Held through the report, so that no done report of this download can
  // come between the clean-up and the failure report.
  std::lock_guard<std::mutex> post(postMutex);
  // A run that went on to its done report (a live recording) and a cancel
  // (which cleans up for itself, then says the failure) own what is there
  // now.
  if (current->isDone() || current->isCancelled()) return;
  // A run that never held the save path (refused) made nothing there, and
  // one whose lock a later start took over leaves the files to it.
  current->settleAndRelease([&] { removeWhatNoStartGoesOnFrom(*current, list); });
  if (const auto unsaid = current->takeUnsaidFailure()) {
    FunCallback::instance()->downloadBegin(callbackId, unsaid->code, unsaid->size);
  }
}

void M3u8DownloadTask::removeWhatNoStartGoesOnFrom(
    const Run& current, const std::vector<std::shared_ptr<M3u8SingleTask>>& list) {
  std::set<std::string> kept;
  for (const auto& t : list) {
    for (const auto& name : t->resumableFiles()) kept.insert(name);
  }
  const download::WorkingFolder& folder = current.folder();
  const std::string path = folder.path();
  // The pieces, the lists that name some, and the file behind a link that
  // is no playlist with its records; the outputs are rebuilt from them.
  folder.removeIf([&kept, &path](const std::string& name) {
    if (PieceNameSet::isPieceName(name) || kept.count(name) != 0) return false;
    if (resume_list::isListName(name)) return resume_list::read(path + name).pieces.empty();
    return true;
  });
  folder.removeIfEmpty();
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
  common::helper::engineLog(runName(), ": ", where, " failed: ", what);
  std::vector<std::shared_ptr<M3u8SingleTask>> list;
  {
    xscoped_lock lock(masterMutex);
    list = tasks;
  }
  // Nothing more of this run may follow its failure report; a later start
  // runs them again.
  for (const auto& t : list) t->stop();
  if (const auto current = currentRun()) {
    failRun(current, kEngineFault);
  } else {
    endRunWithFailure(kEngineFault, -1);
  }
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
  // A live recording goes on to its done report; anything else ends here,
  // with nothing said, once its files are settled.
  if (const auto current = currentRun()) postEndAfterFailure(current);
}
