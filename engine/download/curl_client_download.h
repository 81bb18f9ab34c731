#pragma once
// A file download over libcurl: the whole file or one byte range of it,
// delivered block by block to a data sink; also the size probe that comes
// before a segmented download.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "download/curl_client_base_implement.h"
#include "helper/xthread.h"

class DownloadTaskBase;
struct ThreadDownloadRecord;

class CurlClientDownload : public CurlClientBaseImplement {
 public:
  // A ranged record is asked for in windows: the first of kFirstWindow
  // bytes, doubling while each takes under half a second, up to kMaxWindow.
  // A share cuts a range only at the end of a window, so the server never
  // sends bytes past a cut.
  static constexpr int64_t kFirstWindow = 1024 * 1024;
  static constexpr int64_t kMaxWindow = 16 * 1024 * 1024;
  static constexpr long kReceiveBuffer = 64 * 1024;
  // For a range with at least kLongRange bytes ahead: fewer, larger blocks.
  static constexpr long kLongRangeReceiveBuffer = 256 * 1024;
  static constexpr int64_t kLongRange = 4 * 1024 * 1024;

  CurlClientDownload(int callbackId, int threadIndex,
                     const std::shared_ptr<CurlHttpBaseEvnent>& sink,
                     const std::shared_ptr<DownloadTaskBase>& dataSink);
  ~CurlClientDownload() override;

  // One run on the calling thread; ends with onDownloadDone of the sink.
  void perform() override;
  // verify is kept for callers; certificates are always verified.
  void setUrl(const std::string& url, bool verify);
  std::string getUrl();

  // HEAD request for the size: the length (-1 when none is announced) for
  // a 200 answer, else 0 after two tries. url takes the address reached
  // after redirects. Each try is bounded in time; stop() ends it early.
  int64_t getFileSize(std::string& url, const std::string& proxy, const std::string& userPwd,
                      int& code, bool& usedProxy, const std::string& headersJson);
  // The probe for servers that refuse HEAD: a GET of "Range: bytes=0-0"
  // whose answer head gives the size (Content-Range total of a 206, or the
  // Content-Length of a 200, whose body is not read). code is the status;
  // the size is -1 when the answer names none, 0 when it is not 200 or 206.
  // A 206 with a matching Content-Range counts as range support.
  int64_t getFileSizeByRange(std::string& url, const std::string& proxy,
                             const std::string& userPwd, int& code,
                             const std::string& headersJson);

  int64_t getId() const;
  void renewId();
  // Asks the running transfer to cap its receive speed (-1: no cap). Has
  // no effect while no transfer runs. The transfer's progress callback takes
  // the cap over and its write callback keeps the pace.
  void setMaxRecvSpeed(int64_t bytesPerSecond);
  bool isRunning() const;
  // Connect limit and the time a transfer may go without a byte before it
  // ends, in seconds (0: the defaults of 20 and 100). With minBytes, fewer
  // than that many bytes within the stall time count as no progress.
  void setTimeLimits(long connectSeconds, long stallSeconds, long minBytes = 1);

  void setRecord(const std::shared_ptr<ThreadDownloadRecord>& r);
  std::shared_ptr<ThreadDownloadRecord> getRecord();
  void setOwner(const std::shared_ptr<DownloadTaskBase>& o);
  std::shared_ptr<DownloadTaskBase> getOwner();
  // The owner took one of its quota units when it queued this run; the run
  // gives it back when it ends, whichever way it ends.
  void setQuotaReserved(bool on) { quotaReserved.store(on); }
  // Set by the owner when it queues a run, cleared when that run is over:
  // a queued or running connection is busy.
  void setQueued(bool on) { queued.store(on); }
  bool isBusy() const { return queued.load() || running.load(); }
  // First byte named by the Content-Range of the answer in the current run;
  // -1 when it sent none.
  int64_t contentRangeStart() const { return rangeStart.load(); }
  // The answer in the current run is a 206 whose Content-Range names every
  // byte of the file (a server that answers every request that way).
  bool contentRangeCoversAll() const { return rangeCoversAll.load(); }
  bool getAcceptRanges() const { return acceptRanges.load(); }
  // The validator of the probed file for If-Range: its ETag when strong,
  // else its Last-Modified date; empty when the answer gave neither.
  std::string getValidator();
  // The answer in the current run names a version other than validator (a
  // value getValidator gave): its ETag differs, or its Last-Modified date
  // when the validator is one. An answer that names none contradicts
  // nothing.
  bool answerIsOtherVersion(const std::string& validator);
  bool getVerifyPeer() const { return verifyPeer.load(); }
  // HTTP status of the answer whose body is arriving in the current run.
  long responseCode() const { return response.load(); }
  void setProbeTimeoutMs(long ms) { probeTimeoutMs.store(ms); }
  // A run follows up to 5 redirects itself (over the allowed schemes only)
  // instead of ending with the redirect's status; off unless asked for.
  void setFollowRedirects(bool on) { followRedirects.store(on); }

  static int64_t nextClientId();

 protected:
  void applyTransferRequests(CURL* h) override;

 private:
  static size_t writeCallback(char* data, size_t size, size_t nmemb, void* client);
  static size_t headerCallback(char* data, size_t size, size_t nmemb, void* client);
  static size_t discardCallback(char* data, size_t size, size_t nmemb, void* client);
  static size_t rangeProbeHeaderCallback(char* data, size_t size, size_t nmemb, void* client);
  static size_t refuseBodyCallback(char* data, size_t size, size_t nmemb, void* client);
  size_t onWrite(const char* data, size_t size, size_t nmemb);
  // Takes over a requested receive cap (transfer thread only).
  void takeRecvCap();
  // Holds the transfer back until its received bytes are within the cap.
  void pace(size_t bytes);
  void onHeaderLine(const std::string& line);
  static size_t runHeaderCallback(char* data, size_t size, size_t nmemb, void* client);
  // false refuses the answer (see malformedAnswer).
  bool onRunHeaderLine(const std::string& line);
  // The set-up shared by the HEAD and the ranged GET probe; false (code set)
  // when a stop came first.
  bool prepareProbe(CURL* h, const std::string& probeUrl, const std::string& proxyText,
                    const std::string& userPwd, bool& usedProxy, int& code);
  static CurlSlist probeHeaderList(const std::string& headersJson);
  // Gives back a quota unit reserved for a run that never borrowed a handle.
  void returnReservedUnit(const std::shared_ptr<DownloadTaskBase>& quotaOwner);
  // Sleeps up to ms unless stopped; false when stopped.
  bool pauseUnlessStopped(int ms);
  // After a ranged record's first window: asks for the rest of its range
  // window by window on the same connection while each window comes whole.
  void performFurtherWindows(ThreadDownloadRecord& rec, CURL* h, std::string& range);

  std::string url;
  int writeCalls = 0;
  int64_t position = 0;
  int64_t rangeEnd = -1;
  std::atomic<bool> verifyPeer{true};
  std::atomic<int64_t> wantedRecvCap{-1};
  // The cap in force and the start of its measurement; transfer thread only.
  int64_t recvCap = -1;
  std::chrono::steady_clock::time_point paceStart;
  int64_t paceBytes = 0;
  std::atomic<bool> acceptRanges{false};
  std::weak_ptr<DownloadTaskBase> dataSink;
  std::weak_ptr<DownloadTaskBase> owner;
  mutable common::helper::xrecursive_mutex idLock;
  int64_t objectId;
  std::shared_ptr<ThreadDownloadRecord> record;
  std::atomic<long> response{0};
  std::atomic<bool> quotaReserved{false};
  std::atomic<bool> queued{false};
  std::atomic<int64_t> rangeStart{-1};
  std::atomic<bool> rangeCoversAll{false};
  // Content-Length of the answer in the current run (-1: none yet; -2: not
  // a number); transfer thread only.
  int64_t answerLength = -1;
  // The answer's head contradicts itself: the run ends with
  // CURLE_WEIRD_SERVER_REPLY.
  std::atomic<bool> malformedAnswer{false};
  // Answer head of a probe.
  int64_t probeLength = -1;
  int64_t probeRangeFirst = -1;
  int64_t probeRangeLast = -1;
  int64_t probeRangeTotal = -1;
  std::atomic<long> probeTimeoutMs{20000};
  std::atomic<bool> followRedirects{false};
  // Of the last answer head of a probe; guarded by settingsMutex.
  std::string probeEtag;
  std::string probeLastModified;
  // Of the answer head in the current run; guarded by settingsMutex.
  std::string answerEtag;
  std::string answerLastModified;
  std::atomic<long> connectLimitS{0};
  std::atomic<long> stallLimitS{0};
  std::atomic<long> stallMinBytes{1};
};
