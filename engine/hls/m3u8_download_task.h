#pragma once
// The task of an HLS download: one playlist task per link (the stream or
// its video first, an optional separate audio playlist second, saved under
// the save path with ".mp3" appended), their reports turned into the
// application's callbacks, and once the last of them is done the
// post-processing (MP3 conversion or join) and the one done report.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "download/download_task_base.h"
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
  // Stops every playlist task; what the download made is deleted on the
  // engine's job pool once they have wound down.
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
  // Runs the post-processing; false when it stopped on its pause flag.
  bool postProcess(int& failure);
  void complete();
  void removeOwnFiles(bool withOutputs);
  void removeAfterCancel();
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
  bool doneReported = false;
  // The run's start was reported.
  std::atomic<bool> startReported{false};
  const int flags;
  const int quality;
  std::string segmentFolder;
  std::vector<std::shared_ptr<M3u8SingleTask>> tasks;

  std::mutex postMutex;
  std::mutex threadsMutex;
  std::vector<std::thread> threads;
};
