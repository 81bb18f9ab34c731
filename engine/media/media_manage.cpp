/*
 * Turns export requests into jobs and runs them on one shared pool. Each request builds its job
 * object, and queue() notes it weakly in the job list before giving it to the pool, whose task
 * keeps the job alive. Shut-down stops the pool, cancels the jobs still alive and waits for the
 * threads until the deadline.
 */
#include "media/media_manage.h"

#include <chrono>
#include <vector>

#include "media/combine_video.h"
#include "media/convert_lyrics.h"
#include "media/convert_mp3.h"
#include "media/engine_codes.h"

namespace {

constexpr int kMaxMediaThreads = 10;

// Null becomes an empty string, as building a std::string from null is undefined.
std::string textOf(const char* s) { return s != nullptr ? std::string(s) : std::string(); }

}  // namespace

// FFmpeg 5 registers its formats and codecs itself; nothing to set up here.
MediaManage::MediaManage()
    : pool(std::make_shared<common::ThreadPool<BaseMedia>>(
          kMaxMediaThreads, [](const BaseMedia& job) { return job.getCreateTime(); })) {}

MediaManage::~MediaManage() = default;

std::shared_ptr<MediaManage> MediaManage::instance() {
  // Never destroyed, like the other engine singletons: pool threads may still
  // be inside a job while the process runs its static destructors.
  static auto* const holder = new std::shared_ptr<MediaManage>(new MediaManage());
  return *holder;
}

void MediaManage::queue(const std::shared_ptr<BaseMedia>& job) {
  {
    // The job is listed before it is scheduled, so a job that already runs can be found and
    // cancelled by stop.
    common::helper::xscoped_lock lock(jobsLock_);
    jobs_.add(job);
  }
  pool->schedule([job] { job->run(); }, -1, job);
}

void MediaManage::convertVideoToMp3(int id, const char* path, int bitRateChoice) {
  auto job = std::make_shared<ConvertMp3>(textOf(path), id, bitRateChoice);
  job->setReportMode(kReportStandalone);
  queue(job);
}

int MediaManage::combineVideo(const char* videoPath, const char* audioPath) {
  auto job = std::make_shared<CombineVideo>(textOf(videoPath), textOf(audioPath), kCombineVideoId);
  job->setReportMode(kReportStandalone);
  queue(job);
  return kCombineVideoId;
}

void MediaManage::convertSubtitleToLyrics(int id, const char* subtitlePath) {
  queue(std::make_shared<ConvertLyrics>(id, textOf(subtitlePath)));
}

void MediaManage::stop() { stop(common::helper::shutDownDeadline()); }

void MediaManage::stop(common::helper::ShutDownDeadline deadline) {
  // The pool stops before the list is taken, so no queued job starts after the cancels. These run
  // outside the lock, which is held only to empty the list.
  pool->stop();
  std::vector<std::shared_ptr<BaseMedia>> running;
  {
    common::helper::xscoped_lock lock(jobsLock_);
    running = jobs_.takeAll();
  }
  for (auto& job : running) job->cancel();
  running.clear();
  pool->join(common::helper::timeLeft(deadline));
}
