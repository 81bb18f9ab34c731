#include "download/fast_download_task.h"

#include <curl/curl.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <system_error>
#include <thread>

#include <unistd.h>

#include "download/proxy_store.h"
#include "download/curl_client_download.h"
#include "download/target_file.h"
#include "helper/disk_sync.h"
#include "helper/string_helpers.h"
#include "media/media_manage.h"
#include "report/fun_callback.h"

namespace {
using common::helper::xscoped_lock;

bool isSuccess(int code) { return code == 0 || code == 200 || code == 206; }
bool is2xx(long status) { return status >= 200 && status < 300; }
}  // namespace

FastDownloadTask::FastDownloadTask(int id, const std::string& link, const std::string& path,
                                   const std::string& extraText)
    : DownloadTaskBase(id), url(link), savePath(path), extra(extraText) {}

FastDownloadTask::~FastDownloadTask() = default;

bool FastDownloadTask::isHeld() { return false; }

bool FastDownloadTask::cancel(bool /*force*/) { return false; }

std::shared_ptr<CurlClientDownload> FastDownloadTask::ensureClient() {
  xscoped_lock guard(clientMutex);
  if (!client) {
    auto self = std::static_pointer_cast<FastDownloadTask>(shared_from_this());
    client = std::make_shared<CurlClientDownload>(callbackId, 0, self, self);
    client->setFollowRedirects(true);
    if (!extra.empty()) client->setHeadersJson(extra);
    if (!protocols.empty()) client->setAllowedProtocols(protocols);
    client->setTimeLimits(connectLimitS, stallLimitS, stallMinBytes);
  }
  return client;
}

void FastDownloadTask::setTransferLimits(const std::string& allowed, long connectSeconds,
                                         long stallSeconds) {
  xscoped_lock guard(clientMutex);
  protocols = allowed;
  connectLimitS = connectSeconds;
  stallLimitS = stallSeconds;
  if (client) {
    if (!protocols.empty()) client->setAllowedProtocols(protocols);
    client->setTimeLimits(connectLimitS, stallLimitS, stallMinBytes);
  }
}

void FastDownloadTask::setStallCheck(long stallSeconds, long minBytes) {
  xscoped_lock guard(clientMutex);
  stallLimitS = stallSeconds;
  stallMinBytes = minBytes;
  if (client) client->setTimeLimits(connectLimitS, stallLimitS, stallMinBytes);
}

int FastDownloadTask::runOnce() {
  bool created = false;
  const int fd = download::openTargetFile(savePath, created);
  if (fd >= 0) {
    file.reset(fdopen(fd, "wb"));
    if (!file) {
      ::close(fd);
      if (created) std::remove(savePath.c_str());
      created = false;
    }
  }
  if (!file && callbackId >= 0) return 98;
  // An internal download goes on without a file: its first block then ends
  // the transfer with a write error. A file this run created is empty
  // already, and emptying it is not free: ext4 writes a file that was
  // truncated to nothing out to disk when it is closed.
  emptyPending = !created;

  auto c = ensureClient();
  // Every run takes the proxy settings of the moment, a removed proxy too.
  const auto proxy = ProxyStore::get();
  c->setProxy(proxy.proxy, proxy.proxyUserPwd);

  bytesWritten = 0;
  c->setUrl(url, verifyPeer);
  c->perform();
  verifyPeer = c->getVerifyPeer();
  int code = c->getCode();
  // Nothing was asked by range: a 206 is the file only when it names every
  // byte of it, and anything less is a cut-off file.
  if (code == 206 && !c->contentRangeCoversAll()) code = CURLE_PARTIAL_FILE;
  // A good answer without a body still replaces what was there.
  if (isSuccess(code) && !emptyOnce()) code = CURLE_WRITE_ERROR;
  // A file whose folder was removed, or that was replaced, while it was
  // written is not at the save path: nothing was saved there, and what the
  // path names now is not this run's to remove.
  const bool inPlace = !file || download::isAtPath(fileno(file.get()), savePath);
  if (isSuccess(code) && !inPlace) code = CURLE_WRITE_ERROR;
  // A download the application hears of is done only once the disk holds
  // it: a failing disk takes the writes and loses them at write-back, which
  // only the sync tells. The last blocks leave the stream's buffer at the
  // flush; a close that fails (disk full, size limit) leaves a cut-off
  // file as well.
  std::FILE* const written = file.release();
  bool synced = true;
  if (written && isSuccess(code) && callbackId >= 0) {
    synced = std::fflush(written) == 0 && common::helper::syncData(fileno(written));
  }
  const bool closed = written == nullptr || std::fclose(written) == 0;
  // A name this run made lasts only once its folder is synced too.
  if (isSuccess(code) && synced && closed && created && callbackId >= 0) {
    synced = common::helper::syncFolderOf(savePath);
  }

  if (isSuccess(code) && !(synced && closed)) code = CURLE_WRITE_ERROR;
  if (code == 302) url = c->getRedirectUrl();
  if (!isSuccess(code)) {
    // A failed run's file is no result: an error page or a cut-off body. A
    // file that was there before is the user's and stays.
    if (created && inPlace) std::remove(savePath.c_str());
    return code;
  }
  handOverLyrics();
  return code;
}

void FastDownloadTask::start() {
  const int code = runOnce();
  // A transfer ended by the engine's shut-down is dropped unanswered.
  if (callbackId < 0 || CurlClientBaseImplement::transfersAborted()) return;
  if (isSuccess(code)) {
    // Reported once the file is closed, so the application finds it whole.
    FunCallback::instance()->downloadDone(callbackId, -1);
  } else {
    // Without this the application would wait for ever.
    FunCallback::instance()->downloadBegin(callbackId, code, 0);
  }
}

int FastDownloadTask::runWithRetry(int tries, bool verify) {
  verifyPeer = verify;
  int result = -1;
  for (int i = 0; i < tries; ++i) {
    result = runOnce();
    if (isSuccess(result)) return 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return result;
}

size_t FastDownloadTask::writeData(const std::shared_ptr<CurlClientDownload>& from,
                                   const char* data, size_t size, size_t nmemb,
                                   int64_t /*offset*/, int /*callCount*/) {
  if (!file) return 0;
  // The body of an error answer is never written as the file. A local
  // file (a client allowed to read them) has no status at all.
  const long status = from ? from->responseCode() : 200;
  if (status != 0 && !is2xx(status)) return nmemb;
  if (!emptyOnce()) return 0;
  // An endless answer must not fill the disk: refusing the block aborts the
  // transfer.
  if (sizeCap > 0 && bytesWritten + static_cast<int64_t>(size * nmemb) > sizeCap) return 0;
  const size_t n = std::fwrite(data, size, nmemb, file.get());
  bytesWritten += static_cast<int64_t>(n * size);
  return n;
}

bool FastDownloadTask::emptyOnce() {
  if (!emptyPending) return true;
  if (!file) return false;
  emptyPending = false;
  return ::ftruncate(fileno(file.get()), 0) == 0;
}

void FastDownloadTask::onPerformResult(const std::shared_ptr<CurlClientBaseImplement>&, int,
                                       const std::string&) {}

void FastDownloadTask::onDownloadProgress(const std::shared_ptr<CurlClientBaseImplement>& from,
                                          int /*code*/, int64_t /*total*/, int64_t now,
                                          int speed) {
  (void)from;
  if (beginPending && bytesWritten > 0 && callbackId >= 0) {
    beginPending = false;
    FunCallback::instance()->downloadBegin(callbackId, 200, bytesWritten);
  }
  const int64_t t = nowMs();
  if (t - lastReportMs >= 1000) {
    lastReportMs = t;
    if (callbackId >= 0) {
      FunCallback::instance()->downloading(callbackId, -1, bytesWritten, bytesWritten, now, speed);
    }
  }
}

void FastDownloadTask::onDownloadDone(const std::shared_ptr<CurlClientBaseImplement>&, int,
                                      const std::string&) {}

void FastDownloadTask::onUploadProgress(const std::shared_ptr<CurlClientBaseImplement>&, int,
                                        int64_t, int64_t, int) {}

void FastDownloadTask::setStop(bool on) {
  std::shared_ptr<CurlClientDownload> c;
  {
    xscoped_lock guard(clientMutex);
    c = client;
  }
  if (on) {
    active.store(false);
    releaseRunSlot();
    if (c) c->setStopFlag(true);
  } else {
    active.store(true);
    if (c) c->setStopFlag(false);
  }
}

void FastDownloadTask::handOverLyrics() {
  const size_t dot = savePath.rfind('.');
  if (dot == std::string::npos) return;
  if (!common::helper::iequalsString(savePath.substr(dot), ".lrc")) return;
  std::error_code ec;
  const auto size = std::filesystem::file_size(savePath, ec);
  if (ec || size == 0) return;
  // The lyrics job reports its own result.
  MediaManage::instance()->convertSubtitleToLyrics(callbackId, savePath.c_str());
}
