#pragma once
// The task behind an ordinary video or audio download: one segmented child
// per link of a ";" list, each into the save path at the same position,
// then the post-processing the flags ask for (flag 1: convert the audio;
// flag 2 with two files: join the video and the audio). Outside high-speed
// mode all connections of the task share one receive-speed cap.
#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "download/curl_http_base_evnent.h"
#include "download/download_task_base.h"
#include "helper/xthread.h"
#include "media/engine_codes.h"

class BaseMedia;
class ThreadsDownload;

class DownloadTask : public CurlHttpBaseEvnent, public DownloadTaskBase {
 public:
  // The receive cap of all connections together in normal mode.
  static constexpr int64_t kNormalSpeedCap = 1258291;

  DownloadTask(int callbackId, int flags, int quality, const std::string& urls,
               const std::string& savePaths, const std::string& backupUrls, bool segmented);
  ~DownloadTask() override;

  // Never used: the children write the data.
  size_t writeData(const std::shared_ptr<CurlClientDownload>& client, const char* data,
                   size_t size, size_t nmemb, int64_t offset, int callCount) override;
  void start() override;
  bool cancel(bool force) override;
  void pause() override;
  void cleanRecordFiles() override;
  void setHighSpeed(bool on) override;
  void applySpeedLimit() override;
  void onAllDone() override;

  CURL_HTTP_BASE_EVNENT_OVERRIDES

  // Splits at every ";", keeping empty items ("" gives one empty item).
  static std::vector<std::string> splitList(const std::string& text);

  // Code of the begin report when there are more links than save paths.
  static constexpr int kMissingSavePath = kNoSavePath;

 private:
  bool prepareChildren(uint64_t run);
  // Ends the probes of children that are still being prepared.
  void pausePreparing();
  std::shared_ptr<BaseMedia> makeMediaJob();

  const int initialSegmentMask;
  const int flags;
  const int quality;
  common::helper::xrecursive_mutex taskLock;
  const std::string urls;
  const std::string savePaths;
  const std::string backupUrls;
  bool allDoneReported = false;
  common::helper::xrecursive_mutex mediaLock;
  common::helper::xrecursive_mutex doneLock;
  std::atomic<bool> highSpeed;
  std::shared_ptr<BaseMedia> mediaJob;
  // Children of the current start until they are prepared and published;
  // guarded by childrenMutex.
  std::vector<std::shared_ptr<ThreadsDownload>> preparing;
};
