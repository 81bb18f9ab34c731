#pragma once
// One borrowing of a pooled libcurl easy handle for one transfer. The object
// also owns the transfer's header list and, for connections that count
// against a task's connection quota, holds one unit of that quota while it
// holds the handle.
#include <curl/curl.h>

#include <atomic>
#include <memory>
#include <string>

class DownloadTaskBase;

struct CurlEasyDeleter {
  void operator()(CURL* h) const {
    if (h) curl_easy_cleanup(h);
  }
};
struct CurlSlistDeleter {
  void operator()(curl_slist* l) const {
    if (l) curl_slist_free_all(l);
  }
};
using CurlHandle = std::unique_ptr<CURL, CurlEasyDeleter>;
using CurlSlist = std::unique_ptr<curl_slist, CurlSlistDeleter>;

class CurlObject : public std::enable_shared_from_this<CurlObject> {
 public:
  // Schemes a transfer and its redirects may use unless its client allows
  // others: a link or a redirect must never reach local files or make the
  // engine talk another protocol to some host.
  static constexpr const char* kWebProtocols = "http,https";

  // Why getHandle returned null.
  enum Failure { NoFailure = 0, QuotaUsedUp = 1, NoHandle = 2 };

  // mirror: the client's copy of the borrowed handle, kept in step and
  // cleared when the handle goes back (may be null). unitHeld: the caller
  // already took the owner's quota unit for this transfer (when it queued
  // it); the object then takes none and gives that one back. protocols:
  // the schemes allowed for the transfer and for every redirect it follows.
  CurlObject(std::atomic<CURL*>* mirror, CurlSlist headers,
             std::shared_ptr<DownloadTaskBase> owner = {}, bool unitHeld = false,
             std::string protocols = kWebProtocols);
  virtual ~CurlObject();
  CurlObject(const CurlObject&) = delete;
  CurlObject& operator=(const CurlObject&) = delete;

  // The handle for the transfer, with the header list and the allowed
  // schemes set on it; null when
  // the owner's quota is used up or no handle could be had (see failure()).
  CURL* getHandle();
  void acquireHandle();
  // Gives the handle back to the pool and the quota unit back to the owner.
  void release();

  Failure failure() const { return failure_; }

 private:
  std::atomic<CURL*>* mirror_;
  CurlHandle handle_;
  CurlSlist headers_;
  const std::string protocols_;
  std::shared_ptr<DownloadTaskBase> owner_;
  bool holdsUnit_ = false;
  Failure failure_ = NoFailure;
};
