#pragma once
// Owner of a segmented download in tests: records the child's reports (end
// of a segment, end of the file, giving up) and lets a test wait for the
// end.
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include "download/download_task_base.h"
#include "download/threads_download.h"

class SegmentOwner : public DownloadTaskBase {
 public:
  SegmentOwner() : DownloadTaskBase(77) {}

  size_t writeData(const std::shared_ptr<CurlClientDownload>&, const char*, size_t, size_t nmemb,
                   int64_t, int) override {
    return nmemb;
  }
  void reportProgress(int) override {}
  void onThreadFinished(int, int segment) override {
    std::lock_guard<std::mutex> lock(mutex_);
    finished_.push_back(segment);
    changed_.notify_all();
  }
  void onThreadError(int, int code) override {
    std::lock_guard<std::mutex> lock(mutex_);
    errors_.push_back(code);
    changed_.notify_all();
  }

  // A child reporting to this owner.
  std::shared_ptr<ThreadsDownload> child(const std::string& url, const std::string& path,
                                         int mask = 0xffff) {
    auto c = std::make_shared<ThreadsDownload>(url, path, std::string(), mask, 0);
    c->setParentTask(shared_from_this());
    return c;
  }

  // Waits for the end of the file (true) or a failure report (false).
  bool waitEnd(std::chrono::milliseconds deadline = std::chrono::seconds(30)) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_for(lock, deadline, [this] { return ended() || !errors_.empty(); });
    return ended();
  }
  std::vector<int> errors() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return errors_;
  }
  size_t fileEnds() const {
    std::lock_guard<std::mutex> lock(mutex_);
    size_t n = 0;
    for (int s : finished_) n += s == -1 ? 1 : 0;
    return n;
  }

 private:
  bool ended() const {
    for (int s : finished_) {
      if (s == -1) return true;
    }
    return false;
  }

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<int> finished_;
  std::vector<int> errors_;
};
