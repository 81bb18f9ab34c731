#pragma once
// A synchronous HTTP request on the caller's thread: one call sends a GET or
// POST and returns the answer body, leaving the result code in `status`.
// Must be owned by a shared pointer (its client reports to it).
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "download/curl_client_perform.h"
#include "download/curl_http_base_evnent.h"

class PerformTask : public CurlHttpBaseEvnent, public std::enable_shared_from_this<PerformTask> {
 public:
  explicit PerformTask(int id);
  virtual ~PerformTask();

  CURL_HTTP_BASE_EVNENT_OVERRIDES

  // Every request starts afresh: status -1 (no answer), an empty body and
  // only the headers of this request's document.
  std::string request(const std::string& url, const std::string& data,
                      const std::string& headersJson, bool post);

  // While set, a request in progress ends at its next progress callback
  // and a new one is not sent.
  void setStop(bool on);

  // The cap of a playlist or manifest body: text that a download reads
  // whole before it can start.
  static constexpr std::uint64_t kListBodyCap = std::uint64_t(32) << 20;

  // Bounds the answers of the following requests. Past maxBytes (0: no
  // cap) the request ends with status CURLE_WRITE_ERROR and overCap() true.
  // A judge sees the body of a success answer as it grows until it
  // decides; one that finds it unwanted ends the request at once, with the
  // answer's status and the body that had come.
  void setBodyLimits(std::uint64_t maxBytes, BodyJudge judge = nullptr);
  // About the last request.
  bool overCap() const { return lastOverCap; }
  // Total time of each following request; 0 leaves the default bound.
  void setTimeLimit(std::chrono::milliseconds total) { timeLimit = total; }

  int id;
  // HTTP status when the transfer completed, else the libcurl result code;
  // -1 when no request could be made.
  int status = 200;
  // The address the last request's answer came from, after redirects (the
  // requested one when none was reached).
  std::string finalUrl;

 private:
  std::mutex clientMutex;
  std::atomic<bool> stopped{false};
  std::uint64_t maxBody = 0;
  BodyJudge judge;
  bool lastOverCap = false;
  std::chrono::milliseconds timeLimit{0};
  std::shared_ptr<CurlClientPerform> client;
};
