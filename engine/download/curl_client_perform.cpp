#include "download/curl_client_perform.h"

#include <utility>


namespace {
using common::helper::xscoped_lock;
}  // namespace

CurlClientPerform::CurlClientPerform(int id, int index,
                                     const std::shared_ptr<CurlHttpBaseEvnent>& s)
    : CurlClientBaseImplement(id, index, s, 0) {}

CurlClientPerform::~CurlClientPerform() = default;

void CurlClientPerform::setUrl(const std::string& u) {
  xscoped_lock guard(settingsMutex);
  url = u;
}

void CurlClientPerform::setBodyLimits(std::uint64_t maxBytes, BodyJudge bodyJudge) {
  xscoped_lock guard(settingsMutex);
  maxBody = maxBytes;
  judge = std::move(bodyJudge);
}

size_t CurlClientPerform::bodyCallback(char* data, size_t size, size_t nmemb, void* client) {
  auto* self = static_cast<CurlClientPerform*>(client);
  const size_t n = size * nmemb;
  xscoped_lock guard(self->settingsMutex);
  if (self->maxBody > 0 && self->body.size() + n > self->maxBody) {
    // Refusing the block ends the transfer.
    self->overCap.store(true);
    return 0;
  }
  self->body.append(data, n);
  if (!self->judge || self->judged) return n;
  long status = 0;
  if (CURL* h = self->handle.load()) curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  // An error answer is the caller's to read, whatever its body.
  if (status < 200 || status >= 300) {
    self->judged = true;
    return n;
  }
  switch (self->judge(self->body)) {
    case BodyVerdict::Wanted:
      self->judged = true;
      break;
    case BodyVerdict::Unwanted:
      self->refusedCode.store(static_cast<int>(status));
      self->refused.store(true);
      return 0;
    case BodyVerdict::Undecided:
      if (self->body.size() >= kJudgeWindow) self->judged = true;
      break;
  }
  return n;
}

bool CurlClientPerform::prepare() {
  CURL* h = handle.load();
  if (!h) return false;
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, 10L);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &CurlClientPerform::bodyCallback);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, this);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  // Stop and shut-down reach the request through its progress callback.
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &CurlClientBaseImplement::xferInfo);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, static_cast<CurlClientBaseImplement*>(this));
  applyCookieOptions(h);
  applyProxyOptions(h);
  if (keepAlive.load()) applyCommonConnectionOptions(h, true);
  // A server that takes the request and then says nothing must not hold
  // the caller: the stall check of every transfer. A trickle is for the
  // caller's total limit to end.
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, kDefaultStallSeconds);
  if (const long total = totalLimitMs.load(); total > 0) {
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, total);
  }
  std::string agent;
  {
    xscoped_lock guard(settingsMutex);
    agent = userAgent;
  }
  if (!agent.empty()) curl_easy_setopt(h, CURLOPT_USERAGENT, agent.c_str());
  return true;
}

void CurlClientPerform::perform() {
  // The header list is owned by the borrowing and set on the handle there.
  CurlObject borrow = borrowHandle(buildHeaderList());
  if (!lockSink()) return;
  beginTransfer();
  if (!borrow.getHandle()) {
    // A request without a handle is a failed request.
    recordCode(CURLE_FAILED_INIT);
    if (auto s = lockSink()) s->onPerformResult(shared_from_this(), CURLE_FAILED_INIT, getBody());
    return;
  }
  if (!prepare()) return;
  CURL* h = handle.load();
  std::string target;
  {
    xscoped_lock guard(settingsMutex);
    body.clear();
    judged = false;
    target = url;
  }
  overCap.store(false);
  refused.store(false);
  refusedCode.store(0);
  target = buildUrl(target);
  const std::string postBody = buildPostBody();
  curl_easy_setopt(h, CURLOPT_URL, target.c_str());
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, 60L);
  applyCertificateOptions(h);
  if (post.load()) {
    // An empty body is still given: without one libcurl would read the body
    // from standard input.
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(postBody.size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, postBody.data());
    curl_easy_setopt(h, CURLOPT_POST, 1L);
  } else {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  }
  const bool ok = doPerform();
  {
    char* reached = nullptr;
    xscoped_lock guard(settingsMutex);
    effectiveUrl.clear();
    if (curl_easy_getinfo(h, CURLINFO_EFFECTIVE_URL, &reached) == CURLE_OK && reached) {
      effectiveUrl = reached;
    }
  }
  if (!keepAlive.load()) running.store(false);
  if (ok) {
    if (auto s = lockSink()) s->onPerformResult(shared_from_this(), 200, getBody());
  }
}

std::string CurlClientPerform::getEffectiveUrl() {
  xscoped_lock guard(settingsMutex);
  return effectiveUrl;
}
