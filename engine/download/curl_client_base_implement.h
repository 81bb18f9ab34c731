#pragma once
// What every libcurl client shares: the request settings (headers, query
// and JSON parameters, post data, proxy, cookie file, user agent), the
// transfer step, and the progress callback through which other threads'
// requests (stop, pause, resume, speed cap) reach the running transfer.
// Only the thread inside curl_easy_perform touches the easy handle.
#include <curl/curl.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "download/curl_http_base_evnent.h"
#include "download/curl_object.h"
#include "download/down_up_info.h"
#include "helper/xthread.h"

class CurlClientBaseImplement : public std::enable_shared_from_this<CurlClientBaseImplement> {
 public:
  virtual ~CurlClientBaseImplement();
  CurlClientBaseImplement(const CurlClientBaseImplement&) = delete;
  CurlClientBaseImplement& operator=(const CurlClientBaseImplement&) = delete;

  // Stops a transfer in progress at its next progress callback; with
  // clearParams the headers and parameters are emptied too.
  virtual void reset(bool clearParams);
  virtual int getCallbackId();
  virtual void setTag(const std::string& tag);
  virtual std::string getTag();
  virtual void setIntOption(int value);
  // Applies a request-headers document: members under "headers" become
  // header lines, members under any other key JSON parameters.
  virtual void setHeadersJson(const std::string& json);
  // A name or value holding CR or LF is refused: it could add header lines.
  virtual void setHeader(const std::string& name, const std::string& value);
  virtual void addQueryParam(const std::string& key, const std::string& value);
  virtual void addJsonParam(const std::string& key, const std::string& value);
  virtual void setQuoteJsonValues(bool quote);
  virtual void setCookieFile(const std::string& folder, bool readOnly);
  // Asks the running transfer to pause or go on; false when there is none.
  virtual bool pause();
  virtual bool resume();
  virtual void setUserAgent(const std::string& agent);
  virtual void perform() = 0;
  virtual void setPostData(const std::string& data);

  // The common transfer step on the borrowed handle; true for HTTP 200.
  bool doPerform();

  std::shared_ptr<DownUpInfo> getInfo() const { return info; }
  int getCode() const { return info->code.load(); }
  // A transfer of this client recorded a result (the code is not the
  // initial placeholder).
  bool hasResult() const { return resultRecorded.load(); }
  int getPauseCode() const { return pauseCode.load(); }
  std::string getRedirectUrl();
  std::string getBody();
  // The body, moved out: a playlist or manifest may be tens of megabytes,
  // and its reader needs the one copy only.
  std::string takeBody();
  bool isStopped() const { return stop.load(); }
  void setStopFlag(bool on) { stop.store(on); }
  void setProxy(const std::string& proxyText, const std::string& userPwd);
  // Schemes this client's transfers and their redirects may use, as a
  // libcurl list ("http,https" unless changed). Only a caller that fetches
  // its own trusted sources (a local update folder) widens it.
  void setAllowedProtocols(const std::string& protocols);
  std::string allowedProtocols();

  // Header lines as they will be sent ("Name:value").
  std::string headerLine(const std::string& name);
  // Query string and post body built from the parameters.
  std::string buildUrl(const std::string& url);
  std::string buildPostBody();

  // The CA bundle: cacert.pem beside the engine library when present,
  // else empty (libcurl's system bundle).
  static std::string caBundlePath();
  // Folder of the engine library (or program) that holds this code.
  static std::string programFolder();
  // Ends every transfer at its next progress callback; used at shut-down.
  static void abortAllTransfers();
  static bool transfersAborted();
  // Peer and host are always verified; a verification failure stays a
  // failure. Also for handles that are not a client's own.
  static void applyCertificateOptions(CURL* h);

  // A transfer that receives less than a byte a second over this time ends
  // with libcurl result 28, unless its owner sets a stall check of its own.
  static constexpr long kDefaultStallSeconds = 100;

 protected:
  CurlClientBaseImplement(int callbackId, int threadIndex,
                          const std::shared_ptr<CurlHttpBaseEvnent>& sink, int direction);

  void applyCommonConnectionOptions(CURL* h, bool withTotalTimeout);
  void applyProxyOptions(CURL* h);
  void applyCookieOptions(CURL* h);
  CurlSlist buildHeaderList();
  // Borrows a pooled handle for one transfer of this client, limited to the
  // schemes the client allows.
  CurlObject borrowHandle(CurlSlist headers, std::shared_ptr<DownloadTaskBase> owner = {},
                          bool unitHeld = false);

  struct NoCaseLess {
    bool operator()(const std::string& a, const std::string& b) const;
  };
  using HeaderMap = std::map<std::string, std::string, NoCaseLess>;
  // Entries of a request-headers document after the rules every user of
  // one shares: "Cookie" values get ";" for ",", "User-Agent" is dropped.
  // fn receives (group, name, value).
  using HeaderEntryFn =
      std::function<void(const std::string&, const std::string&, const std::string&)>;
  static void forEachHeadersDocumentEntry(const std::string& json, const HeaderEntryFn& fn);
  static bool headerAcceptable(const std::string& name, const std::string& value);
  static CurlSlist makeHeaderList(const HeaderMap& map);
  // Run on the transfer's thread when a transfer begins: requests made for
  // an earlier transfer do not carry over.
  void beginTransfer();
  void recordCode(int code);
  std::shared_ptr<CurlHttpBaseEvnent> lockSink() const { return sink.lock(); }
  // Hook for the download client to apply its speed cap.
  virtual void applyTransferRequests(CURL* h);

  static int xferInfo(void* client, curl_off_t dltotal, curl_off_t dlnow, curl_off_t ultotal,
                      curl_off_t ulnow);
  int onXferInfo(curl_off_t dltotal, curl_off_t dlnow, curl_off_t ultotal, curl_off_t ulnow);

  std::atomic<int> requestCount{0};
  const int threadIndex;
  std::string userAgent;
  const int direction;  // 0 none, 1 download, 2 upload
  std::atomic<int> pauseCode{0};
  const int callbackId;
  bool quoteJsonValues = true;
  bool cookieReadOnly = false;
  std::string cookiePath;
  std::string tag;
  int intOption = 11;

  HeaderMap headers;
  std::map<std::string, std::string> queryParams;
  std::map<std::string, std::string> jsonParams;

  std::atomic<CURL*> handle{nullptr};
  std::string body;
  int64_t lastTick = 0;
  int64_t startTick = 0;
  std::shared_ptr<DownUpInfo> info;
  // A weak link: the owner holds its clients, so a strong one would keep
  // both alive for ever.
  std::weak_ptr<CurlHttpBaseEvnent> sink;
  common::helper::xrecursive_mutex lock;
  // Guards the settings above against a setter on another thread.
  mutable common::helper::xrecursive_mutex settingsMutex;
  std::string postData;
  std::atomic<bool> running{false};
  std::atomic<bool> stop{false};
  std::string redirectUrl;
  std::string proxy;
  std::string proxyUserPwd;
  std::string protocols = CurlObject::kWebProtocols;

  std::atomic<bool> pauseRequested{false};
  bool pausedNow = false;  // transfer thread only
  std::atomic<bool> resultRecorded{false};
};
