#pragma once
// Downloads one HLS playlist for the master task: fetches the playlist,
// queues the pieces it does not have yet, fetches them one after another
// into the piece folder and joins them into the output as they arrive
// (packet copy, or plain byte append when the playlist has an
// initialisation section). A resume list of finished pieces lets a restart
// rebuild the output from the pieces on disk and fetch only the rest. A live
// playlist is read again every second until it ends or the task is stopped.
// A link whose first bytes are not a playlist is the file itself: the
// segmented download fetches it to disk, with its progress, pause and
// resume.
//
// Everything the task makes lies in the download's working folder: the
// pieces, the resume list, the output joined under a working name and the
// file behind a link that is no playlist. The finished output stays there;
// the master takes it on (to a join or a conversion, or straight to the
// save path) and puts the download's result at the save path once it is
// whole, so that the save path never holds a partial output.
//
// The class is one state shared by those jobs, so its definitions are
// spread over one source file per job: m3u8_single_task.cpp (runs, control,
// reports, clean-up), m3u8_single_task_playlist.cpp (playlist reads and the
// live refresh), m3u8_single_task_pieces.cpp (the piece loop and the join)
// and m3u8_single_task_direct.cpp (the link that is the file itself).
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "download/curl_client_perform.h"
#include "download/download_task_base.h"
#include "download/working_folder.h"
#include "helper/xthread.h"
#include "hls/hls_parser.h"
#include "hls/output_flusher.h"
#include "hls/piece_name_set.h"
#include "hls/playlist_task_listener.h"
#include "hls/segment_queue.h"

class FastDownloadTask;
class MergeVideos;
class PerformTask;

class M3u8SingleTask : public mediakit::HlsParser, public DownloadTaskBase {
 public:
  M3u8SingleTask(int index, const std::string& url, const std::string& savePath, int flags,
                 const std::string& extra, const std::shared_ptr<PlaylistTaskListener>& parent);
  ~M3u8SingleTask() override;

  size_t writeData(const std::shared_ptr<CurlClientDownload>& client, const char* data,
                   size_t size, size_t nmemb, int64_t offset, int callCount) override;
  bool isHeld() override;
  // The whole playlist download on the calling thread; returns when it is
  // done, failed, paused or stopped.
  void start() override;
  // Ignored while recording a live stream (it cannot be resumed).
  void pause() override;
  void stop() override;
  int64_t getObjectId() override;
  // Ends this playlist's run with a failure report to the master.
  void onFault(const char* where, const char* what) override;

  // Reports of the segmented download of a link that is no playlist.
  void reportProgress(int childIndex) override;
  void onThreadFinished(int childIndex, int segment) override;
  void onThreadError(int childIndex, int code) override;

  // The master's cancel: nothing starts any more; transfers are cut off.
  virtual void stopAll();
  virtual bool isComplete();
  // Waits until the connections of the segmented download of a link that
  // is no playlist have ended, so that nothing writes into the working
  // folder any more. Call after waitIdle.
  void retireDirectDownload();
  // The files of the working folder (by name) that a later start goes on
  // from besides the pieces and their lists: the file behind a link that is
  // no playlist and its records.
  std::vector<std::string> resumableFiles() const;
  virtual int64_t getDoneBytes();
  virtual int64_t getSpeedBytes();
  virtual int64_t getSizeEstimate();

  // Blocks until no start of this task runs (returns at once on the task's
  // own threads).
  void waitIdle();
  bool isRunning();
  // The last media playlist read was live.
  bool isLive() const { return lastParseLive.load(); }
  bool isLiveMode() const { return liveMode.load(); }
  const std::string& getSavePath() const { return savePath; }

  // The download's working folder, where everything of this task lies, and
  // the stem of this task's files in it (WorkingFolder::kStreamStem or
  // kAudioStem): the output is the stem with the save path's extension, or
  // ".ts" when that names no container.
  void setWorkingFolder(const download::WorkingFolder& folder, const std::string& fileStem);
  // Where the finished output lies in the working folder: the file itself
  // for a link that is no playlist, else the joined output (empty before it
  // was finished). The merge may have named it after its container (".mp4"
  // for a video, ".aac" added for AAC alone); the master puts it at the
  // save path all the same.
  std::string finishedOutput();
  // The height (in lines) asked for when the link is a master playlist.
  void setPreferredHeight(int height) { preferredHeight = height; }

  // The variant of a master playlist to fetch: the one as tall as `height`,
  // else the tallest below it, else the shortest; variants without a
  // resolution by bandwidth, highest first. Null when there is none.
  static std::shared_ptr<mediakit::TsSegment> chooseVariant(
      const std::vector<std::shared_ptr<mediakit::TsSegment>>& variants, int height);

 protected:
  void onParsed(int64_t mediaSequence, const mediakit::SegmentMap& entries) override;

 private:
  enum class FetchResult { Playlist, FileItself, Failed };

  // Tries of a playlist request or a piece outside live mode.
  static constexpr int kVodTries = 10;
  // How long a new start waits for the connections of the segmented download
  // it replaces (they end at their next progress callback).
  static constexpr std::chrono::seconds kOldConnectionsBound{10};
  static bool isAnswer(int code) { return code == 0 || code == 200 || code == 206; }
  // What follows the last '/' of path (all of it when there is none).
  // Whether the first bytes of an answer are a playlist.
  static BodyVerdict judgePlaylistHead(const std::string& head);

  // The body of start, on its thread.
  void runPlaylist();
  // The master was not paused, cancelled or finished meanwhile.
  bool ownerWantsRun();
  // Starts (or resumes, from its record file) the segmented download of
  // the link, which is the file itself.
  void startDirectDownload();
  std::shared_ptr<ThreadsDownload> currentDirect();
  // Ends the live refresh job and waits for it.
  void endRefresh();
  FetchResult fetchPlaylist(bool first);
  // Ends the run with `code` for a playlist that cannot be followed at all.
  FetchResult giveUpPlaylist(bool first, int code);
  // One request with retries; false when no answer came (status set).
  bool requestPlaylist(const std::string& link, int tries, std::string& body,
                       std::string& finalUrl, int& status);
  // False when the resume list's name holds anything but a plain file.
  bool loadResumeList();
  void refreshPlaylist();
  void downloadSegments();
  // A finished playlist's output holds only what the playlist lists: a
  // resumed piece it does not list came through another link (a renewed
  // signed link names every piece anew) and would put its part of the
  // stream into the output twice. It is not joined; it goes with the piece
  // folder at the end.
  void dropUnlistedResumedPieces();
  // Fetches one piece; 0 on success, else the result of the last try.
  int fetchPiece(const std::shared_ptr<mediakit::TsSegment>& entry, const std::string& path,
                 int tries);
  // Copies a finished piece into the output; false when it could not.
  bool joinPiece(const std::string& path, bool withMap);
  enum class JoinOutcome { Joined, LeftOut, Failed, Interrupted };
  // Joins a fetched piece. One the merge cannot take (no media, or media in
  // codecs the output's tracks cannot hold) is fetched again like a failed
  // piece and joined again, up to the piece's tries; one that never can be
  // fails the download (it is left out of a live recording, whose pieces
  // cannot be fetched again). An output that refused the join fails the
  // download: with a write failure when the disk refused it, as a target
  // that cannot be opened otherwise. Failures are reported here.
  JoinOutcome joinFetched(const std::shared_ptr<mediakit::TsSegment>& entry,
                          const std::string& path, bool withMap);
  // The code the run fails with when the last join failed for the
  // output's sake; 0 when it failed for the piece's.
  int outputFailure(bool withMap);
  // Appends the piece's bytes to the output of a playlist with an
  // initialisation section, which the run's first piece creates; a piece
  // that is no media is refused.
  bool appendBytes(const std::string& from);
  // Finishes the output; reports done, or a write failure (23) when the
  // output could not be completed on the disk (98 when it could not take
  // its final name for another reason).
  void finishAndReport(bool withMap);
  // Closes the output in the working folder; false when it could not be
  // completed (a failed trailer, close or background sync), and then
  // nothing of it is left.
  bool finishOutput(bool withMap);
  // Where the segmented download of a link that is no playlist writes.
  std::string directPath() const;
  void updateSizeEstimate();
  // The task was paused or cancelled: the loops must stop now.
  bool interrupted() const;
  void sleepUnlessWoken(int ms);
  void reportBegin(int code);
  void notifyProgress();
  void reportDone();

  std::string resumeListPath;
  const int index;
  int liveFailCount = 0;
  const int flags;
  int64_t lastMediaSequence = -1;
  std::atomic<int64_t> doneBytes{0};
  std::atomic<int64_t> speedBytes{0};
  std::atomic<int64_t> sizeEstimate{0};
  std::atomic<bool> stopped{false};
  std::atomic<bool> working{false};
  std::atomic<bool> liveMode{false};
  std::atomic<bool> lastParseLive{false};
  std::atomic<bool> ended{false};
  std::atomic<bool> complete{false};
  std::atomic<bool> stopRequested{false};
  const std::string url;
  const std::string savePath;
  download::WorkingFolder workingFolder{std::string()};
  std::string segmentFolder;
  // The stem of this task's files in the working folder.
  std::string stem;
  // Where the output is joined until it is whole.
  std::string workPath;
  // The merge job's type: the task's flags, and for a save path without a
  // '.' the video keeps its name as well.
  int mergeFlags = 0;
  // Where the finished output lies (under fileMutex); empty until then.
  std::string finishedPath;
  // The appended output of this run was created (under fileMutex).
  bool appendedOutputMade = false;
  // The code the last append's failure of the output gives; 0 when the
  // output took it, or the piece was at fault (under fileMutex).
  int appendFailure = 0;
  const std::string extra;
  int preferredHeight = 0;

  // Guards the parser's fields, knownNames, the variant list and the
  // duration bookkeeping: the refresh thread parses while the piece loop
  // reads.
  common::helper::xrecursive_mutex stateMutex;
  PieceNameSet knownNames;
  // Listed in the resume list at start, in list order; joined before any
  // new piece.
  std::vector<std::string> resumedPieces;
  std::set<std::string> resumedUncounted;
  // The playlist's entries of the resumed pieces, by piece name: a resumed
  // piece the merge cannot take is fetched again from there.
  std::map<std::string, std::shared_ptr<mediakit::TsSegment>> resumedEntries;
  std::vector<std::shared_ptr<mediakit::TsSegment>> variants;
  // The media playlist that is read again while live (a master's chosen
  // variant, or the link itself).
  std::string mediaUrl;
  double doneDuration = 0;
  float lastTotalDuration = 0;
  bool lastHasMap = false;
  bool unsupported = false;

  SegmentQueue segmentQueue;

  common::helper::xrecursive_mutex fileMutex;
  // The join of the run under way (or the last one), made at each start.
  // Set under both locks: the merge runs under fileMutex, and a cancel
  // reads the pointer under jobMutex alone, so that it never waits for a
  // write the disk holds.
  std::shared_ptr<MergeVideos> mergeJob;
  std::mutex jobMutex;
  // Syncs the working output as it grows (under fileMutex).
  OutputFlusher outputFlusher;
  std::shared_ptr<PerformTask> playlistRequest;
  std::weak_ptr<PlaylistTaskListener> parent;
  std::mutex fetcherMutex;
  std::shared_ptr<FastDownloadTask> pieceFetcher;
  // The link's first bytes were no playlist: every start from then on
  // runs directDownload, a fresh one each time.
  std::atomic<bool> direct{false};
  std::mutex directMutex;
  std::shared_ptr<ThreadsDownload> directDownload;

  // A start in progress, the threads it runs on, and the wake-up of sleeps.
  std::mutex runMutex;
  std::condition_variable runChanged;
  bool running = false;
  std::thread::id runner;
  std::thread::id refresher;
  std::thread refreshThread;
};
