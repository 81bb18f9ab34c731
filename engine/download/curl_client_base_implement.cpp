/*
 * Keeps the settings of one HTTP transfer, turns them into libcurl options, URL, headers and body,
 * and runs the transfer while reporting progress and failures to a sink. Setters may run on other
 * threads, so settings are guarded by settingsMutex, while stop and pause requests are atomics.
 * Those requests touch no curl handle: the progress callback, running on the transfer's thread
 * inside doPerform(), picks them up. beginTransfer() has to come before doPerform() so that an
 * earlier pause does not carry over.
 */
#include "download/curl_client_base_implement.h"

#include <dlfcn.h>
#include <json/json.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <system_error>
#include <utility>

#include "helper/engine_log.h"
#include "helper/string_helpers.h"

namespace {
using common::helper::iequalsString;
using common::helper::xscoped_lock;

// Shared by every client in the process and polled in onXferInfo(); nothing in this file sets it
// back to false.
std::atomic<bool> gAbortAll{false};

// Progress pacing and speed are measured on the monotonic clock: a wall
// clock set back would silence a transfer's reports until it caught up.
int64_t nowSeconds() {
  using namespace std::chrono;
  return duration_cast<seconds>(steady_clock::now().time_since_epoch()).count();
}

bool hasLineBreak(const std::string& text) {
  return text.find_first_of("\r\n") != std::string::npos;
}

std::string escapeUrlPart(const std::string& text) {
  if (text.empty()) return std::string();
  // The result is allocated by libcurl and must go back through curl_free. "a b" becomes "a%20b";
  // a failed escape gives an empty text.
  char* escaped = curl_easy_escape(nullptr, text.data(), static_cast<int>(text.size()));
  if (!escaped) return std::string();
  std::string out(escaped);
  curl_free(escaped);
  return out;
}

// Folds ASCII letters only, whatever the locale: 'A' (65) becomes 'a' (97), and bytes above 127
// stay as they are.
unsigned char lowerAscii(unsigned char c) { return (c >= 'A' && c <= 'Z') ? c + 32 : c; }

// A headers document is an object of objects of texts: anything deeper or
// longer is no headers document. The reader throws on what it refuses
// (nesting past its stack limit among them), and the text comes from web
// pages, so a refusal must never leave here as an exception.
constexpr size_t kMaxJsonText = 64 * 1024;
constexpr int kMaxJsonDepth = 8;

// With strict set, text after the first value is a refusal too, so "1 2" fails instead of being
// read as 1. On false, root may be partly filled and should not be used.
bool parseBoundedJson(const std::string& text, Json::Value& root, bool strict) {
  if (text.size() > kMaxJsonText) return false;
  Json::CharReaderBuilder builder;
  builder["stackLimit"] = kMaxJsonDepth;
  if (strict) builder["failIfExtra"] = true;
  std::string errors;
  try {
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    return reader->parse(text.data(), text.data() + text.size(), &root, &errors);
  } catch (const std::exception& e) {
    common::helper::engineLog("refused a JSON text: ", e.what());
    return false;
  }
}
}  // namespace

// Names differing only in ASCII case compare as equivalent, so a map ordered by this holds
// "Accept" and "accept" as one entry, under the spelling that came first.
bool CurlClientBaseImplement::NoCaseLess::operator()(const std::string& a,
                                                     const std::string& b) const {
  return std::lexicographical_compare(
      a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        return lowerAscii(static_cast<unsigned char>(x)) < lowerAscii(static_cast<unsigned char>(y));
      });
}

CurlClientBaseImplement::CurlClientBaseImplement(int id, int index,
                                                 const std::shared_ptr<CurlHttpBaseEvnent>& s,
                                                 int dir)
    : threadIndex(index),
      direction(dir),
      callbackId(id),
      info(std::make_shared<DownUpInfo>()),
      sink(s) {}

CurlClientBaseImplement::~CurlClientBaseImplement() = default;

// The stop flag is set without the lock, so a running transfer is told at once; its next progress
// callback returns 1 and libcurl aborts. clearParams empties the three maps only: post data,
// cookie path, proxy and agent remain.
void CurlClientBaseImplement::reset(bool clearParams) {
  stop.store(true);
  if (!clearParams) return;
  xscoped_lock guard(settingsMutex);
  headers.clear();
  queryParams.clear();
  jsonParams.clear();
}

int CurlClientBaseImplement::getCallbackId() { return callbackId; }

void CurlClientBaseImplement::setTag(const std::string& t) {
  xscoped_lock guard(settingsMutex);
  tag = t;
}

std::string CurlClientBaseImplement::getTag() {
  xscoped_lock guard(settingsMutex);
  return tag;
}

void CurlClientBaseImplement::setIntOption(int value) {
  xscoped_lock guard(settingsMutex);
  intOption = value;
}

void CurlClientBaseImplement::forEachHeadersDocumentEntry(const std::string& json,
                                                          const HeaderEntryFn& fn) {
  Json::Value root;
  if (!parseBoundedJson(json, root, false)) return;
  if (!root.isObject()) {
    common::helper::engineLog("request headers document is not an object");
    return;
  }
  for (auto group = root.begin(); group != root.end(); ++group) {
    const std::string groupName = group.name();
    if (!group->isObject()) {
      common::helper::engineLog("request headers document: ", groupName, " is not an object");
      continue;
    }
    for (auto member = group->begin(); member != group->end(); ++member) {
      const std::string name = member.name();
      // Null is tested by itself because JsonCpp counts it as convertible to an empty text.
      // Numbers and booleans pass; arrays and objects do not, and asString() would throw on them.
      if (member->isNull() || !member->isConvertibleTo(Json::stringValue)) {
        common::helper::engineLog("request headers document: ", name, " is not a text");
        continue;
      }
      std::string value = member->asString();
      // Dropped in whichever group it stands; the agent has its own field, set by setUserAgent().
      if (iequalsString(name, "User-Agent")) continue;
      // Cookie pairs are separated by semicolons in a request, so "a=1,b=2" becomes "a=1;b=2". A
      // comma inside a cookie's value is replaced as well.
      if (iequalsString(name, "Cookie")) std::replace(value.begin(), value.end(), ',', ';');
      fn(groupName, name, value);
    }
  }
}

// A CR or LF would end the header line early and turn the rest into a header of its own. An empty
// name is refused too.
bool CurlClientBaseImplement::headerAcceptable(const std::string& name, const std::string& value) {
  if (!name.empty() && !hasLineBreak(name) && !hasLineBreak(value)) return true;
  common::helper::engineLog("refused a request header with a line break: ", name);
  return false;
}

CurlSlist CurlClientBaseImplement::makeHeaderList(const HeaderMap& map) {
  CurlSlist list;
  for (const auto& header : map) {
    // An empty value gives "Accept:", which libcurl takes as an order to leave out its own header
    // of that name.
    const std::string line = header.first + ":" + header.second;
    curl_slist* grown = curl_slist_append(list.get(), line.c_str());
    // A failed append leaves the old list intact and still owned by list, which frees it on
    // return; the caller gets an empty list, never a partial one.
    if (!grown) return CurlSlist();
    // Appending to a non-empty list returns the same head pointer. Without this release, reset()
    // would free the very list it is given.
    list.release();
    list.reset(grown);
  }
  return list;
}

// The group named exactly "headers" feeds the request headers; members of every other group become
// JSON body fields. Each entry is stored under its own lock, so a concurrent reader can see the
// document half applied.
void CurlClientBaseImplement::setHeadersJson(const std::string& json) {
  forEachHeadersDocumentEntry(
      json, [this](const std::string& group, const std::string& name, const std::string& value) {
        if (group == "headers") {
          setHeader(name, value);
        } else {
          addJsonParam(name, value);
        }
      });
}

void CurlClientBaseImplement::setHeader(const std::string& name, const std::string& value) {
  if (!headerAcceptable(name, value)) return;
  xscoped_lock guard(settingsMutex);
  headers[name] = value;
}

void CurlClientBaseImplement::addQueryParam(const std::string& key, const std::string& value) {
  xscoped_lock guard(settingsMutex);
  queryParams[key] = value;
}

void CurlClientBaseImplement::addJsonParam(const std::string& key, const std::string& value) {
  xscoped_lock guard(settingsMutex);
  jsonParams[key] = value;
}

void CurlClientBaseImplement::setQuoteJsonValues(bool quote) {
  xscoped_lock guard(settingsMutex);
  quoteJsonValues = quote;
}

// Backslashes become slashes and a missing final slash is added: "data\web" gives
// "data/web/cookie.txt". A failure to create the folder is ignored here and does not stop the path
// from being stored.
void CurlClientBaseImplement::setCookieFile(const std::string& folder, bool readOnly) {
  std::string path = folder;
  std::replace(path.begin(), path.end(), '\\', '/');
  if (!path.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(path, ec);
  }
  if (path.empty() || path.back() != '/') path += '/';
  xscoped_lock guard(settingsMutex);
  cookiePath = path + "cookie.txt";
  cookieReadOnly = readOnly;
}

// True means the request was noted, not that the transfer has paused: applyTransferRequests() acts
// on it at the next progress callback. The handle is not touched here because libcurl forbids
// using one handle from two threads at once.
bool CurlClientBaseImplement::pause() {
  if (direction == 0 || !handle.load()) return false;
  pauseRequested.store(true);
  return true;
}

bool CurlClientBaseImplement::resume() {
  if (direction == 0 || !handle.load()) return false;
  pauseRequested.store(false);
  return true;
}

void CurlClientBaseImplement::setUserAgent(const std::string& agent) {
  xscoped_lock guard(settingsMutex);
  userAgent = agent;
}

void CurlClientBaseImplement::setPostData(const std::string& data) {
  xscoped_lock guard(settingsMutex);
  postData = data;
}

void CurlClientBaseImplement::setProxy(const std::string& proxyText, const std::string& userPwd) {
  xscoped_lock guard(settingsMutex);
  proxy = proxyText;
  proxyUserPwd = userPwd;
}

void CurlClientBaseImplement::setAllowedProtocols(const std::string& list) {
  xscoped_lock guard(settingsMutex);
  protocols = list;
}

std::string CurlClientBaseImplement::allowedProtocols() {
  xscoped_lock guard(settingsMutex);
  return protocols;
}

CurlObject CurlClientBaseImplement::borrowHandle(CurlSlist headers,
                                                 std::shared_ptr<DownloadTaskBase> owner,
                                                 bool unitHeld) {
  return CurlObject(&handle, std::move(headers), std::move(owner), unitHeld, allowedProtocols());
}

std::string CurlClientBaseImplement::getRedirectUrl() {
  xscoped_lock guard(settingsMutex);
  return redirectUrl;
}

std::string CurlClientBaseImplement::getBody() {
  xscoped_lock guard(settingsMutex);
  return body;
}

// Moves the text out instead of copying it, so the member's content is not to be relied on until
// it is filled again.
std::string CurlClientBaseImplement::takeBody() {
  xscoped_lock guard(settingsMutex);
  return std::move(body);
}

std::string CurlClientBaseImplement::headerLine(const std::string& name) {
  xscoped_lock guard(settingsMutex);
  auto it = headers.find(name);
  return it == headers.end() ? std::string() : it->first + ":" + it->second;
}

std::string CurlClientBaseImplement::buildUrl(const std::string& url) {
  xscoped_lock guard(settingsMutex);
  if (queryParams.empty()) return url;
  std::string out = url;
  // Continues a query the URL already has: "/a?x=1" with k=v gives "/a?x=1&k=v", while "/a" gives
  // "/a?k=v".
  out += url.find('?') == std::string::npos ? '?' : '&';
  bool first = true;
  for (const auto& param : queryParams) {
    if (!first) out += '&';
    first = false;
    out += escapeUrlPart(param.first) + "=" + escapeUrlPart(param.second);
  }
  return out;
}

// Raw post data of at least two characters wins over the JSON fields; a shorter one counts as
// absent. Without quoting, the field n with the text 5 gives {"n":5}, but with 5,6 it gives
// {"n":"5,6"}, because the strict parse refuses the extra text. With quoting, both are sent as
// strings.
std::string CurlClientBaseImplement::buildPostBody() {
  xscoped_lock guard(settingsMutex);
  if (postData.size() >= 2) return postData;
  if (jsonParams.empty()) return std::string();
  Json::Value object(Json::objectValue);
  for (const auto& param : jsonParams) {
    Json::Value bare;
    const std::string& v = param.second;
    // An unquoted value must be one whole JSON value; anything else is sent
    // as a string, so no value can change the shape of the document.
    if (!quoteJsonValues && !v.empty() && parseBoundedJson(v, bare, true)) {
      object[param.first] = bare;
    } else {
      object[param.first] = v;
    }
  }
  Json::StreamWriterBuilder writer;
  writer["indentation"] = "";
  return Json::writeString(writer, object);
}

void CurlClientBaseImplement::applyCertificateOptions(CURL* h) {
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  // The value 2 makes libcurl require that the certificate names the requested host, besides the
  // chain check above.
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  const std::string ca = caBundlePath();
  // libcurl copies option strings, so the local may go out of scope. Without a bundle file its
  // default certificate store applies.
  if (!ca.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, ca.c_str());
}

// Keep-alive probes start after 120 idle seconds and repeat every 60. The 130-second limit covers
// the whole transfer, so a long one must be run without it; the 20-second limit on connecting
// holds either way.
void CurlClientBaseImplement::applyCommonConnectionOptions(CURL* h, bool withTotalTimeout) {
  curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(h, CURLOPT_TCP_KEEPIDLE, 120L);
  curl_easy_setopt(h, CURLOPT_TCP_KEEPINTVL, 60L);
  if (withTotalTimeout) curl_easy_setopt(h, CURLOPT_TIMEOUT, 130L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, 20L);
}

void CurlClientBaseImplement::applyProxyOptions(CURL* h) {
  xscoped_lock guard(settingsMutex);
  // An empty text means a direct connection, also when the environment
  // names a proxy.
  curl_easy_setopt(h, CURLOPT_PROXY, proxy.c_str());
  if (!proxy.empty() && !proxyUserPwd.empty()) {
    curl_easy_setopt(h, CURLOPT_PROXYUSERPWD, proxyUserPwd.c_str());
  }
}

void CurlClientBaseImplement::applyCookieOptions(CURL* h) {
  xscoped_lock guard(settingsMutex);
  if (cookiePath.empty()) return;
  // COOKIEFILE reads cookies and never writes the file; COOKIEJAR writes the known cookies out
  // when the handle is cleaned up. Both switch on libcurl's cookie handling.
  curl_easy_setopt(h, cookieReadOnly ? CURLOPT_COOKIEFILE : CURLOPT_COOKIEJAR, cookiePath.c_str());
}

CurlSlist CurlClientBaseImplement::buildHeaderList() {
  xscoped_lock guard(settingsMutex);
  return makeHeaderList(headers);
}

void CurlClientBaseImplement::beginTransfer() {
  pauseRequested.store(false);
  pausedNow = false;
  pauseCode.store(0);
}

// One number carries either an HTTP status, such as 404, or a CURLcode, such as 7 for a failed
// connection. The code is stored before the flag, so a thread that sees the flag set also finds
// the code.
void CurlClientBaseImplement::recordCode(int code) {
  info->code.store(code);
  resultRecorded.store(true);
}

// Blocks until the transfer ends, with libcurl's callbacks running on this thread. Only a status
// of 200 returns true, and then the sink is not called. Any other outcome, 206 included, goes to
// the sink with the code and body, except an abort by the progress callback, which returns false
// silently.
bool CurlClientBaseImplement::doPerform() {
  CURL* h = handle.load();
  startTick = lastTick = nowSeconds();
  try {
    const CURLcode rc = curl_easy_perform(h);
    if (rc == CURLE_ABORTED_BY_CALLBACK) return false;
    if (rc != CURLE_OK) {
      recordCode(rc);
    } else {
      long status = 0;
      const CURLcode q = curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
      recordCode(q == CURLE_OK ? static_cast<int>(status) : q);
      // With redirects not followed, libcurl still reports where a 302 leads. The address is
      // copied, as the pointer belongs to the handle, and stored before the sink is called, so the
      // sink can read it through getRedirectUrl().
      if (q == CURLE_OK && status == 302) {
        char* location = nullptr;
        const CURLcode r = curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &location);
        if (r != CURLE_OK) {
          recordCode(r);
        } else {
          xscoped_lock guard(settingsMutex);
          redirectUrl = location ? location : "";
        }
      }
    }
    if (info->code.load() == 200) return true;
  } catch (const std::exception& e) {
    common::helper::engineLog("CurlClientBaseImplement::doPerform failed: ", e.what());
  }
  if (auto s = lockSink()) s->onPerformResult(shared_from_this(), info->code.load(), getBody());
  return false;
}

// Runs inside the progress callback and acts only when the request differs from the actual state.
// If curl_easy_pause fails, pausedNow keeps its value and the next callback tries again. A
// non-zero pauseCode silences the regular reports in onXferInfo().
void CurlClientBaseImplement::applyTransferRequests(CURL* h) {
  if (direction == 0) return;
  const bool wanted = pauseRequested.load();
  if (wanted && !pausedNow) {
    const int bits = direction == 1 ? CURLPAUSE_RECV : CURLPAUSE_SEND;
    if (curl_easy_pause(h, bits) == CURLE_OK) {
      pausedNow = true;
      pauseCode.store(3003);
    }
  } else if (!wanted && pausedNow) {
    if (curl_easy_pause(h, CURLPAUSE_CONT) != CURLE_OK) return;
    pausedNow = false;
    pauseCode.store(0);
    // Tells the sink at once that the transfer goes on, with the last stored counts and a speed of
    // 0, instead of leaving it waiting for the next timed report.
    if (auto s = lockSink()) {
      const int64_t total = info->totalBytes.load();
      const int64_t now = info->nowBytes.load();
      if (direction == 1) {
        s->onDownloadProgress(shared_from_this(), 0, total, now, 0);
      } else {
        s->onUploadProgress(shared_from_this(), 0, total, now, 0);
      }
    }
  }
}

int CurlClientBaseImplement::xferInfo(void* client, curl_off_t dltotal, curl_off_t dlnow,
                                      curl_off_t ultotal, curl_off_t ulnow) {
  return static_cast<CurlClientBaseImplement*>(client)->onXferInfo(dltotal, dlnow, ultotal, ulnow);
}

// libcurl calls this often, also while paused, which is how a resume gets noticed. Returning
// non-zero aborts the transfer, so the stop flags are read first and work on a paused transfer
// too.
int CurlClientBaseImplement::onXferInfo(curl_off_t dltotal, curl_off_t dlnow, curl_off_t ultotal,
                                        curl_off_t ulnow) {
  if (stop.load() || gAbortAll.load()) return 1;
  if (CURL* h = handle.load()) applyTransferRequests(h);
  if (direction == 0 || pauseCode.load() != 0) return 0;
  const bool down = direction == 1;
  const int64_t total = down ? dltotal : ultotal;
  const int64_t now = down ? dlnow : ulnow;
  const int64_t t = nowSeconds();
  // Reports go out at most once per clock second. Within the same second only finished counts are
  // stored, so the final numbers are not lost when a transfer ends between two reports.
  if (t - lastTick <= 0) {
    if (now == total) {
      info->totalBytes.store(total);
      info->nowBytes.store(now);
    }
    return 0;
  }
  lastTick = t;
  auto s = lockSink();
  if (!s || now == 0) return 0;
  info->totalBytes.store(total);
  info->nowBytes.store(now);
  const int64_t span = std::max<int64_t>(1, lastTick - startTick);
  // This is the average since the start, not the current rate: 4,000,000 bytes between ticks 100
  // and 104 give 1,000,000 bytes per second.
  const int speed = static_cast<int>(now / span);
  info->speed.store(speed);
  // The end is not reported as progress; the outcome comes from doPerform().
  if (now == total) return 0;
  if (down) {
    s->onDownloadProgress(shared_from_this(), pauseCode.load(), total, now, speed);
  } else {
    s->onUploadProgress(shared_from_this(), pauseCode.load(), total, now, speed);
  }
  return 0;
}

std::string CurlClientBaseImplement::programFolder() {
  // Never destroyed: pool threads may still ask while the process exits.
  static const std::string* const folder = new std::string([] {
    Dl_info where{};
    // Asks the loader which file holds this function, so code built into a shared library gets the
    // library's folder, not that of the host program.
    if (dladdr(reinterpret_cast<void*>(&CurlClientBaseImplement::programFolder), &where) == 0 ||
        !where.dli_fname) {
      return std::string();
    }
    std::error_code ec;
    auto path = std::filesystem::weakly_canonical(std::filesystem::path(where.dli_fname), ec);
    // If links cannot be resolved, the path is used as the loader gave it.
    if (ec) path = std::filesystem::path(where.dli_fname);
    return path.parent_path().string();
  }());
  return *folder;
}

// Looks at the disk on every call, so a cacert.pem added later is used by the next transfer that
// is set up.
std::string CurlClientBaseImplement::caBundlePath() {
  const std::string folder = programFolder();
  if (folder.empty()) return std::string();
  const std::string candidate = folder + "/cacert.pem";
  std::error_code ec;
  return std::filesystem::is_regular_file(candidate, ec) ? candidate : std::string();
}

// Returns at once without waiting: each running transfer ends at its next progress callback.
void CurlClientBaseImplement::abortAllTransfers() { gAbortAll.store(true); }

bool CurlClientBaseImplement::transfersAborted() { return gAbortAll.load(); }
