#pragma once
// How a libcurl client reports to the object that drives it. Implementers
// give every report they do not use an empty body.
#include <cstdint>
#include <memory>
#include <string>

class CurlClientBaseImplement;

class CurlHttpBaseEvnent {
 public:
  virtual ~CurlHttpBaseEvnent() = default;

  // A transfer ended without HTTP 200, or an API request ended (any result).
  virtual void onPerformResult(const std::shared_ptr<CurlClientBaseImplement>& client, int code,
                               const std::string& body) = 0;
  virtual void onDownloadProgress(const std::shared_ptr<CurlClientBaseImplement>& client, int code,
                                  int64_t total, int64_t now, int speed) = 0;
  // A download run ended; code is the client's recorded result.
  virtual void onDownloadDone(const std::shared_ptr<CurlClientBaseImplement>& client, int code,
                              const std::string& message) = 0;
  virtual void onUploadProgress(const std::shared_ptr<CurlClientBaseImplement>& client, int code,
                                int64_t total, int64_t now, int speed) = 0;
};

// The four operations as every implementer declares them, in the interface's
// order. An implementer defines all four and gives those it does not handle
// an empty body.
#define CURL_HTTP_BASE_EVNENT_OVERRIDES                                                         \
  void onPerformResult(const std::shared_ptr<CurlClientBaseImplement>& client, int code,       \
                       const std::string& body) override;                                      \
  void onDownloadProgress(const std::shared_ptr<CurlClientBaseImplement>& client, int code,    \
                          int64_t total, int64_t now, int speed) override;                     \
  void onDownloadDone(const std::shared_ptr<CurlClientBaseImplement>& client, int code,        \
                      const std::string& message) override;                                    \
  void onUploadProgress(const std::shared_ptr<CurlClientBaseImplement>& client, int code,      \
                        int64_t total, int64_t now, int speed) override;
