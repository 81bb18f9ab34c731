#pragma once
// The task of an HLS download: one playlist task per link (the stream or
// its video first, an optional separate audio playlist second, saved under
// the save path with ".mp3" appended), their reports turned into the
// application's callbacks, and once the last of them is done the
// post-processing (MP3 conversion or join) and the one done report.
//
// Everything the download makes lies in the working folder of its save
// path: the pieces, the playlists' outputs, the join and the conversion.
// The result takes the save path by one rename, once it is whole and on
// the disk, and only when the download is done: a cancel, a failure or a
// kill leaves a user's file there as it was. A cancel stops a join or a
// conversion under way. A run holds the lock of its save path from its
// start until it ends, so that no second run (of this process or another)
// fetches into, finishes or deletes its working files.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "download/download_task_base.h"
#include "download/target_lock.h"
#include "download/working_folder.h"
#include "helper/xthread.h"
#include "hls/playlist_task_listener.h"

class BaseMedia;
class M3u8SingleTask;

class M3u8DownloadTask : public DownloadTaskBase, public PlaylistTaskListener {
 public:
  M3u8DownloadTask(int callbackId, const std::string& urls, const std::string& savePaths,
                   int flags, int quality);
  ~M3u8DownloadTask() override;

  size_t writeData(const std::shared_ptr<CurlClientDownload>& client, const char* data,
                   size_t size, size_t nmemb, int64_t offset, int callCount) override;
  void start() override;
  // Stops every playlist task and the join or conversion under way; what
  // the download made is deleted on the engine's job pool once they have
  // wound down. Nothing, once the done is being said.
  void cancel(bool force) override;
  void pause() override;
  void stop() override;
  void onFault(const char* where, const char* what) override;

  bool wantsPlaylistRun() override;
  void onSingleTaskBegin(int index, int code) override;
  void onSingleTaskProgress(int index, int code) override;
  void onSingleTaskDone(int index) override;

 private:
  void checkAllFailed();
  // Starts the first pending playlist task at or after `from` that has not
  // been started in this run, on a thread of its own.
  void startPending(size_t from);
  void runTask(size_t i);
  // What the last stage made in the working folder for the save path.
  struct Result {
    std::string made;
    // kWriteRefused: the job failed for want of disk, and what it was made
    // from stays.
    int failure = 0;
  };
  // Runs the post-processing; false when it stopped on its pause flag or
  // was cancelled.
  bool postProcess(Result& result);
  void complete();
  // The last stage could not be written (the disk refused it): the run
  // fails with code and keeps its pieces and resume lists, so that the next
  // start makes only the last stage.
  void failLastStage(int code);
  // A start of this download makes the playlists' outputs again from their
  // pieces, fetching none.
  void remakeOutputsNextStart();
  // After the result could not be put at the save path: removes everything
  // but the pieces and the lists that name them, for the next start.
  void keepPiecesForTheNextStart();
  // Once the playlist tasks are idle: after a cancel deletes what the
  // download made (withFiles), and lets go of the save path.
  void endAfterCancel(bool withFiles);
  // Once the playlist tasks are idle after a failure or a stop, unless a
  // new run began or the download was cancelled or is done: deletes what
  // no later start goes on from, lets go of the save path and then makes
  // the failure report of the run, when one is unsaid.
  void endAfterFailure(uint64_t run);
  void postEndAfterFailure();
  // After a failure: removes from the working folder what no later start
  // goes on from, then the folder when nothing is left in it.
  void removeWhatNoStartGoesOnFrom(const std::vector<std::shared_ptr<M3u8SingleTask>>& list);
  // Takes the lock of the save path for this run; 0, or the code that
  // refuses the run.
  int claimSavePath();
  // Where the join of the playlists' outputs is made (under masterMutex).
  std::string joinedPath() const;
  bool anyLive();

  const std::string urls;
  std::string savePath;
  const std::string savePaths;
  int64_t startTime = 0;
  common::helper::xrecursive_mutex masterMutex;
  std::shared_ptr<BaseMedia> convertJob;
  std::shared_ptr<BaseMedia> combineJob;
  int failedCode = 0;
  uint32_t pendingTasks = 0;
  uint32_t failedTasks = 0;
  uint32_t startedTasks = 0;  // started in this run
  // The download is done (under masterMutex): its result goes to the save
  // path, and a cancel from here on comes too late.
  bool doneReported = false;
  // The failure report of this run, made once its files are settled: by
  // the failure's clean-up, or before the done report when a playlist that
  // failed still finishes what it has (0: none).
  int unsaidFailure = 0;
  // The run's start was reported.
  std::atomic<bool> startReported{false};
  const int flags;
  const int quality;
  std::string segmentFolder;
  download::WorkingFolder workingFolder{std::string()};
  std::vector<std::shared_ptr<M3u8SingleTask>> tasks;
  // Under masterMutex. runNumber counts the starts, so that a clean-up
  // meant for one run never acts on the next.
  TargetLock savePathLock;
  uint64_t runNumber = 0;

  std::mutex postMutex;
  std::mutex threadsMutex;
  std::vector<std::thread> threads;
};
