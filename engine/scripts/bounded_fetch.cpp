#include "scripts/bounded_fetch.h"

#include <cstdio>
#include <thread>

#include "download/fast_download_task.h"

namespace {
bool isSuccess(int code) { return code == 0 || code == 200 || code == 206; }
}  // namespace

// The transfer with the cap on what arrives: past it the body is refused,
// which ends the transfer with a write error.
class CappedFetch : public FastDownloadTask {
 public:
  CappedFetch(const std::string& url, const std::string& path, std::uint64_t maxBytes)
      : FastDownloadTask(-1, url, path, std::string()), maxBytes_(maxBytes) {}

  size_t writeData(const std::shared_ptr<CurlClientDownload>& from, const char* data, size_t size,
                   size_t nmemb, int64_t offset, int callCount) override {
    // Counted over every try, error bodies included: all of it is traffic.
    received_ += static_cast<std::uint64_t>(size) * nmemb;
    if (received_ > maxBytes_) {
      overCap_.store(true);
      return 0;
    }
    return FastDownloadTask::writeData(from, data, size, nmemb, offset, callCount);
  }
  bool overCap() const { return overCap_.load(); }

 private:
  const std::uint64_t maxBytes_;
  std::uint64_t received_ = 0;  // touched only by the transfer's own thread
  std::atomic<bool> overCap_{false};
};

BoundedFetch::BoundedFetch(const std::string& url, const std::string& path,
                           const FetchLimits& limits, const std::string& protocols,
                           long connectSeconds, long stallSeconds)
    : path_(path), limits_(limits), task_(std::make_shared<CappedFetch>(url, path, limits.maxBytes)) {
  task_->setTransferLimits(protocols, connectSeconds, stallSeconds);
}

BoundedFetch::~BoundedFetch() = default;

bool BoundedFetch::overCap() const { return task_->overCap(); }

void BoundedFetch::cancel() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    cancelled_.store(true);
  }
  wake_.notify_all();
}

void BoundedFetch::watch(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (wake_.wait_until(lock, deadline, [this] { return done_ || cancelled_.load(); })) {
    if (done_) return;
  } else {
    pastDeadline_.store(true);
  }
  // The transfer's progress callback sees the stop also while nothing
  // arrives. Asked again each second until the run returns: a stop asked
  // for while a try was setting up its transfer is not lost.
  do {
    task_->setStop(true);
  } while (!wake_.wait_for(lock, std::chrono::seconds(1), [this] { return done_; }));
}

int BoundedFetch::run(int tries, const std::function<bool(int)>& worthRetry) {
  const auto deadline = std::chrono::steady_clock::now() + limits_.total;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    done_ = false;
  }
  std::thread watcher([this, deadline] { watch(deadline); });
  auto ended = [this] { return pastDeadline() || cancelled() || overCap(); };
  int code = -1;
  for (int i = 0; i < tries && !ended(); ++i) {
    if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(200));
    code = task_->runOnce();
    if (isSuccess(code) || ended() || !worthRetry(code)) break;
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    done_ = true;
  }
  wake_.notify_all();
  watcher.join();
  if (isSuccess(code) && !ended()) return 0;
  // Whatever a cut-off fetch left is no result.
  std::remove(path_.c_str());
  return isSuccess(code) ? -1 : code;
}
