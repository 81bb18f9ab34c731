#pragma once
// One link into one file over one connection, written in order as it
// arrives. A negative request id marks an internal download that reports
// nothing to the application.
#include <cstdio>
#include <memory>
#include <string>

#include "download/curl_http_base_evnent.h"
#include "download/download_task_base.h"
#include "helper/xthread.h"

class CurlClientDownload;

class FastDownloadTask : public CurlHttpBaseEvnent, public DownloadTaskBase {
 public:
  FastDownloadTask(int callbackId, const std::string& url, const std::string& savePath,
                   const std::string& extra);
  ~FastDownloadTask() override;

  size_t writeData(const std::shared_ptr<CurlClientDownload>& client, const char* data,
                   size_t size, size_t nmemb, int64_t offset, int callCount) override;
  bool isHeld() override;
  // One run; a failure is reported (request id 0 or more) with its code.
  void start() override;
  // A transfer in progress is not interrupted.
  bool cancel(bool force) override;

  CURL_HTTP_BASE_EVNENT_OVERRIDES
  virtual void setStop(bool stop);

  // One download run: the client's recorded code, or 98 when the target
  // cannot be opened (a symbolic link there counts as such). What is at the
  // target is replaced only once a 2xx answer's data arrives; a failed run
  // deletes the file only when the run created it.
  int runOnce();
  // 0 on success, else the result of the last try (-1 without tries).
  int runWithRetry(int tries, bool verifyPeer);

  const std::string& getSavePath() const { return savePath; }
  // A file that would grow past this many bytes ends the transfer as a
  // write failure (CURLE_WRITE_ERROR); 0 = no cap. Set before the run.
  void setSizeCap(int64_t bytes) { sizeCap = bytes; }

  // For fetches of the engine's own sources (the script updater): the
  // schemes the link and its redirects may use, and the connect and stall
  // limits in seconds. Set before the first run.
  void setTransferLimits(const std::string& protocols, long connectSeconds, long stallSeconds);
  // For pieces: fewer than minBytes within stallSeconds ends the run.
  void setStallCheck(long stallSeconds, long minBytes);

 private:
  struct FileCloser {
    void operator()(std::FILE* f) const {
      if (f) std::fclose(f);
    }
  };

  std::shared_ptr<CurlClientDownload> ensureClient();
  // Empties the open file the first time this run's answer turns out good.
  bool emptyOnce();
  // The single point where a downloaded ".lrc" subtitle is handed to the
  // lyrics conversion.
  void handOverLyrics();

  std::string url;
  const std::string savePath;
  std::unique_ptr<std::FILE, FileCloser> file;
  // The file's earlier content is still there (not yet emptied by this run).
  bool emptyPending = false;
  bool beginPending = true;
  int64_t lastReportMs = 0;
  int64_t bytesWritten = 0;
  int64_t sizeCap = 0;
  bool verifyPeer = true;
  const std::string extra;
  std::string protocols;
  long connectLimitS = 0;
  long stallLimitS = 0;
  long stallMinBytes = 1;
  common::helper::xrecursive_mutex clientMutex;
  std::shared_ptr<CurlClientDownload> client;
};
