#pragma once
// Owner of the LAME encoder instances: maps the caller's handles to their
// instances and runs each instance's loop on a pool of up to 3 threads, so
// callers never wait for the encoder.
#include <map>
#include <memory>

#include "helper/shut_down_deadline.h"
#include "helper/thread_pool.h"
#include "helper/xthread.h"
#include "media/lame_object.h"
#include "media/live_jobs.h"

class LameObjManage {
 public:
  static std::shared_ptr<LameObjManage> instance();
  // The manager when it was created, else null (shut-down need not make one).
  static std::shared_ptr<LameObjManage> existing();

  virtual ~LameObjManage();
  LameObjManage(const LameObjManage&) = delete;
  LameObjManage& operator=(const LameObjManage&) = delete;

  // Starts an instance under `handle` and returns the handle. An instance
  // already under that handle is ended first (its MP3 is completed). The
  // last argument is replaced by the size of the file at the target path.
  int beginLameMp3Coder(int handle, const char* targetPath, int sampleRate, int channels,
                        int reserved, int sizeHint);
  // 0 when a copy of the block was queued, -1 when no instance has the handle.
  int encodeMp3FromPcmdata(int handle, const void* pcm, int length, int position);
  // Queues the end of the instance and forgets the handle.
  void closeLameMp3Coder(int handle);
  std::shared_ptr<LameObject> findCoder(int handle);

  // Shut-down: no instance starts any more, running ones stop without
  // replacing their targets, and the pool's threads are waited for a
  // bounded time. Later calls start nothing.
  void stop();
  // The same, its wait bounded by the shut-down's deadline.
  void stop(common::helper::ShutDownDeadline deadline);

 private:
  LameObjManage();
  // An instance whose loop returned no longer answers to its handle.
  void release(int handle, const std::shared_ptr<LameObject>& coder);

  common::helper::xrecursive_mutex lock_;
  std::map<int, std::shared_ptr<LameObject>> coders_;
  std::shared_ptr<common::ThreadPool<LameObject>> pool_;
  LiveJobs<LameObject> started_;
  bool stopped_ = false;
};
