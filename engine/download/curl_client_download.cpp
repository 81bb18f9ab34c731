#include "download/curl_client_download.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <thread>

#include "core/work_implement.h"
#include "download/download_task_base.h"
#include "download/thread_download_record.h"
#include "helper/string_helpers.h"

namespace {
using common::helper::iequalsString;
using common::helper::trimString;
using common::helper::xscoped_lock;

const char* const kDownloadAgent =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/98.0.4758.102 Safari/537.36";
const char* const kProbeAgent =
    "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/36.0.1985.143 Safari/537.36";

// Progress callback of the size probe: it only listens for a stop.
int probeXferInfo(void* client, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* self = static_cast<CurlClientDownload*>(client);
  return (self->isStopped() || CurlClientBaseImplement::transfersAborted()) ? 1 : 0;
}

bool isSuccess(int code) { return code == 0 || code == 200 || code == 206; }
}  // namespace

int64_t CurlClientDownload::nextClientId() {
  static std::atomic<int64_t> counter{0};
  return counter.fetch_add(1) + 1;
}

CurlClientDownload::CurlClientDownload(int id, int index,
                                       const std::shared_ptr<CurlHttpBaseEvnent>& s,
                                       const std::shared_ptr<DownloadTaskBase>& data)
    : CurlClientBaseImplement(id, index, s, 1), dataSink(data), objectId(nextClientId()) {
  intOption = 7200;
}

CurlClientDownload::~CurlClientDownload() = default;

void CurlClientDownload::setUrl(const std::string& u, bool verify) {
  xscoped_lock guard(settingsMutex);
  url = u;
  // Turning verification off is not honoured: a certificate that fails is
  // a failed transfer.
  (void)verify;
}

std::string CurlClientDownload::getUrl() {
  xscoped_lock guard(settingsMutex);
  return url;
}

int64_t CurlClientDownload::getId() const {
  xscoped_lock guard(idLock);
  return objectId;
}

void CurlClientDownload::renewId() {
  xscoped_lock guard(idLock);
  objectId = nextClientId();
}

void CurlClientDownload::setMaxRecvSpeed(int64_t bytesPerSecond) {
  if (!handle.load()) return;
  wantedRecvCap.store(bytesPerSecond);
}

bool CurlClientDownload::isRunning() const { return running.load() && handle.load() != nullptr; }

void CurlClientDownload::setRecord(const std::shared_ptr<ThreadDownloadRecord>& r) {
  xscoped_lock guard(settingsMutex);
  record = r;
}

void CurlClientDownload::setOwner(const std::shared_ptr<DownloadTaskBase>& o) {
  xscoped_lock guard(settingsMutex);
  owner = o;
}

void CurlClientDownload::takeRecvCap() {
  const int64_t wanted = wantedRecvCap.load();
  if (wanted == recvCap) return;
  // A new cap starts a new measurement.
  recvCap = wanted;
  paceStart = std::chrono::steady_clock::now();
  paceBytes = 0;
}

void CurlClientDownload::applyTransferRequests(CURL* h) {
  takeRecvCap();
  CurlClientBaseImplement::applyTransferRequests(h);
}

void CurlClientDownload::pace(size_t bytes) {
  // A cap asked for while this block was delivered holds from this block on.
  takeRecvCap();
  if (recvCap <= 0) return;
  paceBytes += static_cast<int64_t>(bytes);
  // Held back block by block, so the pace is even and the average since the
  // cap took effect never exceeds it. Short slices keep a stop prompt.
  auto due = paceStart + std::chrono::microseconds(paceBytes * 1000000 / recvCap);
  // After a stall (a slow server) the transfer may catch up by one second's
  // worth at most, not by all the time it lost.
  const auto credit = std::chrono::steady_clock::now() - std::chrono::seconds(1);
  if (due < credit) {
    paceStart += credit - due;
    due = credit;
  }
  for (;;) {
    if (stop.load() || transfersAborted()) return;
    const auto now = std::chrono::steady_clock::now();
    if (now >= due) return;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
        due - now, std::chrono::milliseconds(50)));
  }
}

size_t CurlClientDownload::writeCallback(char* data, size_t size, size_t nmemb, void* client) {
  return static_cast<CurlClientDownload*>(client)->onWrite(data, size, nmemb);
}

size_t CurlClientDownload::onWrite(const char* data, size_t size, size_t nmemb) {
  ++writeCalls;
  if (writeCalls == 1) {
    long status = 0;
    if (CURL* h = handle.load()) curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    response.store(status);
  }
  auto target = dataSink.lock();
  if (!target) return 0;
  auto self = std::static_pointer_cast<CurlClientDownload>(shared_from_this());
  const size_t n = target->writeData(self, data, size, nmemb, position, writeCalls);
  position += static_cast<int64_t>(n * size);
  if (rangeEnd > 0 && position >= rangeEnd) position = rangeEnd;
  pace(n * size);
  return n * size;
}

void CurlClientDownload::perform() {
  if (running.load() && handle.load()) return;
  pauseCode.store(0);
  std::unique_lock<common::helper::xrecursive_mutex> runLock(lock);

  std::shared_ptr<ThreadDownloadRecord> rec;
  std::shared_ptr<DownloadTaskBase> quotaOwner;
  std::string target;
  {
    xscoped_lock guard(settingsMutex);
    rec = record;
    quotaOwner = owner.lock();
    target = url;
  }
  if (rec) {
    if (rec->isFinished()) {
      WorkImplement::debugLog("CurlClientDownload have done, threadidx: ", rec->idx.load(), " ");
      return;
    }
    WorkImplement::debugLog("CurlClientDownload download run, threadidx: ", rec->idx.load(),
                            ", id: ", getId(), " ");
    position = rec->start.load() + rec->writed.load();
    rangeEnd = rec->stop.load();
  }
  writeCalls = 0;
  stop.store(false);
  running.store(true);
  response.store(0);
  wantedRecvCap.store(-1);
  recvCap = -1;
  beginTransfer();
  WorkImplement::debugLog("perfromUrl");
  WorkImplement::debugLog(target);

  const std::string postBody = buildPostBody();
  CurlObject borrow(&handle, buildHeaderList(), quotaOwner);
  CURL* h = borrow.getHandle();
  if (!h) {
    running.store(false);
    if (borrow.failure() != CurlObject::NoHandle) return;  // quota used up: no report
    recordCode(CURLE_FAILED_INIT);
    runLock.unlock();
    if (auto s = lockSink()) s->onDownloadDone(shared_from_this(), info->code.load(), std::string());
    return;
  }

  curl_easy_setopt(h, CURLOPT_URL, target.c_str());
  applyCertificateOptions(h);
  if (!postBody.empty()) {
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(postBody.size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, postBody.data());
  }
  applyCookieOptions(h);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &CurlClientBaseImplement::xferInfo);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, static_cast<CurlClientBaseImplement*>(this));
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &CurlClientDownload::writeCallback);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, this);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 5L);
  // No total time limit (a long download must not be cut), but a stalled
  // one ends.
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, 100L);
  curl_easy_setopt(h, CURLOPT_USERAGENT, kDownloadAgent);
  applyCommonConnectionOptions(h, false);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  applyProxyOptions(h);
  std::string range;
  if (rangeEnd > 0) {
    range = std::to_string(position) + "-" + std::to_string(rangeEnd);
    curl_easy_setopt(h, CURLOPT_RANGE, range.c_str());
  }
  ++requestCount;
  std::string agent;
  {
    xscoped_lock guard(settingsMutex);
    agent = userAgent;
  }
  if (!agent.empty()) curl_easy_setopt(h, CURLOPT_USERAGENT, agent.c_str());

  doPerform();
  const int code = info->code.load();
  if (code == 302) {
    const std::string next = getRedirectUrl();
    xscoped_lock guard(settingsMutex);
    url = next;
  }
  if (rec) {
    WorkImplement::debugLog("download error threadidx: ", rec->idx.load(), ", code:", code);
  } else {
    WorkImplement::debugLog("CurlClientBaseImplement::perform url ", target, ", code:", code);
  }
  borrow.release();
  runLock.unlock();
  running.store(false);
  if (auto s = lockSink()) s->onDownloadDone(shared_from_this(), code, std::string());
  if (quotaOwner && rec && isSuccess(code)) quotaOwner->cleanThreadRecordInfo(rec->idx.load());
  running.store(false);
}

size_t CurlClientDownload::headerCallback(char* data, size_t size, size_t nmemb, void* client) {
  static_cast<CurlClientDownload*>(client)->onHeaderLine(std::string(data, size * nmemb));
  return size * nmemb;
}

size_t CurlClientDownload::discardCallback(char*, size_t size, size_t nmemb, void*) {
  return size * nmemb;
}

void CurlClientDownload::onHeaderLine(const std::string& line) {
  // Every answer of a redirect chain starts over.
  if (line.compare(0, 5, "HTTP/") == 0) {
    acceptRanges.store(false);
    return;
  }
  const size_t colon = line.find(':');
  if (colon == std::string::npos) return;
  std::string name = line.substr(0, colon);
  std::string value = line.substr(colon + 1);
  trimString(name, " \t");
  trimString(value, " \t\r\n");
  // Header names carry no case (HTTP/2 sends them in lower case).
  if (iequalsString(name, "Accept-Ranges") && iequalsString(value, "bytes")) {
    acceptRanges.store(true);
  }
}

bool CurlClientDownload::pauseUnlessStopped(int ms) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < end) {
    if (stop.load() || transfersAborted()) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return !(stop.load() || transfersAborted());
}

int64_t CurlClientDownload::getFileSize(std::string& probeUrl, const std::string& proxyText,
                                        const std::string& userPwd, int& code, bool& usedProxy,
                                        const std::string& headersJson) {
  usedProxy = false;
  code = -1;
  HeaderMap probeHeaders;
  forEachHeadersDocumentEntry(
      headersJson, [&probeHeaders](const std::string& group, const std::string& name,
                                   const std::string& value) {
        if (group == "headers" && headerAcceptable(name, value)) probeHeaders[name] = value;
      });
  CurlObject borrow(&handle, makeHeaderList(probeHeaders));
  CURL* h = borrow.getHandle();
  if (!h) {
    code = CURLE_FAILED_INIT;
    return 0;
  }
  const long bound = probeTimeoutMs.load();
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (stop.load() || transfersAborted()) {
      code = CURLE_ABORTED_BY_CALLBACK;
      return 0;
    }
    acceptRanges.store(false);
    curl_easy_setopt(h, CURLOPT_URL, probeUrl.c_str());
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, 5L);
    applyCertificateOptions(h);
    curl_easy_setopt(h, CURLOPT_HEADER, 1L);
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &CurlClientDownload::headerCallback);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &CurlClientDownload::discardCallback);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(h, CURLOPT_USERAGENT, kProbeAgent);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, std::min(bound, 60000L));
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, bound);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &probeXferInfo);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, this);
    if (!proxyText.empty()) {
      usedProxy = true;
      curl_easy_setopt(h, CURLOPT_PROXY, proxyText.c_str());
      if (!userPwd.empty()) curl_easy_setopt(h, CURLOPT_PROXYUSERPWD, userPwd.c_str());
      WorkImplement::debugLog(probeUrl, " use proxy server: ", proxyText);
    } else {
      curl_easy_setopt(h, CURLOPT_PROXY, "");
    }

    int64_t length = -1;
    const CURLcode rc = curl_easy_perform(h);
    if (rc != CURLE_OK) {
      code = rc;
      if (rc == CURLE_ABORTED_BY_CALLBACK) return 0;
    } else {
      curl_off_t announced = -1;
      curl_easy_getinfo(h, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
      length = announced;
      long status = 0;
      curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
      code = static_cast<int>(status);
      char* effective = nullptr;
      if (curl_easy_getinfo(h, CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK && effective) {
        probeUrl = effective;
      }
    }
    if (code == 200) return length;
    if (attempt == 0 && !pauseUnlessStopped(300)) {
      code = CURLE_ABORTED_BY_CALLBACK;
      return 0;
    }
  }
  return 0;
}
