/*
 * Sends one blocking HTTP request through a client built for it, then copies the outcome into
 * status, finalUrl and the over-cap flag before handing back the body. The event callbacks are
 * empty because the result is read from the client once perform() returns. A stop may come from
 * another thread, so the client pointer is published under clientMutex and works together with the
 * atomic stop flag.
 */
#include "download/perform_task.h"

#include <utility>

#include "download/proxy_store.h"
#include "download/curl_client_perform.h"

namespace {
const char* const kRequestAgent =
    "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/36.0.1985.143 Safari/537.36";
}  // namespace

PerformTask::PerformTask(int requestId) : id(requestId) {}

PerformTask::~PerformTask() = default;

void PerformTask::onPerformResult(const std::shared_ptr<CurlClientBaseImplement>&, int,
                                  const std::string&) {}
void PerformTask::onDownloadProgress(const std::shared_ptr<CurlClientBaseImplement>&, int, int64_t,
                                     int64_t, int) {}
void PerformTask::onDownloadDone(const std::shared_ptr<CurlClientBaseImplement>&, int,
                                 const std::string&) {}
void PerformTask::onUploadProgress(const std::shared_ptr<CurlClientBaseImplement>&, int, int64_t,
                                   int64_t, int) {}

std::string PerformTask::request(const std::string& url, const std::string& data,
                                 const std::string& headersJson, bool post) {
  status = -1;
  finalUrl = url;
  lastOverCap = false;
  // With no shared pointer owning the task, lock() gives null and the request ends with status -1;
  // shared_from_this() would throw instead.
  auto self = weak_from_this().lock();
  if (!self) return std::string();

  // A fresh client per request: nothing of an earlier request (headers,
  // parameters, body, result) can leak into this one.
  auto fresh = std::make_shared<CurlClientPerform>(id, -1, self);
  {
    std::lock_guard<std::mutex> guard(clientMutex);
    // The client is stored before the flag is read, while setStop() sets the flag before it takes
    // the lock. A stop that comes too late for the check below therefore finds this client.
    client = fresh;
    // Stopped before it began (a cancel while the caller was on its way
    // here): no request is sent at all.
    if (stopped.load()) {
      status = CURLE_ABORTED_BY_CALLBACK;
      return std::string();
    }
  }
  client->setPost(true);
  client->setKeepAlive(true);
  client->setVerifyPeer(true);
  client->setUrl(url);
  client->setPostData(data);
  if (!headersJson.empty()) client->setHeadersJson(headersJson);
  client->setHeader("Content-type", "application/json");
  const auto proxy = ProxyStore::get();
  client->setProxy(proxy.proxy, proxy.proxyUserPwd);
  client->setPost(post);
  client->setUserAgent(kRequestAgent);
  client->setBodyLimits(maxBody, judge);
  client->setTimeLimit(timeLimit);
  client->perform();
  // Without a result, status keeps the -1 set on entry.
  if (client->hasResult()) status = client->getCode();
  lastOverCap = client->bodyOverCap();
  // This must come after the code is read: for a body the judge refused, the answer's own status
  // replaces the code of the cut transfer.
  if (client->bodyRefused()) status = client->refusedStatus();
  finalUrl = client->getEffectiveUrl();
  if (finalUrl.empty()) finalUrl = url;
  return client->takeBody();
}

void PerformTask::setBodyLimits(std::uint64_t maxBytes, BodyJudge bodyJudge) {
  maxBody = maxBytes;
  judge = std::move(bodyJudge);
}

void PerformTask::setStop(bool on) {
  // The flag outlives the client, so later requests are held back too until setStop(false) clears
  // it.
  stopped.store(on);
  std::lock_guard<std::mutex> guard(clientMutex);
  if (client) client->setStopFlag(on);
}
