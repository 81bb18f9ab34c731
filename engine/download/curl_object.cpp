#include "download/curl_object.h"

#include <utility>

#include "download/download_manage.h"
#include "download/download_task_base.h"

CurlObject::CurlObject(std::atomic<CURL*>* mirror, CurlSlist headers,
                       std::shared_ptr<DownloadTaskBase> owner, bool unitHeld,
                       std::string protocols)
    : mirror_(mirror),
      headers_(std::move(headers)),
      protocols_(protocols.empty() ? std::string(kWebProtocols) : std::move(protocols)),
      owner_(std::move(owner)),
      holdsUnit_(unitHeld && owner_ != nullptr) {}

CurlObject::~CurlObject() { release(); }

CURL* CurlObject::getHandle() {
  failure_ = NoFailure;
  if (owner_ && !holdsUnit_) {
    if (!owner_->takeConnection()) {
      failure_ = QuotaUsedUp;
      return nullptr;
    }
    holdsUnit_ = true;
  }
  acquireHandle();
  if (!handle_) {
    // No transfer will use the unit: give it back at once.
    if (holdsUnit_) {
      owner_->returnConnection();
      holdsUnit_ = false;
    }
    failure_ = NoHandle;
    return nullptr;
  }
  if (headers_) curl_easy_setopt(handle_.get(), CURLOPT_HTTPHEADER, headers_.get());
  // Pooled handles are reset on release, so every borrowing sets these anew.
  curl_easy_setopt(handle_.get(), CURLOPT_PROTOCOLS_STR, protocols_.c_str());
  curl_easy_setopt(handle_.get(), CURLOPT_REDIR_PROTOCOLS_STR, protocols_.c_str());
  if (mirror_) mirror_->store(handle_.get());
  return handle_.get();
}

void CurlObject::acquireHandle() {
  if (!handle_) handle_ = DownloadManage::instance()->acquireCurlHandle();
}

void CurlObject::release() {
  if (mirror_) mirror_->store(nullptr);
  if (handle_) {
    // The handle keeps pointing at the header list until it is reset in
    // the pool, so it goes back before the list is freed.
    DownloadManage::instance()->releaseCurlHandle(std::move(handle_));
  }
  headers_.reset();
  if (holdsUnit_ && owner_) owner_->returnConnection();
  holdsUnit_ = false;
  owner_.reset();
}
