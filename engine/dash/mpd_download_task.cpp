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

MpdDownloadTask::MpdDownloadTask(int id, const std::string& urls, const std::string& savePaths,
                                 int downloadFlags, int qualityChoice, bool highSpeed)
    : DownloadTaskBase(id),
      linkText(urls),
      savePath(savePaths),
      flags(downloadFlags),
      quality(qualityChoice),
      request(std::make_shared<PerformTask>(-1)),
      segmentMask(highSpeed ? 0xffff : 1) {
  request->setBodyLimits(PerformTask::kListBodyCap);
}

MpdDownloadTask::~MpdDownloadTask() = default;

size_t MpdDownloadTask::writeData(const std::shared_ptr<CurlClientDownload>&, const char*, size_t,
                                  size_t, int64_t, int) {
  return 0;
}

void MpdDownloadTask::fail(int code, int64_t size) {
  {
    // Children, and connections of one child, may fail at the same moment:
    // the application hears of it once. From here on nothing else is said
    // about the run.
    xscoped_lock lock(reportMutex);
    // Past its commit the download is done: nothing fails it any more.
    if (committed || failureReported.exchange(true)) return;
    unsaidFailure = Failure{code, size};
  }
  abort();
  // Nothing of a failed run is resumed by a later start (a piece without
  // its record is fetched again): the run leaves nothing behind. The
  // failure is said once the clean-up has let the save path go, so that a
  // retry made on hearing it is not refused as a second run.
  postRemoveLeftovers();
}

void MpdDownloadTask::sayUnsaidFailure() {
  std::optional<Failure> failure;
  {
    xscoped_lock lock(reportMutex);
    failure.swap(unsaidFailure);
  }
  if (failure) FunCallback::instance()->downloadBegin(callbackId, failure->code, failure->size);
}

void MpdDownloadTask::reportStarted(int code, int64_t size) {
  // After the failure report nothing more is said about this run.
  xscoped_lock lock(reportMutex);
  if (failureReported.load()) return;
  FunCallback::instance()->downloadBegin(callbackId, code, size);
}

void MpdDownloadTask::onFault(const char* where, const char* what) {
  common::helper::engineLog("MpdDownloadTask ", callbackId, ": ", where, " failed: ", what);
  fail(kEngineFault, -1);
}

void MpdDownloadTask::start() {
  // Cancelled before its start came: nothing is made and nothing said.
  if (held.load()) return;
  const auto links = DownloadTask::splitList(linkText);
  const auto paths = DownloadTask::splitList(savePath);
  // The scheduler said queued when the download was handed in; the task
  // says it again as it starts.
  FunCallback::instance()->downloadOperateState(callbackId, 8);
  if (links.front().empty()) {
    common::helper::engineLog("MpdDownloadTask ", callbackId, ": no manifest link");
    fail(kDashNoLink, 0);
    return;
  }
  if (links.size() == 2) savePath = paths.front();
  // Nothing is written before the save path is known to be usable.
  if (paths.front().empty()) {
    common::helper::engineLog("MpdDownloadTask ", callbackId, ": no save path");
    fail(kNoSavePath, 0);
    return;
  }
  int refusal = 0;
  {
    // Claimed under the lock that the cancel takes to set held: a cancel
    // that came first finds nothing claimed after it, one that comes later
    // finds the claim its clean-up lets go.
    xscoped_lock lock(childrenMutex);
    if (held.load()) return;
    refusal = claimTarget();
  }
  if (refusal != 0) {
    fail(refusal, 0);
    return;
  }
  fetchManifest(links.front());
}

int MpdDownloadTask::claimTarget() {
  // Without a file name there is nothing to lock beside, nor a working
  // folder.
  if (download::WorkingFolder::pathFor(savePath).empty()) return kTargetFileNotOpened;
  {
    std::lock_guard<std::mutex> lock(targetMutex);
    const int refusal =
        targetLock.acquireForRun(savePath, "MpdDownloadTask " + std::to_string(callbackId));
    if (refusal != 0) return refusal;
  }
  workingFolder.emplace(savePath);
  if (!workingFolder->make()) return kTargetFileNotOpened;
  // A run killed before its end left its working files there; its pieces
  // stay for this run to take up.
  DashWorkingFiles(*workingFolder).removeAll();
  return 0;
}

void MpdDownloadTask::releaseTarget() {
  std::lock_guard<std::mutex> lock(targetMutex);
  targetLock.release();
}

bool MpdDownloadTask::holdsTarget() {
  std::lock_guard<std::mutex> lock(targetMutex);
  return targetLock.held();
}

bool MpdDownloadTask::fetchManifest(const std::string& linkWithType) {
  std::string link = linkWithType;
  std::string headers;
  splitUrlType(link, headers);
  manifestLink = link;
  int failures = 0;
  int lastStatus = 0;
  const download::ListFetchDeadline deadline;
  while (isActive() && failures < kManifestAttempts && (failures == 0 || !deadline.passed())) {
    request->setTimeLimit(deadline.remaining());
    const std::string body = request->request(link, std::string(), headers, false);
    const int status = request->status;
    if (status == 0 || status == 200 || status == 206) {
      if (!parseManifest(body)) return false;
      reportStarted(live.load() ? 200 + kLiveStreamOffset : 200, totalSize.load());
      return true;
    }
    if (request->overCap()) {
      // Asking again would only read the same text up to the cap again.
      common::helper::engineLog("MpdDownloadTask ", callbackId, ": manifest passed its size cap");
      fail(CURLE_WRITE_ERROR, -1);
      return false;
    }
    ++failures;
    lastStatus = status;
    common::helper::engineLog("MpdDownloadTask ", callbackId, ": manifest answered ", status);
    if (failures < kManifestAttempts && !deadline.passed()) {
      std::this_thread::sleep_for(kManifestRetryDelay);
    }
  }
  if (!live.load()) {
    fail(lastStatus, -1);
  } else {
    abort();
  }
  return false;
}

bool MpdDownloadTask::parseManifest(const std::string& text) {
  auto reader = manifestReader();
  dash::mpd::IMPD* read = reader->openMpdBuffer(text.c_str(), static_cast<int>(text.size()) + 1);
  if (!read) {
    common::helper::engineLog("MpdDownloadTask ", callbackId, ": not a manifest");
    fail(kDashFailed, -1);
    return false;
  }
  manifest.reset(read);
  live.store(manifest->getType() == "dynamic");
  const std::string base = firstBaseUrl(manifest->getBaseUrls());
  for (const dash::mpd::IPeriod* period : manifest->getPeriods()) addPeriod(*period, base);
  // Everything the download needs of the manifest is in its pieces now; a
  // long one's element model is let go before they download.
  manifest.reset();
  bool empty = false, tooMany = false;
  {
    xscoped_lock lock(pieceMutex);
    empty = pieceCounter == 0;
    tooMany = tooManyPieces;
  }
  if (tooMany) {
    common::helper::engineLog("MpdDownloadTask ", callbackId, ": manifest lists more than ",
                              download::kMaxPieces, " pieces");
    fail(kTooManyPieces, -1);
    return false;
  }
  if (empty || !listsWhatTheDownloadNeeds()) {
    // Nothing to fetch for this download, or no stream of the kind it
    // makes: it ends here rather than fetch pieces it cannot use.
    common::helper::engineLog("MpdDownloadTask ", callbackId, ": no piece for quality ", quality);
    fail(kDashFailed, -1);
    return false;
  }
  if (notStarted) {
    notStarted = false;
    downloadSegments(-1);
  }
  return true;
}

bool MpdDownloadTask::listsWhatTheDownloadNeeds() {
  const int needed = (flags & kAudio) != 0 ? kAudio : kVideo;
  xscoped_lock lock(pieceMutex);
  for (const auto& piece : pendingPieces) {
    if (piece->kind == needed) return true;
  }
  return false;
}

void MpdDownloadTask::addPeriod(const dash::mpd::IPeriod& period, const std::string& manifestBase) {
  if (live.load() && !period.getId().empty()) {
    if (seenPeriods.count(period.getId()) != 0) return;
    seenPeriods[period.getId()] = 1;
  }
  const std::string base = manifestBase + firstBaseUrl(period.getBaseUrls());
  PeriodChoice choice;
  for (const dash::mpd::IAdaptationSet* set : period.getAdaptationSets()) {
    addAdaptationSet(*set, base, choice);
  }
}

void MpdDownloadTask::addAdaptationSet(const dash::mpd::IAdaptationSet& set,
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
    xscoped_lock lock(pieceMutex);
    before = pieceCounter;
  }
  selectRepresentations(set, periodBase + firstBaseUrl(set.getBaseUrls()), video);
  xscoped_lock lock(pieceMutex);
  taken = pieceCounter != before;
}

void MpdDownloadTask::selectRepresentations(const dash::mpd::IAdaptationSet& set,
                                            const std::string& base, bool video) {
  const auto& list = set.getRepresentations();
  for (auto it = list.rbegin(); it != list.rend(); ++it) {
    const dash::mpd::IRepresentation* rep = *it;
    const bool match = video ? rep->getHeight() == static_cast<uint32_t>(quality)
                             : std::atoi(rep->getAudioSamplingRate().c_str()) > 0;
    if (!match) continue;
    addRepresentation(*rep, base, video);
    return;
  }
}

void MpdDownloadTask::addRepresentation(const dash::mpd::IRepresentation& representation,
                                        const std::string& base, bool video) {
  const std::string link = base + firstBaseUrl(representation.getBaseUrls());
  const dash::mpd::ISegmentList* list = representation.getSegmentList();
  if (list && list->getDuration() != 0) {
    for (const dash::mpd::ISegmentURL* url : list->getSegmentUrls()) addSegmentUrl(*url, link, video);
    return;
  }
  pushSegment(link, video);
}

void MpdDownloadTask::addSegmentUrl(const dash::mpd::ISegmentURL& segmentUrl,
                                    const std::string& link, bool video) {
  pushSegment(link + segmentUrl.getMediaUrl(), video);
}

std::string MpdDownloadTask::absoluteLink(const std::string& joined) const {
  if (isHttpLink(joined) || joined.empty()) return joined;
  std::string resolved = joined;
  CURLU* url = curl_url();
  if (!url) return resolved;
  char* text = nullptr;
  if (curl_url_set(url, CURLUPART_URL, manifestLink.c_str(), 0) == CURLUE_OK &&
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

void MpdDownloadTask::pushSegment(const std::string& joined, bool video) {
  {
    xscoped_lock lock(pieceMutex);
    // Past the bound nothing more is listed: the manifest is refused whole.
    if (pieceCounter >= download::kMaxPieces) {
      tooManyPieces = true;
      return;
    }
  }
  auto piece = std::make_shared<SegmentInfo>();
  piece->url = absoluteLink(joined);
  piece->kind = video ? kVideo : kAudio;
  xscoped_lock lock(pieceMutex);
  piece->index = ++pieceCounter;
  pendingPieces.push_back(piece);
}

bool MpdDownloadTask::addFinishedSize(const PieceList& pieces, int index, bool& already) {
  if (index < 0) return true;
  for (const auto& piece : pieces) {
    if (piece->index != index) continue;
    already = piece->done.exchange(true) || already;
    if (piece->size.load() != 0) {
      if (!already) finishedBytes.fetch_add(piece->size.load());
      return true;
    }
  }
  return false;
}

void MpdDownloadTask::downloadSegments(int index) {
  bool already = false;
  PieceList video, audio;
  {
    xscoped_lock lock(pieceMutex);
    video = videoPieces;
    audio = audioPieces;
  }
  if (!addFinishedSize(video, index, already)) addFinishedSize(audio, index, already);
  // A piece reported done twice starts no second next piece, and a failed
  // run starts none at all.
  if (already || failureReported.load()) return;
  size_t count = 0;
  {
    xscoped_lock lock(childrenMutex);
    count = children.size();
  }
  if (index == -1 && count >= 2) return;
  std::shared_ptr<SegmentInfo> piece;
  {
    xscoped_lock lock(pieceMutex);
    if (pendingPieces.empty()) return;
    piece = pendingPieces.front();
    pendingPieces.pop_front();
    (piece->kind == kVideo ? videoPieces : audioPieces).push_back(piece);
  }
  auto child = std::make_shared<ThreadsDownload>(piece->url, workingFolder->path() + piece->fileName(),
                                                 std::string(), segmentMask.load(), piece->index);
  child->setParentTask(shared_from_this());
  // A server that accepts and never answers, or trickles, ends an attempt.
  child->setStallCheck(download::pieceStallSeconds(), download::kPieceStallBytes);
  {
    xscoped_lock lock(childrenMutex);
    // A cancel has stopped the children it knows of; none is added after.
    if (held.load()) return;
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
  const int reported = live.load() ? code + kLiveStreamOffset : code;
  if (code != 200 && code != 206) {
    // The piece cannot be had: the download fails here, once, instead of
    // running on to a merge with a piece missing.
    common::helper::engineLog("MpdDownloadTask ", callbackId, ": piece ", piece->index,
                              " answered ", code);
    fail(reported, totalSize.load());
    return;
  }
  {
    xscoped_lock lock(childrenMutex);
    if (held.load()) return;
    child->start();
  }
  reportStarted(reported, totalSize.load());
}

void MpdDownloadTask::onThreadFinished(int childIndex, int threadIndex) {
  if (threadIndex != -1) return;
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
    xscoped_lock lock(pieceMutex);
    all = pendingPieces.empty();
    for (const auto& p : videoPieces) all = all && p->done.load();
    for (const auto& p : audioPieces) all = all && p->done.load();
  }
  if (all && isActive() && !failureReported.load()) onAllDone();
}

void MpdDownloadTask::onThreadError(int /*childIndex*/, int code) {
  if (childrenHaveEnded()) fail(code, totalSize.load());
}

void MpdDownloadTask::onThreadDone(int childIndex) {
  {
    // A piece's report says nothing after the download's end, a cancel
    // included.
    xscoped_lock lock(reportMutex);
    if (!failureReported.load()) DownloadTaskBase::onThreadDone(childIndex);
  }
  downloadSegments(childIndex);
}

void MpdDownloadTask::setHighSpeed(bool on) {
  segmentMask.store(on ? 0xffff : 1);
  xscoped_lock lock(childrenMutex);
  for (const auto& child : children) child->setHighSpeed(on);
}

bool MpdDownloadTask::createWorkingFile(const std::string& path, int& failure) {
  if (DashWorkingFiles(*workingFolder).create(path)) return true;
  const int error = errno;
  common::helper::engineLog("MpdDownloadTask ", callbackId, ": cannot create ", path);
  // A disk that refuses the file refuses the last stage like one that
  // refuses its writes: the same run may succeed once it takes writes.
  // Anything else at the name is not the engine's: a file it cannot open.
  failure = media::outputRefusalCode(error);
  return false;
}

bool MpdDownloadTask::mergeSegments(const PieceList& pieces, const std::string& output, int kind,
                                    int& failure) {
  if (pieces.empty()) return false;
  // The merge's output is a file the engine made in its own folder: a link
  // or anything else at its name stops the run, never leads it elsewhere.
  if (!createWorkingFile(output, failure)) return false;
  // The merged file ends at output whatever its streams are (audio is
  // written under ".aac" first).
  const int type = kind == kAudio ? kMergeRenameOnFinish : kMergeRenameOnFinish | kMergeKeepVideoPath;
  MergeVideos merger(-1, output, type, 0);
  merger.setWorkFolder(workingFolder->path());
  // Every piece is on disk: the job's worker opens and probes the next ones
  // while each join copies its packets.
  for (const auto& piece : pieces) merger.prepareAhead(workingFolder->path() + piece->fileName());
  // Every piece is a part of the presentation: one that cannot be joined
  // fails the download rather than leave a gap in a file reported done.
  bool joinedAll = true;
  for (const auto& piece : pieces) {
    // A cancelled download's merge goes no further.
    if (held.load() || !merger.appendFile(workingFolder->path() + piece->fileName())) {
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

void MpdDownloadTask::cancel(bool /*force*/) {
  bool tooLate = false;
  {
    xscoped_lock lock(reportMutex);
    // Decided under the lock the completion commits under: once the
    // download is done from there on, the cancel changes nothing (the
    // result goes to the save path and done is said).
    tooLate = committed;
    // Nothing more is said about a cancelled download.
    if (!tooLate) failureReported.store(true);
  }
  if (tooLate) {
    // Its clean-up finds the download finished; it is posted all the same
    // so that a shut-down waits for the end under way.
    postRemoveLeftovers();
    return;
  }
  ++interruptions;
  std::shared_ptr<BaseMedia> job;
  std::vector<std::shared_ptr<ThreadsDownload>> list;
  {
    xscoped_lock lock(childrenMutex);
    held.store(true);
    active.store(false);
    list.assign(children.begin(), children.end());
  }
  // The last stage runs inside a child's report: its job stops at its next
  // step and the stage ends. The caller (the application's window thread)
  // waits for neither: the children are retired, which waits for that
  // report, on the clean-up's thread.
  {
    xscoped_lock lock(mediaMutex);
    job = mediaJob;
  }
  // The job's own cancel: the conversion and the join test their own flag,
  // not the stop flag of the queue loops.
  if (job) job->cancel();
  for (const auto& child : list) child->pause();
  // A manifest fetch under way ends now.
  request->setStop(true);
  releaseRunSlot();
  postRemoveLeftovers();
}

void MpdDownloadTask::postRemoveLeftovers() {
  if (leftoversPosted.exchange(true)) return;
  postGuarded("clean-up", [this] { removeLeftovers(); });
}

void MpdDownloadTask::removeLeftovers() {
  cleanUp();
  // A failure decided before a cancel is still said: the cancel found the
  // download failed and reported nothing of its own.
  sayUnsaidFailure();
}

void MpdDownloadTask::cleanUp() {
  std::vector<std::shared_ptr<ThreadsDownload>> list;
  {
    xscoped_lock lock(childrenMutex);
    list.assign(children.begin(), children.end());
  }
  // A child's report in flight (probing the next piece, or the last stage)
  // ends first; none of theirs comes after.
  for (const auto& child : list) child->retire();
  for (const auto& child : list) {
    if (!child->waitConnectionsEnded(std::chrono::seconds(10))) {
      common::helper::engineLog("MpdDownloadTask ", callbackId, ": a piece did not stop in time");
    }
    child->removeRecordFile();
  }
  // A merge or conversion that was under way has ended first.
  xscoped_lock lock(finishMutex);
  if (isFinished()) return;
  // A run that never held the save path (refused, or cancelled before its
  // start) made nothing: what is there is another run's or the user's.
  if (!holdsTarget()) return;
  // Only what the runs make goes, and the folder only when that empties
  // it; then the save path is free for the next run.
  if (workingFolder && workingFolder->isMade()) workingFolder->removeAll();
  releaseTarget();
}

bool MpdDownloadTask::buildResult(const PieceList& video, const PieceList& audio,
                                  std::string& made, int& failure) {
  const DashWorkingFiles files(*workingFolder);
  failure = kPostProcessingFailed;
  const auto done = [&](const std::string& result) {
    made = result;
    failure = 0;
  };
  bool ok = false;
  if ((flags & kAudio) != 0) {
    if (!mergeSegments(audio, files.audio(), kAudio, failure)) return true;
    if (!runMediaJob(std::make_shared<ConvertMp3>(files.audio(), callbackId, quality), ok,
                     failure)) {
      return false;
    }
    // The converted file replaced the merged one.
    if (ok) done(files.audio());
    return true;
  }
  if (!mergeSegments(video, files.video(), kVideo, failure)) return true;
  if (audio.empty() || (flags & kVideo) == 0) {
    done(files.video());
    return true;
  }
  // Audio that was fetched is part of the download: done comes with both
  // streams or not at all. Combined whatever the numbers of pieces: real
  // manifests cut audio and video differently.
  if (!mergeSegments(audio, files.audio(), kAudio, failure)) return true;
  if (!createWorkingFile(files.joined(), failure)) return true;
  auto job = std::make_shared<CombineVideo>(files.video(), files.audio(), callbackId);
  // The join builds its file in the working folder too, and gives it the
  // joined name only once it is whole and synced.
  job->setOutputPath(files.joined());
  if (!runMediaJob(job, ok, failure)) return false;
  if (ok) done(files.joined());
  return true;
}

void MpdDownloadTask::onAllDone() {
  xscoped_lock lock(finishMutex);
  if (allDone || held.load()) return;
  PieceList video, audio;
  {
    xscoped_lock pieces(pieceMutex);
    video = videoPieces;
    audio = audioPieces;
  }
  int failure = 0;
  std::string made;
  // A job that stopped on its pause flag runs again on the next call.
  if (!buildResult(video, audio, made, failure)) return;
  allDone = true;
  if (failure != 0) {
    common::helper::engineLog("MpdDownloadTask ", callbackId, ": the result could not be made");
    fail(failure, 0);
    return;
  }
  {
    // The cancel decides under this lock too: either it came first, and
    // nothing of the download takes the save path (its clean-up removes the
    // result with the rest), or the download is done from here on and the
    // cancel finds it finished. Not held across the rename and the syncs:
    // the cancel's caller never waits for the disk.
    xscoped_lock ending(reportMutex);
    if (failureReported.load()) return;
    committed = true;
    finished.store(true);
  }
  failure = workingFolder->placeResult(made);
  // What the run wrote on the way (the pieces, the video the join read)
  // and files of an earlier run.
  workingFolder->removeAll();
  // Free before the end is heard: a new run on the save path may follow it
  // at once.
  releaseTarget();
  finish();
  if (failure != 0) {
    common::helper::engineLog("MpdDownloadTask ", callbackId, ": the result could not be placed");
    {
      xscoped_lock lock(reportMutex);
      failureReported.store(true);
    }
    FunCallback::instance()->downloadBegin(callbackId, failure, 0);
    return;
  }
  common::helper::engineLog("DownloadDone callbackId ", callbackId, ", threadidx: -1 ");
  FunCallback::instance()->downloadDone(callbackId, -1);
}
