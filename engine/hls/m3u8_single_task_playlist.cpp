// Reading the playlist: the request with its retries, judging the answer (a
// media playlist, a master playlist whose variant is fetched next, the file
// itself, or a failure), queueing the pieces of a parse, and for a live
// playlist the refresh thread that reads it again every second.

#include "hls/m3u8_single_task.h"

#include <curl/curl.h>

#include <algorithm>

#include "download/list_fetch_deadline.h"
#include "download/perform_task.h"
#include "download/piece_limits.h"
#include "helper/engine_log.h"
#include "hls/resume_list.h"
#include "media/engine_codes.h"
#include "media/file_ops.h"
#include "media/merge_videos.h"

namespace {
using common::helper::xscoped_lock;
}  // namespace

BodyVerdict M3u8SingleTask::judgePlaylistHead(const std::string& head) {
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
        std::lock_guard<std::mutex> pointer(jobMutex);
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
    xscoped_lock lock(fileMutex);
    resume_list::appendLiveMarker(resumeListPath);
  }
  lastMediaSequence = sequence;
  // The resumed pieces are joined before the pieces the run fetches. One
  // listed after a piece that must be fetched (the run before lost it: the
  // join refused it, or its file is gone) would come before that piece in
  // the output: it is fetched again in its place instead. A finished
  // playlist is parsed once per run, before the pieces are joined.
  const bool inPlace = !live && !liveMode.load();
  bool queuedBefore = false;
  // An unchanged media sequence is no reason to stop: an EVENT playlist
  // keeps it and appends pieces. Known names keep pieces from coming twice.
  for (const auto& e : entries) {
    if (stopped.load()) break;
    const auto& entry = e.second;
    if (entry->isVariant) continue;
    const std::string name = PieceNameSet::nameFor(entry->url);
    if (!knownNames.insert(name)) {
      if (!resumedUncounted.erase(name)) continue;
      if (inPlace && queuedBefore) {
        resumedPieces.erase(std::remove(resumedPieces.begin(), resumedPieces.end(), name),
                            resumedPieces.end());
        doneBytes -= media::fileSize(segmentFolder + name);
        segmentQueue.push(entry);
        continue;
      }
      doneDuration += entry->duration;
      resumedEntries[name] = entry;
      continue;
    }
    queuedBefore = true;
    segmentQueue.push(entry);
  }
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
  segmentQueue.close();
}
