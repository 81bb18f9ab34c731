#pragma once
// Owner of the media pool: runs the conversions and joins that the exports
// request, each on a pool thread, up to 10 at once, in queue order.
#include <memory>
#include <string>

#include "helper/shut_down_deadline.h"
#include "helper/thread_pool.h"
#include "helper/xthread.h"
#include "media/base_media.h"
#include "media/live_jobs.h"

class MediaManage {
 public:
  static std::shared_ptr<MediaManage> instance();
  virtual ~MediaManage();
  MediaManage(const MediaManage&) = delete;
  MediaManage& operator=(const MediaManage&) = delete;

  // Queues a stand-alone conversion that reports under `id`.
  void convertVideoToMp3(int id, const char* path, int bitRateChoice);
  // Queues a join under the shared id 10000 and returns that id at once.
  int combineVideo(const char* videoPath, const char* audioPath);
  // Queues the conversion of a WebVTT file into LRC lyrics under `id`.
  void convertSubtitleToLyrics(int id, const char* subtitlePath);

  // Shut-down: queued jobs never start, running ones are cancelled (they
  // remove their partial output and report nothing) and waited for a
  // bounded time.
  void stop();
  // The same, its wait bounded by the shut-down's deadline.
  void stop(common::helper::ShutDownDeadline deadline);

  std::shared_ptr<common::ThreadPool<BaseMedia>> pool;

 private:
  MediaManage();
  void queue(const std::shared_ptr<BaseMedia>& job);

  common::helper::xrecursive_mutex jobsLock_;
  LiveJobs<BaseMedia> jobs_;
};
