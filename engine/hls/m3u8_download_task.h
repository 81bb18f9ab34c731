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
// conversion under way. Each start is a run of its own (Run), which holds
// the lock of its save path from its start until it ends, so that no
// second run (of this process or another) fetches into, finishes or
// deletes its working files.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "download/download_task_base.h"
#include "download/download_run.h"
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
  bool cancel(bool force) override;
  void pause() override;
  void stop() override;
  void onFault(const char* where, const char* what) override;

  bool wantsPlaylistRun() override;
  void onSingleTaskBegin(int index, int code) override;
  void onSingleTaskProgress(int index, int code) override;
  void onSingleTaskDone(int index) override;

 private:
  // One start of the download (download_run.h), with what only an HLS run
  // has; the playlist bits are bits of the index in `tasks`, guarded by
  // masterMutex.
  struct Run : download::DownloadRun {
    using DownloadRun::DownloadRun;
    // Playlists this run must finish: those without a finished output that
    // an earlier run kept (a pause keeps them, a failure does not).
    uint32_t pendingTasks = 0;
    uint32_t failedTasks = 0;
    uint32_t startedTasks = 0;
    int failedCode = 0;
    // The run's start was reported.
    std::atomic<bool> startReported{false};
    // The progress clock.
    int64_t startTime = 0;
  };

  // The run under way (or the last one); null before the first start.
  std::shared_ptr<Run> currentRun();
  // Makes the playlist tasks at the first start; false when the link list
  // cannot be downloaded.
  bool makePlaylistTasks();
  // The run's failure with code (the playlists' own, a refused start, a
  // refused last stage): its end, said once its files are settled.
  void failRun(const std::shared_ptr<Run>& run, int code);
  void checkAllFailed(const std::shared_ptr<Run>& run);
  // Starts the first pending playlist task at or after `from` that has not
  // been started in this run, on a thread of its own.
  void startPending(const std::shared_ptr<Run>& run, size_t from);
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
  bool postProcess(const Run& run, Result& result);
  void complete(const std::shared_ptr<Run>& run);
  // Once the playlist tasks are idle: after a cancel deletes what the
  // download made (withFiles), and lets go of the save path; then says a
  // failure of the run decided before the cancel.
  void endAfterCancel(const std::shared_ptr<Run>& run, bool withFiles);
  // Once the playlist tasks are idle after a failure or a stop, unless the
  // run went on to its done or was cancelled: deletes what no later start
  // goes on from, lets go of the save path and then makes the failure
  // report of the run, when one is unsaid.
  void endAfterFailure(const std::shared_ptr<Run>& run);
  void postEndAfterFailure(const std::shared_ptr<Run>& run);
  // After a failure: removes from the working folder what no later start
  // goes on from, then the folder when nothing is left in it.
  void removeWhatNoStartGoesOnFrom(const Run& run,
                                   const std::vector<std::shared_ptr<M3u8SingleTask>>& list);
  std::string runName() const;
  bool anyLive();

  const std::string urls;
  std::string savePath;
  const std::string savePaths;
  common::helper::xrecursive_mutex masterMutex;
  // Kept across runs while paused: the next start runs them on.
  std::shared_ptr<BaseMedia> convertJob;
  std::shared_ptr<BaseMedia> combineJob;
  const int flags;
  const int quality;
  std::vector<std::shared_ptr<M3u8SingleTask>> tasks;
  // Under masterMutex.
  std::shared_ptr<Run> run;

  std::mutex postMutex;
  std::mutex threadsMutex;
  std::vector<std::thread> threads;
};
