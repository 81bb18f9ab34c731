#include "download/curl_client_download.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <mutex>
#include <thread>

#include "helper/engine_log.h"
#include "download/download_task_base.h"
#include "download/thread_download_record.h"
#include "download/transfer_stall_rule.h"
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

// Redirects were followed: later requests go straight to where they ended.
void takeEffectiveUrl(CURL* h, std::string& probeUrl) {
  char* effective = nullptr;
  if (curl_easy_getinfo(h, CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK && effective) {
    probeUrl = effective;
  }
}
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

std::shared_ptr<ThreadDownloadRecord> CurlClientDownload::getRecord() {
  xscoped_lock guard(settingsMutex);
  return record;
}

void CurlClientDownload::setOwner(const std::shared_ptr<DownloadTaskBase>& o) {
  xscoped_lock guard(settingsMutex);
  owner = o;
}

std::shared_ptr<DownloadTaskBase> CurlClientDownload::getOwner() {
  xscoped_lock guard(settingsMutex);
  return owner.lock();
}

void CurlClientDownload::takeRecvCap() {
  const int64_t wanted = wantedRecvCap.load();
  if (wanted == recvCap) return;
  // A new cap starts a new measurement.
  recvCap = wanted;
  paceStart = std::chrono::steady_clock::now();
  paceBytes = 0;
}

void CurlClientDownload::setTimeLimits(long connectSeconds, long stallSeconds, long minBytes) {
  connectLimitS.store(connectSeconds);
  stallLimitS.store(stallSeconds);
  stallMinBytes.store(std::max(1L, minBytes));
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

void CurlClientDownload::returnReservedUnit(const std::shared_ptr<DownloadTaskBase>& quotaOwner) {
  if (quotaOwner) quotaOwner->returnConnection();
}

void CurlClientDownload::perform() {
  std::shared_ptr<ThreadDownloadRecord> rec;
  std::shared_ptr<DownloadTaskBase> quotaOwner;
  std::string target;
  {
    xscoped_lock guard(settingsMutex);
    rec = record;
    quotaOwner = owner.lock();
    target = url;
  }
  const bool reserved = quotaReserved.exchange(false);
  // Whichever way this run ends, it is over for the owner only once it has
  // reported: the owner counts a queued or running connection as busy.
  struct RunOver {
    std::atomic<bool>& flag;
    ~RunOver() { flag.store(false); }
  } runOver{queued};

  if (running.load() && handle.load()) {
    if (reserved) returnReservedUnit(quotaOwner);
    return;
  }
  pauseCode.store(0);
  std::unique_lock<common::helper::xrecursive_mutex> runLock(lock);

  if (rec) {
    if (rec->rangeDone()) {
      common::helper::engineLog("CurlClientDownload have done, threadidx: ", rec->idx.load(), " ");
      if (reserved) returnReservedUnit(quotaOwner);
      return;
    }
    common::helper::engineLog("CurlClientDownload download run, threadidx: ", rec->idx.load(),
                            ", id: ", getId(), " ");
    // A whole-file record asks for everything from its start, without a range.
    const bool whole = rec->whole.load();
    position = rec->start.load() + (whole ? 0 : rec->writed.load());
    rangeEnd = whole ? -1 : rec->askNext(position, kFirstWindow);
  }
  writeCalls = 0;
  // A stop asked for while the run waited in the queue (the owner paused)
  // ends it before it starts; the owner clears the flag when it queues a run.
  if (stop.load()) {
    if (reserved) returnReservedUnit(quotaOwner);
    runLock.unlock();
    if (auto s = lockSink()) s->onDownloadDone(shared_from_this(), info->code.load(), std::string());
    return;
  }
  running.store(true);
  response.store(0);
  rangeStart.store(-1);
  rangeCoversAll.store(false);
  malformedAnswer.store(false);
  wantedRecvCap.store(-1);
  recvCap = -1;
  beginTransfer();
  common::helper::engineLog("perfromUrl");
  common::helper::engineLog(target);

  const std::string postBody = buildPostBody();
  CurlObject borrow = borrowHandle(buildHeaderList(), quotaOwner, reserved);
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
  // Each block is one data write and one record write, and the writes of
  // all connections take turns: a long range goes in fewer, larger blocks.
  // A small transfer (a stream's piece) keeps the small buffer, which the
  // larger one only slows down.
  const bool longRange = rec && !rec->whole.load() && rec->lastByte() - position + 1 >= kLongRange;
  curl_easy_setopt(h, CURLOPT_BUFFERSIZE, longRange ? kLongRangeReceiveBuffer : kReceiveBuffer);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, this);
  // The answer's Content-Range tells whether a range was honoured.
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &CurlClientDownload::runHeaderCallback);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, this);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 5L);
  if (followRedirects.load()) curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  // No total time limit (a long download must not be cut), but a stalled
  // one ends.
  const bool ownCheck = stallLimitS.load() > 0;
  const long stall = ownCheck ? stallLimitS.load() : download::transferStallSeconds();
  const long minBytes = ownCheck ? stallMinBytes.load() : download::transferStallBytes();
  // libcurl checks an average speed over the stall time.
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, std::max(1L, minBytes / stall));
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, stall);
  curl_easy_setopt(h, CURLOPT_USERAGENT, kDownloadAgent);
  applyCommonConnectionOptions(h, false);
  if (const long connect = connectLimitS.load(); connect > 0) {
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, connect);
  }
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
  if (rec && rangeEnd > 0) performFurtherWindows(*rec, h, range);
  if (malformedAnswer.load()) recordCode(CURLE_WEIRD_SERVER_REPLY);
  const int code = info->code.load();
  if (code == 302) {
    const std::string next = getRedirectUrl();
    xscoped_lock guard(settingsMutex);
    url = next;
  }
  if (rec) {
    common::helper::engineLog("download error threadidx: ", rec->idx.load(), ", code:", code);
  } else {
    common::helper::engineLog("CurlClientBaseImplement::perform url ", target, ", code:", code);
  }
  borrow.release();
  runLock.unlock();
  running.store(false);
  if (auto s = lockSink()) s->onDownloadDone(shared_from_this(), code, std::string());
  if (quotaOwner && rec && isSuccess(code)) quotaOwner->cleanThreadRecordInfo(rec->idx.load());
  running.store(false);
}

void CurlClientDownload::performFurtherWindows(ThreadDownloadRecord& rec, CURL* h,
                                              std::string& range) {
  int64_t window = kFirstWindow;
  auto asked = std::chrono::steady_clock::now();
  for (;;) {
    if (info->code.load() != 206 || stop.load() || transfersAborted()) return;
    // Only a window that came whole goes on to the next one; anything else
    // ends the run, and the owner judges it as ever.
    const int64_t next = rec.start.load() + rec.writed.load();
    if (next <= rangeEnd || rec.rangeDone()) return;
    // A fast connection asks for more at a time: fewer round trips between
    // windows, where a slow one keeps its cuts fine.
    const auto now = std::chrono::steady_clock::now();
    if (now - asked < std::chrono::milliseconds(500)) window = std::min(window * 2, kMaxWindow);
    asked = now;
    rangeEnd = rec.askNext(next, window);
    if (rangeEnd < next) return;
    position = next;
    writeCalls = 0;
    response.store(0);
    rangeStart.store(-1);
    rangeCoversAll.store(false);
    range = std::to_string(position) + "-" + std::to_string(rangeEnd);
    curl_easy_setopt(h, CURLOPT_RANGE, range.c_str());
    ++requestCount;
    doPerform();
  }
}

size_t CurlClientDownload::runHeaderCallback(char* data, size_t size, size_t nmemb, void* client) {
  // Any other count than the line's own ends the transfer.
  const bool go = static_cast<CurlClientDownload*>(client)->onRunHeaderLine(
      std::string(data, size * nmemb));
  return go ? size * nmemb : 0;
}

namespace {
// "bytes first-last/total" → first, last and total (-1 for "*" or anything
// odd).
bool parseContentRange(const std::string& value, int64_t& first, int64_t& last, int64_t& total) {
  first = -1;
  last = -1;
  total = -1;
  std::string v = value;
  trimString(v, " \t\r\n");
  if (v.size() < 6 || !iequalsString(v.substr(0, 5), "bytes")) return false;
  size_t at = 5;
  while (at < v.size() && v[at] == ' ') ++at;
  const size_t dash = v.find('-', at);
  const size_t slash = v.find('/', at);
  if (dash == std::string::npos || slash == std::string::npos || dash > slash) return false;
  int64_t a = 0;
  const char* begin = v.data() + at;
  const auto r = std::from_chars(begin, v.data() + dash, a);
  if (r.ec != std::errc() || r.ptr != v.data() + dash) return false;
  first = a;
  int64_t b = 0;
  const auto rl = std::from_chars(v.data() + dash + 1, v.data() + slash, b);
  if (rl.ec == std::errc() && rl.ptr == v.data() + slash) last = b;
  int64_t t = 0;
  const auto rt = std::from_chars(v.data() + slash + 1, v.data() + v.size(), t);
  if (rt.ec == std::errc() && rt.ptr == v.data() + v.size()) total = t;
  return true;
}

// A Content-Range that names every byte of the file.
bool coversWholeFile(int64_t first, int64_t last, int64_t total) {
  return first == 0 && total > 0 && last == total - 1;
}

bool headerNamed(const std::string& line, const char* name, std::string& value) {
  const size_t colon = line.find(':');
  if (colon == std::string::npos) return false;
  std::string n = line.substr(0, colon);
  trimString(n, " \t");
  if (!iequalsString(n, name)) return false;
  value = line.substr(colon + 1);
  trimString(value, " \t\r\n");
  return true;
}

// Takes an ETag or Last-Modified line into etag or lastModified; false for
// any other line.
bool validatorLine(const std::string& line, std::string& etag, std::string& lastModified) {
  return headerNamed(line, "ETag", etag) || headerNamed(line, "Last-Modified", lastModified);
}

bool isWeakTag(const std::string& etag) { return etag.compare(0, 2, "W/") == 0; }
// A Content-Length value: digits only, nothing after them.
bool lengthValue(const std::string& value, int64_t& length) {
  const auto r = std::from_chars(value.data(), value.data() + value.size(), length);
  return r.ec == std::errc() && r.ptr == value.data() + value.size();
}

}  // namespace

bool CurlClientDownload::onRunHeaderLine(const std::string& line) {
  if (line.compare(0, 5, "HTTP/") == 0) {
    rangeStart.store(-1);
    rangeCoversAll.store(false);
    answerLength = -1;
    xscoped_lock guard(settingsMutex);
    answerEtag.clear();
    answerLastModified.clear();
    return true;
  }
  {
    xscoped_lock guard(settingsMutex);
    if (validatorLine(line, answerEtag, answerLastModified)) return true;
  }
  std::string value;
  if (headerNamed(line, "Content-Length", value)) {
    // Two lengths that disagree leave the end of the body to chance (libcurl
    // keeps the last): such an answer is refused before its body.
    int64_t n = -1;
    if (!lengthValue(value, n)) n = -2;
    if (answerLength != -1 && answerLength != n) {
      malformedAnswer.store(true);
      return false;
    }
    answerLength = n;
    return true;
  }
  if (!headerNamed(line, "Content-Range", value)) return true;
  int64_t first = -1;
  int64_t last = -1;
  int64_t total = -1;
  if (parseContentRange(value, first, last, total)) {
    rangeStart.store(first);
    rangeCoversAll.store(coversWholeFile(first, last, total));
  }
  return true;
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
    probeRangeFirst = probeRangeLast = probeRangeTotal = -1;
    xscoped_lock guard(settingsMutex);
    probeEtag.clear();
    probeLastModified.clear();
    return;
  }
  // Header names carry no case (HTTP/2 sends them in lower case).
  std::string value;
  if (headerNamed(line, "Accept-Ranges", value) && iequalsString(value, "bytes")) {
    acceptRanges.store(true);
  } else if (headerNamed(line, "Content-Range", value)) {
    parseContentRange(value, probeRangeFirst, probeRangeLast, probeRangeTotal);
  } else {
    xscoped_lock guard(settingsMutex);
    // A weak tag may not be used with If-Range.
    if (validatorLine(line, probeEtag, probeLastModified) && isWeakTag(probeEtag)) probeEtag.clear();
  }
}

std::string CurlClientDownload::getValidator() {
  xscoped_lock guard(settingsMutex);
  return probeEtag.empty() ? probeLastModified : probeEtag;
}

bool CurlClientDownload::answerIsOtherVersion(const std::string& validator) {
  if (validator.empty()) return false;
  xscoped_lock guard(settingsMutex);
  // getValidator gives a strong tag, which is quoted, or a date.
  if (validator.front() == '"') {
    // A tag weakened on the way (a compressing proxy) still names the
    // same version.
    const std::string tag = isWeakTag(answerEtag) ? answerEtag.substr(2) : answerEtag;
    return !tag.empty() && tag != validator;
  }
  return !answerLastModified.empty() && answerLastModified != validator;
}

bool CurlClientDownload::pauseUnlessStopped(int ms) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < end) {
    if (stop.load() || transfersAborted()) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return !(stop.load() || transfersAborted());
}

bool CurlClientDownload::prepareProbe(CURL* h, const std::string& probeUrl,
                                      const std::string& proxyText, const std::string& userPwd,
                                      bool& usedProxy, int& code) {
  if (stop.load() || transfersAborted()) {
    code = CURLE_ABORTED_BY_CALLBACK;
    return false;
  }
  acceptRanges.store(false);
  const long bound = probeTimeoutMs.load();
  curl_easy_setopt(h, CURLOPT_URL, probeUrl.c_str());
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 5L);
  applyCertificateOptions(h);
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
    common::helper::engineLog(probeUrl, " use proxy server: ", proxyText);
  } else {
    curl_easy_setopt(h, CURLOPT_PROXY, "");
  }
  return true;
}

CurlSlist CurlClientDownload::probeHeaderList(const std::string& headersJson) {
  // Only the members under "headers" count for a probe.
  HeaderMap probeHeaders;
  forEachHeadersDocumentEntry(
      headersJson, [&probeHeaders](const std::string& group, const std::string& name,
                                   const std::string& value) {
        if (group == "headers" && headerAcceptable(name, value)) probeHeaders[name] = value;
      });
  return makeHeaderList(probeHeaders);
}

int64_t CurlClientDownload::getFileSize(std::string& probeUrl, const std::string& proxyText,
                                        const std::string& userPwd, int& code, bool& usedProxy,
                                        const std::string& headersJson) {
  usedProxy = false;
  code = -1;
  CurlObject borrow = borrowHandle(probeHeaderList(headersJson));
  CURL* h = borrow.getHandle();
  if (!h) {
    code = CURLE_FAILED_INIT;
    return 0;
  }
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (!prepareProbe(h, probeUrl, proxyText, userPwd, usedProxy, code)) return 0;
    curl_easy_setopt(h, CURLOPT_HEADER, 1L);
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &CurlClientDownload::headerCallback);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &CurlClientDownload::discardCallback);

    int64_t length = -1;
    probeRangeFirst = probeRangeLast = probeRangeTotal = -1;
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
      takeEffectiveUrl(h, probeUrl);
      if (code == 206) {
        // Nothing was asked by range: a 206 naming the whole file is the
        // file, any other is no answer to this request.
        const bool whole = coversWholeFile(probeRangeFirst, probeRangeLast, probeRangeTotal);
        code = whole ? 200 : CURLE_WEIRD_SERVER_REPLY;
        length = whole ? probeRangeTotal : -1;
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

size_t CurlClientDownload::rangeProbeHeaderCallback(char* data, size_t size, size_t nmemb,
                                                    void* client) {
  auto* self = static_cast<CurlClientDownload*>(client);
  const std::string line(data, size * nmemb);
  self->onHeaderLine(line);
  if (line.compare(0, 5, "HTTP/") == 0) {
    self->probeLength = -1;
    return size * nmemb;
  }
  std::string value;
  if (headerNamed(line, "Content-Length", value)) {
    int64_t n = 0;
    if (lengthValue(value, n)) self->probeLength = n;
  }
  return size * nmemb;
}

size_t CurlClientDownload::refuseBodyCallback(char* data, size_t size, size_t nmemb,
                                              void* client) {
  (void)data;
  (void)client;
  // A one-byte range answer is read; a whole body is not wanted.
  return size * nmemb <= 1 ? size * nmemb : 0;
}

int64_t CurlClientDownload::getFileSizeByRange(std::string& probeUrl, const std::string& proxyText,
                                               const std::string& userPwd, int& code,
                                               const std::string& headersJson) {
  code = -1;
  CurlObject borrow = borrowHandle(probeHeaderList(headersJson));
  CURL* h = borrow.getHandle();
  if (!h) {
    code = CURLE_FAILED_INIT;
    return 0;
  }
  bool usedProxy = false;
  if (!prepareProbe(h, probeUrl, proxyText, userPwd, usedProxy, code)) return 0;
  probeLength = probeRangeFirst = probeRangeLast = probeRangeTotal = -1;
  curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(h, CURLOPT_RANGE, "0-0");
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &CurlClientDownload::rangeProbeHeaderCallback);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &CurlClientDownload::refuseBodyCallback);
  const CURLcode rc = curl_easy_perform(h);
  long status = 0;
  // A refused body ends the transfer with a write error after a complete head.
  if (rc == CURLE_OK || rc == CURLE_WRITE_ERROR) {
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  }
  if (status == 0) {
    code = rc;
    return 0;
  }
  code = static_cast<int>(status);
  takeEffectiveUrl(h, probeUrl);
  if (status == 206 && probeRangeFirst == 0 && probeRangeTotal > 0) {
    // The server answered the range: it serves parts whatever it announces.
    acceptRanges.store(true);
    code = 200;
    return probeRangeTotal;
  }
  if (status == 200) return probeLength;
  return 0;
}
