#pragma once
// One fetch of a link into a file that ends on its own: besides the stall
// check of the transfer it has a total deadline (tries included) and a cap
// on the bytes that arrive, and another thread may cancel it. Used for
// what the script side fetches from outside: the updater's version
// document, CA file and packages, and the suggestion answers.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

class CappedFetch;

struct FetchLimits {
  std::chrono::milliseconds total;
  std::uint64_t maxBytes;
};

class BoundedFetch {
 public:
  // protocols, connect and stall limits as FastDownloadTask takes them.
  BoundedFetch(const std::string& url, const std::string& path, const FetchLimits& limits,
               const std::string& protocols, long connectSeconds, long stallSeconds);
  ~BoundedFetch();
  BoundedFetch(const BoundedFetch&) = delete;
  BoundedFetch& operator=(const BoundedFetch&) = delete;

  // Up to `tries` runs while worthRetry(code) holds, 200 ms apart: 0 on
  // success, else the last code (-1 when the fetch was given up without
  // one). A failed fetch leaves nothing at path.
  int run(int tries, const std::function<bool(int)>& worthRetry);
  // From any thread: the transfer in progress ends within about a second.
  void cancel();

  bool pastDeadline() const { return pastDeadline_.load(); }
  bool overCap() const;
  bool cancelled() const { return cancelled_.load(); }

 private:
  void watch(std::chrono::steady_clock::time_point deadline);

  const std::string path_;
  const FetchLimits limits_;
  std::shared_ptr<CappedFetch> task_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool done_ = false;  // under mutex_
  std::atomic<bool> pastDeadline_{false};
  std::atomic<bool> cancelled_{false};
};
