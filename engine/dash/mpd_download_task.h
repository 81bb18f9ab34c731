#pragma once
// The task of a DASH download: fetches the manifest, picks one video
// representation by its height and one audio representation per period,
// downloads their pieces one after another (each with a segmented child),
// merges the pieces of each kind and then converts (MP3) or joins (video and
// audio), with one done report at the end. Each start is a run of its own
// (Run), which holds its target's lock from its start until it has ended
// and cleaned up, and makes everything in the target's working folder: the
// target itself only ever receives the whole result.
#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "download/download_task_base.h"
#include "download/download_run.h"
#include "download/working_folder.h"
#include "helper/xthread.h"

class BaseMedia;
class PerformTask;
class ThreadsDownload;

namespace dash {
namespace mpd {
class IAdaptationSet;
class IMPD;
class IPeriod;
class IRepresentation;
class ISegmentURL;
}  // namespace mpd
}  // namespace dash

class MpdDownloadTask : public DownloadTaskBase {
 public:
  struct SegmentInfo {
    int32_t index = 0;
    std::string url;
    int32_t kind = 0;      // 1 audio, 2 video
    std::atomic<int64_t> size{0};
    std::atomic<bool> done{false};
    // md5 of the url, ".mp4" for video and ".mp3" for audio; worked out when
    // needed rather than kept with each of a long list's pieces.
    std::string fileName() const;
  };
  using PieceList = std::vector<std::shared_ptr<SegmentInfo>>;

  MpdDownloadTask(int callbackId, const std::string& urls, const std::string& savePaths, int flags,
                  int quality, bool highSpeed);
  ~MpdDownloadTask() override;

  size_t writeData(const std::shared_ptr<CurlClientDownload>& client, const char* data,
                   size_t size, size_t nmemb, int64_t offset, int callCount) override;
  void start() override;
  // Stops the pieces at once; the working folder is emptied on a thread of
  // the engine once nothing writes into it any more, and the target is let
  // go after that. Nothing more is reported for the download.
  bool cancel(bool force) override;
  // A DASH download goes on until it ends, fails or is cancelled.
  void pause() override {}
  void cleanRecordFiles() override {}
  void stop() override {}
  void setHighSpeed(bool on) override;
  void cleanThreadRecordInfo(int) override {}
  void applySpeedLimit() override {}
  void onThreadFinished(int childIndex, int threadIndex) override;
  // A piece that cannot be fetched fails the run like any other failure:
  // said once its clean-up has let the save path go.
  void onThreadError(int childIndex, int code) override;
  int64_t getFinishedBytes() override;
  void onAllDone() override;
  void onThreadDone(int childIndex) override;
  void onFault(const char* where, const char* what) override;

 private:
  struct PeriodChoice {
    bool video = false;
    bool audio = false;
  };

  // One start of the download (download_run.h), with what only a DASH run
  // has: everything from the manifest it read to the pieces it made. A DASH
  // run cannot be paused, so a start always begins anew.
  struct Run : download::DownloadRun {
    explicit Run(const std::string& target);
    // The manifest request; a cancel stops it.
    std::shared_ptr<PerformTask> request;
    std::string manifestLink;
    std::atomic<bool> live{false};
    // Guards the listing below.
    common::helper::xrecursive_mutex pieceMutex;
    int32_t pieceCounter = 0;
    std::map<std::string, int32_t> seenPeriods;
    // Taken from the front one by one.
    std::deque<std::shared_ptr<SegmentInfo>> pendingPieces;
    // The manifest listed more pieces than a download takes; the listing
    // stopped at the bound.
    bool tooManyPieces = false;
    PieceList videoPieces;
    PieceList audioPieces;
    std::atomic<int64_t> finishedBytes{0};
    // The segmented downloads this run made, under the task's
    // childrenMutex: its clean-up retires them.
    std::vector<std::shared_ptr<ThreadsDownload>> children;
    // The last stage has run (under finishMutex).
    bool allDone = false;
  };

  // The run under way (or the last one); null before the first start.
  std::shared_ptr<Run> currentRun();
  bool fetchManifest(const std::shared_ptr<Run>& run, const std::string& link);
  // False (and the failure reported) when the text is no manifest or lists
  // no piece for this download.
  bool parseManifest(const std::shared_ptr<Run>& run, const std::string& text);
  // The listed pieces hold the kind the download makes: video for a video
  // download, audio for an audio one.
  bool listsWhatTheDownloadNeeds(Run& run);
  void addPeriod(Run& run, const dash::mpd::IPeriod& period, const std::string& base);
  void addAdaptationSet(Run& run, const dash::mpd::IAdaptationSet& set, const std::string& base,
                        PeriodChoice& choice);
  void selectRepresentations(Run& run, const dash::mpd::IAdaptationSet& set,
                             const std::string& base, bool video);
  void addRepresentation(Run& run, const dash::mpd::IRepresentation& representation,
                         const std::string& base, bool video);
  void addSegmentUrl(Run& run, const dash::mpd::ISegmentURL& segmentUrl, const std::string& link,
                     bool video);
  void pushSegment(Run& run, const std::string& url, bool video);
  // The piece link as the manifest's texts join; a join that is no absolute
  // link is resolved against the manifest's own link.
  static std::string absoluteLink(const Run& run, const std::string& joined);
  void downloadSegments(const std::shared_ptr<Run>& run, int index);
  // Marks the piece of that index done; false when the list has no such
  // piece of a non-zero size. `already` tells a piece that was done before.
  static bool addFinishedSize(Run& run, const PieceList& pieces, int index, bool& already);
  // Creates a working file of the last stage; a disk that refuses it sets
  // failure to the write failure.
  bool createWorkingFile(const Run& run, const std::string& path, int& failure);
  // Merges the pieces into output, a working file; false (and nothing left
  // at output) when any piece could not be joined. A merge the disk refused
  // sets failure to a write failure.
  bool mergeSegments(const Run& run, const PieceList& pieces, const std::string& output, int kind,
                     int& failure);
  // Merges, converts or joins in the working folder. False when a job
  // stopped on its pause flag; otherwise failure is 0 (made names the
  // finished working file that is to take the save path) or the code the
  // download fails with.
  bool buildResult(const Run& run, const PieceList& video, const PieceList& audio,
                   std::string& made, int& failure);
  // Runs a post-processing job; false when it stopped on its pause flag. A
  // job the disk refused sets failure to a write failure.
  bool runMediaJob(const std::shared_ptr<BaseMedia>& job, bool& ok, int& failure);
  // The last stage, once every piece of the run is in.
  void finishRun(const std::shared_ptr<Run>& run);
  // After a cancel or a failure, once the pieces' connections have ended:
  // nothing of the run stays behind unless its done came first, and the
  // save path is let go after that; then the run's failure is said, when
  // one is unsaid. Once per run.
  void postCleanUp(const std::shared_ptr<Run>& run);
  void cleanUp(Run& run);
  // Ends the run in a failure: nothing more is said about it, and the
  // failure report comes once the clean-up has let the save path go.
  void fail(const std::shared_ptr<Run>& run, int code, int64_t size);
  // A start report (200, 206, or live 10200): dropped once the run failed.
  void reportStarted(Run& run, int code, int64_t size);
  std::string runName() const;

  const std::string linkText;
  std::string savePath;
  const int32_t flags;
  const int32_t quality;
  // Under childrenMutex.
  std::shared_ptr<Run> run;
  common::helper::xrecursive_mutex finishMutex;
  std::shared_ptr<BaseMedia> mediaJob;
  common::helper::xrecursive_mutex mediaMutex;
  std::atomic<int32_t> segmentMask{1};
};
