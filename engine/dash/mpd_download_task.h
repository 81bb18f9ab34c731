#pragma once
// The task of a DASH download: fetches the manifest, picks one video
// representation by its height and one audio representation per period,
// downloads their pieces one after another (each with a segmented child),
// merges the pieces of each kind and then converts (MP3) or joins (video and
// audio), with one done report at the end. A run holds its target's lock
// from its start until it has ended and cleaned up, and makes everything in
// the target's working folder: the target itself only ever receives the
// whole result.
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
#include "download/target_lock.h"
#include "download/working_folder.h"
#include "helper/xthread.h"

class BaseMedia;
class PerformTask;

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
  void cancel(bool force) override;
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
  int64_t getFinishedBytes() override { return finishedBytes.load(); }
  void onAllDone() override;
  void onThreadDone(int childIndex) override;
  void onFault(const char* where, const char* what) override;

 private:
  struct PeriodChoice {
    bool video = false;
    bool audio = false;
  };

  bool fetchManifest(const std::string& link);
  // False (and the failure reported) when the text is no manifest or lists
  // no piece for this download.
  bool parseManifest(const std::string& text);
  // The listed pieces hold the kind the download makes: video for a video
  // download, audio for an audio one.
  bool listsWhatTheDownloadNeeds();
  void addPeriod(const dash::mpd::IPeriod& period, const std::string& base);
  void addAdaptationSet(const dash::mpd::IAdaptationSet& set, const std::string& base,
                        PeriodChoice& choice);
  void selectRepresentations(const dash::mpd::IAdaptationSet& set, const std::string& base,
                             bool video);
  void addRepresentation(const dash::mpd::IRepresentation& representation,
                         const std::string& base, bool video);
  void addSegmentUrl(const dash::mpd::ISegmentURL& segmentUrl, const std::string& link, bool video);
  void pushSegment(const std::string& url, bool video);
  // The piece link as the manifest's texts join; a join that is no absolute
  // link is resolved against the manifest's own link.
  std::string absoluteLink(const std::string& joined) const;
  void downloadSegments(int index);
  // Marks the piece of that index done; false when the list has no such
  // piece of a non-zero size. `already` tells a piece that was done before.
  bool addFinishedSize(const PieceList& pieces, int index, bool& already);
  // Takes the save path's lock and makes its working folder; 0, or the
  // code the run is refused with (kTargetInUse while another run holds the
  // target).
  int claimTarget();
  // Lets the save path go; the next run on it may start.
  void releaseTarget();
  bool holdsTarget();
  // Creates a working file of the last stage; a disk that refuses it sets
  // failure to the write failure.
  bool createWorkingFile(const std::string& path, int& failure);
  // Merges the pieces into output, a working file; false (and nothing left
  // at output) when any piece could not be joined. A merge the disk refused
  // sets failure to a write failure.
  bool mergeSegments(const PieceList& pieces, const std::string& output, int kind, int& failure);
  // Merges, converts or joins in the working folder. False when a job
  // stopped on its pause flag; otherwise failure is 0 (made names the
  // finished working file that is to take the save path) or the code the
  // download fails with.
  bool buildResult(const PieceList& video, const PieceList& audio, std::string& made,
                   int& failure);
  // Runs a post-processing job; false when it stopped on its pause flag. A
  // job the disk refused sets failure to a write failure.
  bool runMediaJob(const std::shared_ptr<BaseMedia>& job, bool& ok, int& failure);
  // After a cancel or a failure, once the pieces' connections have ended:
  // nothing of the download stays behind unless its done came first, and
  // the save path is let go after that.
  void postRemoveLeftovers();
  void removeLeftovers();
  void cleanUp();
  // Ends the run in a failure: nothing more is said about it, and the
  // failure report comes once the clean-up has let the save path go.
  void fail(int code, int64_t size);
  // The failure report of the run, when one is unsaid.
  void sayUnsaidFailure();
  // A start report (200, 206, or live 10200): dropped once the run failed.
  void reportStarted(int code, int64_t size);

  const std::string linkText;
  std::string savePath;
  // The save path's working folder, once the run holds the save path;
  // set under childrenMutex.
  std::optional<download::WorkingFolder> workingFolder;
  // Taken by start before anything is written, let go once the run has
  // ended and cleaned up; guarded by targetMutex alone.
  TargetLock targetLock;
  std::mutex targetMutex;
  const int32_t flags;
  const int32_t quality;
  std::atomic<bool> live{false};
  std::string manifestLink;
  int32_t pieceCounter = 0;
  common::helper::xrecursive_mutex pieceMutex;
  common::helper::xrecursive_mutex finishMutex;
  // The failure report and the start reports, so none follows the failure;
  // the cancel and the completion's commit decide under it.
  common::helper::xrecursive_mutex reportMutex;
  bool allDone = false;
  // The download is done from here on: its result takes the save path
  // whatever comes after (a cancel included). Guarded by reportMutex.
  bool committed = false;
  struct Failure {
    int code = 0;
    int64_t size = 0;
  };
  // Decided, said after the clean-up; guarded by reportMutex.
  std::optional<Failure> unsaidFailure;
  std::atomic<bool> leftoversPosted{false};
  std::shared_ptr<dash::mpd::IMPD> manifest;
  std::shared_ptr<PerformTask> request;
  std::map<std::string, int32_t> seenPeriods;
  // Taken from the front one by one.
  std::deque<std::shared_ptr<SegmentInfo>> pendingPieces;
  // The manifest listed more pieces than a download takes; the listing
  // stopped at the bound.
  bool tooManyPieces = false;
  std::shared_ptr<BaseMedia> mediaJob;
  common::helper::xrecursive_mutex mediaMutex;
  PieceList videoPieces;
  PieceList audioPieces;
  bool notStarted = true;
  std::atomic<int32_t> segmentMask{1};
  std::atomic<int64_t> finishedBytes{0};
};
