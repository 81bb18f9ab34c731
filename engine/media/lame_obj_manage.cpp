/*
 * Gives each caller handle an encoder instance and runs that instance's loop as a pool job. PCM
 * goes to the instance found in the handle map, and the job drains its queue. The map, the weak
 * list of started instances and the stop flag share one lock. Shut-down empties the map, aborts
 * the instances still alive and then joins the pool.
 */
#include "media/lame_obj_manage.h"

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include "media/file_ops.h"

namespace {

using common::helper::xscoped_lock;

constexpr int kMaxLameThreads = 3;

// Never destroyed: pool threads may still be inside an instance while the
// process runs its static destructors.
std::atomic<std::shared_ptr<LameObjManage>*> gManager{nullptr};

}  // namespace

LameObjManage::LameObjManage()
    : pool_(std::make_shared<common::ThreadPool<LameObject>>(
          kMaxLameThreads, [](const LameObject& coder) { return coder.getCreateTime(); })) {}

LameObjManage::~LameObjManage() = default;

std::shared_ptr<LameObjManage> LameObjManage::instance() {
  static std::shared_ptr<LameObjManage>* const holder = [] {
    auto* made = new std::shared_ptr<LameObjManage>(new LameObjManage());
    gManager.store(made);
    return made;
  }();
  return *holder;
}

std::shared_ptr<LameObjManage> LameObjManage::existing() {
  auto* holder = gManager.load();
  return holder ? *holder : nullptr;
}

int LameObjManage::beginLameMp3Coder(int handle, const char* targetPath, int sampleRate,
                                     int channels, int reserved, int /*sizeHint*/) {
  const std::string target = targetPath != nullptr ? targetPath : "";
  xscoped_lock lock(lock_);
  // After a stop the handle comes back as usual but has no instance, so blocks sent to it get -1.
  if (stopped_) return handle;
  auto coder = std::make_shared<LameObject>(handle, target, sampleRate, channels, reserved,
                                            media::fileSize(target));
  auto old = coders_.find(handle);
  if (old != coders_.end()) {
    // The old instance still encodes what was queued before its end mark, and the new one holds
    // back its own start until then.
    old->second->pushEnd();
    coder->setPredecessor(old->second);
  }
  coders_[handle] = coder;
  started_.add(coder);
  pool_->schedule(
      [this, handle, coder] {
        coder->encodeRun();
        release(handle, coder);
      },
      -1, coder);
  return handle;
}

int LameObjManage::encodeMp3FromPcmdata(int handle, const void* pcm, int length, int position) {
  if (length < 0 || (pcm == nullptr && length > 0)) return -1;
  auto coder = findCoder(handle);
  if (!coder) return -1;
  // Pushed outside the lock; the shared pointer keeps the instance alive if the handle is closed
  // meanwhile. A block that lands behind the end mark is not encoded.
  coder->pushPcm(pcm, length, position);
  return 0;
}

void LameObjManage::closeLameMp3Coder(int handle) {
  xscoped_lock lock(lock_);
  auto it = coders_.find(handle);
  if (it == coders_.end()) return;
  it->second->pushEnd();
  coders_.erase(it);
}

std::shared_ptr<LameObject> LameObjManage::findCoder(int handle) {
  xscoped_lock lock(lock_);
  auto it = coders_.find(handle);
  return it != coders_.end() ? it->second : nullptr;
}

void LameObjManage::release(int handle, const std::shared_ptr<LameObject>& coder) {
  xscoped_lock lock(lock_);
  auto it = coders_.find(handle);
  // The handle may have been begun again by now; without the comparison an old loop would erase
  // its successor.
  if (it != coders_.end() && it->second == coder) coders_.erase(it);
}

void LameObjManage::stop() { stop(common::helper::shutDownDeadline()); }

void LameObjManage::stop(common::helper::ShutDownDeadline deadline) {
  std::vector<std::shared_ptr<LameObject>> live;
  {
    xscoped_lock lock(lock_);
    stopped_ = true;
    coders_.clear();
    live = started_.takeAll();
  }
  // The lock is free again here: a job that ends calls release, which needs it, and the join would
  // otherwise wait in vain.
  pool_->stop();
  for (auto& coder : live) coder->abort();
  live.clear();
  pool_->join(common::helper::timeLeft(deadline));
}
