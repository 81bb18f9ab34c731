#pragma once
// An API request over libcurl: GET or POST, the answer body collected in
// memory and reported to the sink with the result code.
#include <atomic>
#include <memory>
#include <string>

#include "download/curl_client_base_implement.h"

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
  // The address the last request ended at, after redirects; empty before.
  std::string getEffectiveUrl();

 private:
  static size_t bodyCallback(char* data, size_t size, size_t nmemb, void* client);

  std::string url;
  std::string effectiveUrl;
  std::atomic<bool> post{false};
  std::atomic<bool> keepAlive{false};
  std::atomic<bool> verifyPeer{true};
};
