#pragma once
// An API request over libcurl: GET or POST, the answer body collected in
// memory and reported to the sink with the result code.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "download/curl_client_base_implement.h"

// What a judge of the first bytes of an answer says.
enum class BodyVerdict { Undecided, Wanted, Unwanted };
using BodyJudge = std::function<BodyVerdict(const std::string& bodySoFar)>;

class CurlClientPerform : public CurlClientBaseImplement {
 public:
  CurlClientPerform(int callbackId, int threadIndex,
                    const std::shared_ptr<CurlHttpBaseEvnent>& sink);
  ~CurlClientPerform() override;

  void perform() override;
  void setUrl(const std::string& url);
  // Sets the options of an API request on the borrowed handle.
  bool prepare();

  void setPost(bool on) { post.store(on); }
  void setKeepAlive(bool on) { keepAlive.store(on); }
  // Kept for callers; certificates are always verified.
  void setVerifyPeer(bool on) { verifyPeer.store(on); }
  // Total time of each following perform, replacing the keep-alive
  // options' bound; 0 leaves that bound (or none).
  void setTimeLimit(std::chrono::milliseconds total) { totalLimitMs.store(total.count()); }
  // The address the last request ended at, after redirects; empty before.
  std::string getEffectiveUrl();

  // Bounds on the body of the following performs. Past maxBytes (0: no
  // cap) the transfer ends with a write error and bodyOverCap() holds.
  // While the answer is a success (2xx), judge sees the body so far after
  // each block until it decides; Unwanted ends the transfer the same way,
  // with bodyRefused() and the answer's status in refusedStatus().
  void setBodyLimits(std::uint64_t maxBytes, BodyJudge judge);
  bool bodyOverCap() const { return overCap.load(); }
  bool bodyRefused() const { return refused.load(); }
  int refusedStatus() const { return refusedCode.load(); }

 private:
  static size_t bodyCallback(char* data, size_t size, size_t nmemb, void* client);

  // A judge undecided after this many bytes is not asked again: the cap
  // and the caller decide on the whole body.
  static constexpr std::size_t kJudgeWindow = 64 * 1024;

  std::string url;
  std::string effectiveUrl;
  // Under settingsMutex.
  std::uint64_t maxBody = 0;
  BodyJudge judge;
  bool judged = false;
  std::atomic<bool> overCap{false};
  std::atomic<bool> refused{false};
  std::atomic<int> refusedCode{0};
  std::atomic<bool> post{false};
  std::atomic<bool> keepAlive{false};
  std::atomic<bool> verifyPeer{true};
  std::atomic<long> totalLimitMs{0};
};
