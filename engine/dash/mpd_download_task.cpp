#include "dash/mpd_download_task.h"

#include <curl/curl.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "dash/dash_manager.h"
#include "dash/dash_working_files.h"
#include "download/download_task.h"
#include "download/list_fetch_deadline.h"
#include "download/perform_task.h"
#include "download/piece_limits.h"
#include "download/threads_download.h"
#include "helper/engine_log.h"
#include "helper/string_helpers.h"
#include "media/combine_video.h"
#include "media/convert_mp3.h"
#include "media/disk_refusal.h"
#include "media/engine_codes.h"
#include "media/file_ops.h"
#include "media/merge_videos.h"
#include "report/fun_callback.h"

namespace {
using common::helper::xscoped_lock;
constexpr int kManifestAttempts = 5;
constexpr auto kManifestRetryDelay = std::chrono::milliseconds(300);
constexpr int kAudio = 1;
constexpr int kVideo = 2;

bool isHttpLink(const std::string& link) {
  return link.rfind("http://", 0) == 0 || link.rfind("https://", 0) == 0;
}

std::string firstBaseUrl(const std::vector<dash::mpd::IBaseUrl*>& list) {
  return list.empty() ? std::string() : list.front()->getUrl();
}

// One manifest reader for the process; it keeps no state between reads.
std::shared_ptr<dash::IDASHManager> manifestReader() {
  static std::mutex mutex;
  static std::shared_ptr<dash::IDASHManager> reader;
  std::lock_guard<std::mutex> lock(mutex);
  if (!reader) reader = std::make_shared<dash::DASHManager>();
  return reader;
}
}  // namespace

MpdDownloadTask::Run::Run(const std::string& target)
    : DownloadRun(target), request(std::make_shared<PerformTask>(-1)) {
  request->setBodyLimits(PerformTask::kListBodyCap);
}

MpdDownloadTask::MpdDownloadTask(int id, const std::string& urls, const std::string& savePaths,
                                 int downloadFlags, int qualityChoice, bool highSpeed)
    : DownloadTaskBase(id),
      linkText(urls),
      savePath(savePaths),
      flags(downloadFlags),
      quality(qualityChoice),
      segmentMask(highSpeed ? 0xffff : 1) {}

MpdDownloadTask::~MpdDownloadTask() = default;

size_t MpdDownloadTask::writeData(const std::shared_ptr<CurlClientDownload>&, const char*, size_t,
                                  size_t, int64_t, int) {
  return 0;
}

std::string MpdDownloadTask::runName() const {
  return "MpdDownloadTask " + std::to_string(callbackId);
}

std::shared_ptr<MpdDownloadTask::Run> MpdDownloadTask::currentRun() {
  xscoped_lock lock(childrenMutex);
  return run;
}

int64_t MpdDownloadTask::getFinishedBytes() {
  const auto current = currentRun();
  return current ? current->finishedBytes.load() : 0;
}

void MpdDownloadTask::fail(const std::shared_ptr<Run>& current, int code, int64_t size) {
  // Children, and connections of one child, may fail at the same moment:
  // the application hears of it once. From here on nothing else is said
  // about the run; past its done (or a cancel) nothing fails it any more.
  // A cancel under way stops the run's work before it decides its end, and
  // work it stopped (a manifest never asked for) is no failure.
  if (held.load() || !current->decideFailure({code, size})) return;
  abort();
  // Nothing of a failed run is resumed by a later start (a piece without
  // its record is fetched again): the run leaves nothing behind. The
  // failure is said once the clean-up has let the save path go, so that a
  // retry made on hearing it is not refused as a second run.
  postCleanUp(current);
}

void MpdDownloadTask::reportStarted(Run& current, int code, int64_t size) {
  // After the failure nothing more is said about this run.
  current.reportUnlessEnded([&] { FunCallback::instance()->downloadBegin(callbackId, code, size); });
}

void MpdDownloadTask::onFault(const char* where, const char* what) {
  common::helper::engineLog(runName(), ": ", where, " failed: ", what);
  if (const auto current = currentRun()) {
    fail(current, kEngineFault, -1);
  } else {
    endRunWithFailure(kEngineFault, -1);
  }
}

void MpdDownloadTask::start() {
  const auto links = DownloadTask::splitList(linkText);
  const auto paths = DownloadTask::splitList(savePath);
  if (links.size() == 2) savePath = paths.front();
  std::shared_ptr<Run> current;
  int refusal = 0;
  {
    // Made and claimed under the lock that the cancel takes to set held: a
    // cancel that came first finds nothing made after it (nothing is made
    // and nothing said), one that comes later finds the run whose claim its
    // clean-up lets go.
    xscoped_lock lock(childrenMutex);
    if (held.load()) return;
    run = std::make_shared<Run>(savePath);
    current = run;
    // The children of an earlier run are that run's to retire.
    children.clear();
    // Nothing is written before the save path is known to be usable. A run
    // of another task, or an earlier run of this one still cleaning up,
    // refuses this one.
    if (links.front().empty()) {
      common::helper::engineLog(runName(), ": no manifest link");
      refusal = kDashNoLink;
    } else if (paths.front().empty()) {
      common::helper::engineLog(runName(), ": no save path");
      refusal = kNoSavePath;
    } else {
      refusal = current->claim(runName());
    }
  }
  totalSize.store(0);
  // The scheduler said queued when the download was handed in; the task
  // says it again as it starts.
  FunCallback::instance()->downloadOperateState(callbackId, 8);
  if (refusal != 0) {
    fail(current, refusal, 0);
    return;
  }
  // A run killed before its end left its working files there; its pieces
  // stay for this run to take up.
  DashWorkingFiles(current->folder()).removeAll();
  fetchManifest(current, links.front());
}

bool MpdDownloadTask::fetchManifest(const std::shared_ptr<Run>& current,
                                    const std::string& linkWithType) {
  std::string link = linkWithType;
  std::string headers;
  splitUrlType(link, headers);
  current->manifestLink = link;
  int failures = 0;
  int lastStatus = 0;
  const download::ListFetchDeadline deadline;
  while (isActive() && !current->hasEnded() && failures < kManifestAttempts &&
         (failures == 0 || !deadline.passed())) {
    current->request->setTimeLimit(deadline.remaining());
    const std::string body = current->request->request(link, std::string(), headers, false);
    const int status = current->request->status;
    if (status == 0 || status == 200 || status == 206) {
      if (!parseManifest(current, body)) return false;
      reportStarted(*current, current->live.load() ? 200 + kLiveStreamOffset : 200,
                    totalSize.load());
      return true;
    }
    if (current->request->overCap()) {
      // Asking again would only read the same text up to the cap again.
      common::helper::engineLog(runName(), ": manifest passed its size cap");
      fail(current, CURLE_WRITE_ERROR, -1);
      return false;
    }
    ++failures;
    lastStatus = status;
    common::helper::engineLog(runName(), ": manifest answered ", status);
    if (failures < kManifestAttempts && !deadline.passed()) {
      std::this_thread::sleep_for(kManifestRetryDelay);
    }
  }
  if (!current->live.load()) {
    fail(current, lastStatus, -1);
  } else {
    abort();
  }
  return false;
}

bool MpdDownloadTask::parseManifest(const std::shared_ptr<Run>& current, const std::string& text) {
  auto reader = manifestReader();
  std::shared_ptr<dash::mpd::IMPD> manifest(
      reader->openMpdBuffer(text.c_str(), static_cast<int>(text.size()) + 1));
  if (!manifest) {
    common::helper::engineLog(runName(), ": not a manifest");
    fail(current, kDashFailed, -1);
    return false;
  }
  current->live.store(manifest->getType() == "dynamic");
  const std::string base = firstBaseUrl(manifest->getBaseUrls());
  for (const dash::mpd::IPeriod* period : manifest->getPeriods()) addPeriod(*current, *period, base);
  // Everything the download needs of the manifest is in its pieces now; a
  // long one's element model is let go before they download.
  manifest.reset();
  bool empty = false, tooMany = false;
  {
    xscoped_lock lock(current->pieceMutex);
    empty = current->pieceCounter == 0;
    tooMany = current->tooManyPieces;
  }
  if (tooMany) {
    common::helper::engineLog(runName(), ": manifest lists more than ", download::kMaxPieces,
                              " pieces");
    fail(current, kTooManyPieces, -1);
    return false;
  }
  if (empty || !listsWhatTheDownloadNeeds(*current)) {
    // Nothing to fetch for this download, or no stream of the kind it
    // makes: it ends here rather than fetch pieces it cannot use.
    common::helper::engineLog(runName(), ": no piece for quality ", quality);
    fail(current, kDashFailed, -1);
    return false;
  }
  downloadSegments(current, -1);
  return true;
}

bool MpdDownloadTask::listsWhatTheDownloadNeeds(Run& r) {
  const int needed = (flags & kAudio) != 0 ? kAudio : kVideo;
  xscoped_lock lock(r.pieceMutex);
  for (const auto& piece : r.pendingPieces) {
    if (piece->kind == needed) return true;
  }
  return false;
}

void MpdDownloadTask::addPeriod(Run& r, const dash::mpd::IPeriod& period, const std::string& manifestBase) {
  if (r.live.load() && !period.getId().empty()) {
    if (r.seenPeriods.count(period.getId()) != 0) return;
    r.seenPeriods[period.getId()] = 1;
  }
  const std::string base = manifestBase + firstBaseUrl(period.getBaseUrls());
  PeriodChoice choice;
  for (const dash::mpd::IAdaptationSet* set : period.getAdaptationSets()) {
    addAdaptationSet(r, *set, base, choice);
  }
}

void MpdDownloadTask::addAdaptationSet(Run& r, const dash::mpd::IAdaptationSet& set,
                                       const std::string& periodBase, PeriodChoice& choice) {
  const std::string& type = set.getContentType();
  const std::string mime = set.getMimeType();
  bool video = false;
  if (type == "video" || mime.find("video") != std::string::npos) {
    video = true;
  } else if (type != "audio" && mime.find("audio") == std::string::npos) {
    return;
  }
  // One representation of each kind per period: a second set of the kind
  // would be joined into the same file.
  bool& taken = video ? choice.video : choice.audio;
  if (taken) return;
  int32_t before = 0;
  {
    xscoped_lock lock(r.pieceMutex);
    before = r.pieceCounter;
  }
  selectRepresentations(r, set, periodBase + firstBaseUrl(set.getBaseUrls()), video);
  xscoped_lock lock(r.pieceMutex);
  taken = r.pieceCounter != before;
}

void MpdDownloadTask::selectRepresentations(Run& r, const dash::mpd::IAdaptationSet& set,
                                            const std::string& base, bool video) {
  const auto& list = set.getRepresentations();
  for (auto it = list.rbegin(); it != list.rend(); ++it) {
    const dash::mpd::IRepresentation* rep = *it;
    const bool match = video ? rep->getHeight() == static_cast<uint32_t>(quality)
                             : std::atoi(rep->getAudioSamplingRate().c_str()) > 0;
    if (!match) continue;
    addRepresentation(r, *rep, base, video);
    return;
  }
}

void MpdDownloadTask::addRepresentation(Run& r, const dash::mpd::IRepresentation& representation,
                                        const std::string& base, bool video) {
  const std::string link = base + firstBaseUrl(representation.getBaseUrls());
  const dash::mpd::ISegmentList* list = representation.getSegmentList();
  if (list && list->getDuration() != 0) {
    for (const dash::mpd::ISegmentURL* url : list->getSegmentUrls()) addSegmentUrl(r, *url, link, video);
    return;
  }
  pushSegment(r, link, video);
}

void MpdDownloadTask::addSegmentUrl(Run& r, const dash::mpd::ISegmentURL& segmentUrl,
                                    const std::string& link, bool video) {
  pushSegment(r, link + segmentUrl.getMediaUrl(), video);
}

std::string MpdDownloadTask::absoluteLink(const Run& r, const std::string& joined) {
  if (isHttpLink(joined) || joined.empty()) return joined;
  std::string resolved = joined;
  CURLU* url = curl_url();
  if (!url) return resolved;
  char* text = nullptr;
  if (curl_url_set(url, CURLUPART_URL, r.manifestLink.c_str(), 0) == CURLUE_OK &&
      curl_url_set(url, CURLUPART_URL, joined.c_str(), 0) == CURLUE_OK &&
      curl_url_get(url, CURLUPART_URL, &text, 0) == CURLUE_OK && text) {
    resolved = text;
  }
  curl_free(text);
  curl_url_cleanup(url);
  return resolved;
}

std::string MpdDownloadTask::SegmentInfo::fileName() const {
  return common::helper::md5Hex(url, kind == kVideo ? ".mp4" : ".mp3");
}

void MpdDownloadTask::pushSegment(Run& r, const std::string& joined, bool video) {
  {
    xscoped_lock lock(r.pieceMutex);
    // Past the bound nothing more is listed: the manifest is refused whole.
    if (r.pieceCounter >= download::kMaxPieces) {
      r.tooManyPieces = true;
      return;
    }
  }
  auto piece = std::make_shared<SegmentInfo>();
  piece->url = absoluteLink(r, joined);
  piece->kind = video ? kVideo : kAudio;
  xscoped_lock lock(r.pieceMutex);
  piece->index = ++r.pieceCounter;
  r.pendingPieces.push_back(piece);
}

bool MpdDownloadTask::addFinishedSize(Run& current, const PieceList& pieces, int index,
                                      bool& already) {
  if (index < 0) return true;
  for (const auto& piece : pieces) {
    if (piece->index != index) continue;
    already = piece->done.exchange(true) || already;
    if (piece->size.load() != 0) {
      if (!already) current.finishedBytes.fetch_add(piece->size.load());
      return true;
    }
  }
  return false;
}

void MpdDownloadTask::downloadSegments(const std::shared_ptr<Run>& current, int index) {
  bool already = false;
  PieceList video, audio;
  {
    xscoped_lock lock(current->pieceMutex);
    video = current->videoPieces;
    audio = current->audioPieces;
  }
  if (!addFinishedSize(*current, video, index, already)) {
    addFinishedSize(*current, audio, index, already);
  }
  // A piece reported done twice starts no second next piece, and a failed
  // run starts none at all.
  if (already || current->hasEnded()) return;
  size_t count = 0;
  {
    xscoped_lock lock(childrenMutex);
    count = current->children.size();
  }
  if (index == -1 && count >= 2) return;
  std::shared_ptr<SegmentInfo> piece;
  {
    xscoped_lock lock(current->pieceMutex);
    if (current->pendingPieces.empty()) return;
    piece = current->pendingPieces.front();
    current->pendingPieces.pop_front();
    (piece->kind == kVideo ? current->videoPieces : current->audioPieces).push_back(piece);
  }
  auto child =
      std::make_shared<ThreadsDownload>(piece->url, current->folder().file(piece->fileName()),
                                        std::string(), segmentMask.load(), piece->index);
  child->setParentTask(shared_from_this());
  // A server that accepts and never answers, or trickles, ends an attempt.
  child->setStallCheck(download::pieceStallSeconds(), download::kPieceStallBytes);
  {
    xscoped_lock lock(childrenMutex);
    // A cancel has stopped the children it knows of; none is added after,
    // nor to a run that is no longer the task's.
    if (held.load() || current != run) return;
    // Every child the run made is retired by its clean-up.
    current->children.push_back(child);
    if (count < 2) {
      children.push_back(child);
    } else {
      for (auto& entry : children) {
        if (entry->getIndex() != index) continue;
        entry = child;
        break;
      }
    }
  }
  int code = 0;
  const int64_t size = child->prepare(code);
  piece->size.store(size);
  // An unknown size (-1) adds nothing to the total.
  if (size > 0) totalSize.fetch_add(size);
  const int reported = current->live.load() ? code + kLiveStreamOffset : code;
  if (code != 200 && code != 206) {
    // The piece cannot be had: the download fails here, once, instead of
    // running on to a merge with a piece missing.
    common::helper::engineLog(runName(), ": piece ", piece->index, " answered ", code);
    fail(current, reported, totalSize.load());
    return;
  }
  {
    xscoped_lock lock(childrenMutex);
    if (held.load()) return;
    child->start();
  }
  reportStarted(*current, reported, totalSize.load());
}

void MpdDownloadTask::onThreadFinished(int childIndex, int threadIndex) {
  if (threadIndex != -1) return;
  const auto current = currentRun();
  if (!current) return;
  {
    xscoped_lock lock(childrenMutex);
    for (const auto& child : children) {
      if (child->isAllSegmentsDone()) continue;
      if (child->hasFailedSegments()) child->start();
      return;
    }
  }
  onThreadDone(childIndex);
  bool all = true;
  {
    xscoped_lock lock(current->pieceMutex);
    all = current->pendingPieces.empty();
    for (const auto& p : current->videoPieces) all = all && p->done.load();
    for (const auto& p : current->audioPieces) all = all && p->done.load();
  }
  if (all && isActive() && !current->hasEnded()) finishRun(current);
}

void MpdDownloadTask::onThreadError(int /*childIndex*/, int code) {
  const auto current = currentRun();
  if (current && childrenHaveEnded()) fail(current, code, totalSize.load());
}

void MpdDownloadTask::onThreadDone(int childIndex) {
  const auto current = currentRun();
  if (!current) return;
  // A piece's report says nothing after the run's end, a cancel included.
  current->reportUnlessEnded([&] { DownloadTaskBase::onThreadDone(childIndex); });
  downloadSegments(current, childIndex);
}

void MpdDownloadTask::setHighSpeed(bool on) {
  segmentMask.store(on ? 0xffff : 1);
  xscoped_lock lock(childrenMutex);
  for (const auto& child : children) child->setHighSpeed(on);
}

bool MpdDownloadTask::createWorkingFile(const Run& current, const std::string& path,
                                        int& failure) {
  if (DashWorkingFiles(current.folder()).create(path)) return true;
  const int error = errno;
  common::helper::engineLog(runName(), ": cannot create ", path);
  // A disk that refuses the file refuses the last stage like one that
  // refuses its writes: the same run may succeed once it takes writes.
  // Anything else at the name is not the engine's: a file it cannot open.
  failure = media::outputRefusalCode(error);
  return false;
}

bool MpdDownloadTask::mergeSegments(const Run& current, const PieceList& pieces,
                                    const std::string& output, int kind, int& failure) {
  if (pieces.empty()) return false;
  // The merge's output is a file the engine made in its own folder: a link
  // or anything else at its name stops the run, never leads it elsewhere.
  if (!createWorkingFile(current, output, failure)) return false;
  // The merged file ends at output whatever its streams are (audio is
  // written under ".aac" first).
  const int type = kind == kAudio ? kMergeRenameOnFinish : kMergeRenameOnFinish | kMergeKeepVideoPath;
  MergeVideos merger(-1, output, type, 0);
  const download::WorkingFolder& folder = current.folder();
  merger.setWorkFolder(folder.path());
  // Every piece is on disk: the job's worker opens and probes the next ones
  // while each join copies its packets.
  for (const auto& piece : pieces) merger.prepareAhead(folder.file(piece->fileName()));
  // Every piece is a part of the presentation: one that cannot be joined
  // fails the download rather than leave a gap in a file reported done.
  bool joinedAll = true;
  for (const auto& piece : pieces) {
    // A cancelled download's merge goes no further.
    if (held.load() || !merger.appendFile(folder.file(piece->fileName()))) {
      joinedAll = false;
      break;
    }
  }
  const bool merged = joinedAll && merger.referenceBitRate() > 0 && merger.hasMergedData() &&
                      merger.finish(false);
  // A merge that failed may leave its output under the name it was written
  // at.
  if (!merged && !merger.currentOutput().empty()) media::removeFile(merger.currentOutput());
  if (!merged && merger.outputRefused()) failure = merger.failureCode();
  return merged;
}

bool MpdDownloadTask::runMediaJob(const std::shared_ptr<BaseMedia>& job, bool& ok, int& failure) {
  {
    xscoped_lock lock(mediaMutex);
    mediaJob = job;
  }
  // A cancel that came before the job was there to be told.
  if (held.load()) job->cancel();
  job->run();
  if (job->isPaused() || job->lastResult() == MediaResult::Paused) return false;
  ok = job->lastResult() == MediaResult::Succeeded;
  if (!ok && job->outputRefused()) failure = job->failureCode();
  xscoped_lock lock(mediaMutex);
  mediaJob.reset();
  return true;
}

bool MpdDownloadTask::cancel(bool /*force*/) {
  std::shared_ptr<Run> current;
  std::vector<std::shared_ptr<ThreadsDownload>> list;
  {
    xscoped_lock lock(childrenMutex);
    current = run;
    held.store(true);
    active.store(false);
    list.assign(children.begin(), children.end());
  }
  // Decided under the lock the run's failure and done take: once the
  // download is done from there on, the cancel changes nothing (the result
  // goes to the save path and done is said); once its failure was decided,
  // the failure is its end. Nothing more is said about a cancelled run.
  const bool ends = !current || current->decideCancel();
  if (!current) return ends;
  if (current->isDone()) {
    // Its clean-up finds the download finished; it is posted all the same
    // so that a shut-down waits for the end under way.
    postCleanUp(current);
    return false;
  }
  ++interruptions;
  // The last stage runs inside a child's report: its job stops at its next
  // step and the stage ends. The caller (the application's window thread)
  // waits for neither: the children are retired, which waits for that
  // report, on the clean-up's thread.
  std::shared_ptr<BaseMedia> job;
  {
    xscoped_lock lock(mediaMutex);
    job = mediaJob;
  }
  // The job's own cancel: the conversion and the join test their own flag,
  // not the stop flag of the queue loops.
  if (job) job->cancel();
  for (const auto& child : list) child->pause();
  // A manifest fetch under way ends now.
  current->request->setStop(true);
  releaseRunSlot();
  postCleanUp(current);
  return ends;
}

void MpdDownloadTask::postCleanUp(const std::shared_ptr<Run>& current) {
  if (!current->markCleanUpPosted()) return;
  postGuarded("clean-up", [this, current] {
    cleanUp(*current);
    // A failure decided before a cancel is still said: the cancel found
    // the download failed and reported nothing of its own.
    if (const auto failure = current->takeUnsaidFailure()) {
      FunCallback::instance()->downloadBegin(callbackId, failure->code, failure->size);
    }
  });
}

void MpdDownloadTask::cleanUp(Run& current) {
  std::vector<std::shared_ptr<ThreadsDownload>> list;
  {
    xscoped_lock lock(childrenMutex);
    list = current.children;
  }
  // A child's report in flight (probing the next piece, or the last stage)
  // ends first; none of theirs comes after.
  for (const auto& child : list) child->retire();
  for (const auto& child : list) {
    if (!child->waitConnectionsEnded(std::chrono::seconds(10))) {
      common::helper::engineLog(runName(), ": a piece did not stop in time");
    }
    child->removeRecordFile();
  }
  // A merge or conversion that was under way has ended first.
  xscoped_lock lock(finishMutex);
  if (current.isDone()) return;
  // A run that never held the save path (refused, or cancelled before its
  // start) made nothing: what is there is another run's or the user's.
  // Only what the runs make goes, and the folder only when that empties
  // it; then the save path is free for the next run.
  current.settleAndRelease([&current] { current.folder().removeAll(); });
}

bool MpdDownloadTask::buildResult(const Run& current, const PieceList& video,
                                  const PieceList& audio, std::string& made, int& failure) {
  const DashWorkingFiles files(current.folder());
  failure = kPostProcessingFailed;
  const auto done = [&](const std::string& result) {
    made = result;
    failure = 0;
  };
  bool ok = false;
  if ((flags & kAudio) != 0) {
    if (!mergeSegments(current, audio, files.audio(), kAudio, failure)) return true;
    if (!runMediaJob(std::make_shared<ConvertMp3>(files.audio(), callbackId, quality), ok,
                     failure)) {
      return false;
    }
    // The converted file replaced the merged one.
    if (ok) done(files.audio());
    return true;
  }
  if (!mergeSegments(current, video, files.video(), kVideo, failure)) return true;
  if (audio.empty() || (flags & kVideo) == 0) {
    done(files.video());
    return true;
  }
  // Audio that was fetched is part of the download: done comes with both
  // streams or not at all. Combined whatever the numbers of pieces: real
  // manifests cut audio and video differently.
  if (!mergeSegments(current, audio, files.audio(), kAudio, failure)) return true;
  if (!createWorkingFile(current, files.joined(), failure)) return true;
  auto job = std::make_shared<CombineVideo>(files.video(), files.audio(), callbackId);
  // The join builds its file in the working folder too, and gives it the
  // joined name only once it is whole and synced.
  job->setOutputPath(files.joined());
  if (!runMediaJob(job, ok, failure)) return false;
  if (ok) done(files.joined());
  return true;
}

void MpdDownloadTask::onAllDone() {
  if (const auto current = currentRun()) finishRun(current);
}

void MpdDownloadTask::finishRun(const std::shared_ptr<Run>& current) {
  xscoped_lock lock(finishMutex);
  if (current->allDone || held.load()) return;
  PieceList video, audio;
  {
    xscoped_lock pieces(current->pieceMutex);
    video = current->videoPieces;
    audio = current->audioPieces;
  }
  int failure = 0;
  std::string made;
  // A job that stopped on its pause flag runs again on the next call.
  if (!buildResult(*current, video, audio, made, failure)) return;
  current->allDone = true;
  if (failure != 0) {
    common::helper::engineLog(runName(), ": the result could not be made");
    fail(current, failure, 0);
    return;
  }
  // The cancel decides under the run's lock too: either it came first, and
  // nothing of the download takes the save path (its clean-up removes the
  // result with the rest), or the download is done from here on and the
  // cancel finds it finished. Not held across the rename and the syncs:
  // the cancel's caller never waits for the disk. A failure decided before
  // is the run's end.
  if (!current->decideDone()) return;
  finished.store(true);
  failure = current->folder().placeResult(made);
  // What the run wrote on the way (the pieces, the video the join read)
  // and files of an earlier run.
  current->folder().removeAll();
  // Free before the end is heard: a new run on the save path may follow it
  // at once.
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
  if (failure != 0) {
    common::helper::engineLog(runName(), ": the result could not be placed");
    FunCallback::instance()->downloadBegin(callbackId, failure, 0);
    return;
  }
  common::helper::engineLog("DownloadDone callbackId ", callbackId, ", threadidx: -1 ");
  FunCallback::instance()->downloadDone(callbackId, -1);
}
