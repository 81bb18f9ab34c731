#pragma once
// The engine object: its first use starts the engine (libcurl, the query
// worker, the request pool), it hands out the request ids of every kind of
// request, keeps the proxy settings, picks the task class of a download,
// shuts the engine down, carries the shared file operations and writes the
// engine's log lines.
#include <atomic>
#include <cstdint>
#include <future>
#include <locale>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "download/proxy_store.h"
#include "helper/blocking_queue.h"
#include "helper/engine_log.h"
#include "helper/shut_down_deadline.h"
#include "helper/thread_pool.h"
#include "helper/xthread.h"

class WorkImplement : public std::enable_shared_from_this<WorkImplement> {
 public:
  struct FileQueryParam {
    int id = 0;
    std::string path;
  };

  struct RequestServerInfo {
    int id = 0;
    std::string url;
    std::string data;
    int mode = 0;
  };

  using ProxySettings = ::ProxySettings;

  // The task class that the flags of a download request select.
  enum class DownloadTaskKind {
    FastDownload,  // flags 0: one plain file over one connection
    M3u8,          // bit 4: HLS playlist (tested before the DASH bit)
    Mpd,           // bit 8: DASH manifest
    MultiFile,     // anything else: one or more files, optionally segmented
  };
  static DownloadTaskKind chooseDownloadTask(int flags);

  // Truth value of an int flag that crosses the library boundary as a
  // one-byte boolean: only its low byte counts, so 256 is false.
  static bool lowByteFlag(int value) { return (value & 0xff) != 0; }

  // The one engine object; its first call in the process starts the engine.
  // The object is never destroyed.
  static std::shared_ptr<WorkImplement> instance();

  virtual ~WorkImplement();
  WorkImplement(const WorkImplement&) = delete;
  WorkImplement& operator=(const WorkImplement&) = delete;

  // Request ids: 1, 2, 3, ... shared by every kind of request.
  int nextId();

  int downloadFile(const std::string& urls, const std::string& savePaths, bool highSpeed,
                   int flags, int quality, const std::string& extra);
  int parseUtubedlUrl(const std::string& url, const std::string& cookies);
  int search(const std::string& keyword, const std::string& cookies);
  int parseUrl(int filetype, const std::string& sourceUrl, int quality,
               const std::string& subtitleFormat, const std::string& subtitleLan,
               const std::string& savelocation, const std::string& cookies, bool usehightquality,
               const std::string& param);
  int requestFromRemoteWwebServer(const std::string& request, const std::string& cookies);
  void testNetworkValid();
  // Sets the work folder from a WorkPathSpec, starts the interpreter on the
  // calling thread and queues the site-list job.
  void checkUpdateYoutbueDl(const std::string& workPathSpec);
  void cancelDownoad(int id);

  int queryFileDownloadedInformation(const std::string& path);
  int performRemoteUrl(const std::string& url, const std::string& data, int mode);
  void testVideoMerges(const std::string& folder);

  void setProxyServer(const std::string& proxy, const std::string& proxyUserPwd);
  // A consistent copy of both texts.
  ProxySettings proxySettings() const;

  // First step of the engine's shut-down: the query worker may not go on.
  void stopRunning() { running_.store(false); }
  // Stops and joins (bounded) every worker this object owns, then cleans up
  // libcurl. Safe to call again; the engine never starts again.
  void terminationAll();
  // The same within the shut-down's deadline.
  void terminationAll(common::helper::ShutDownDeadline deadline);
  bool running() const { return running_.load(); }

  // File operations shared by the exports and the other engine parts. They
  // take no lock and report failures only through their results.
  static void renameFile(const std::string& from, const std::string& to);
  static void deleteFile(const std::string& path);
  static void renameFileUtf8(const std::string& from, const std::string& to);
  static bool moveFile(const std::string& file, const std::string& toDir);
  static void moveDir(const std::string& from, const std::string& to);
  static int64_t getFileSize(const std::string& path);

  // One log line to the debugger output; usable before and after start-up.
  template <class... Parts>
  static void debugLog(const Parts&... parts) {
    common::helper::engineLog(parts...);
  }

 private:
  WorkImplement();

  void startUp();
  void startWorkers();
  void runQueryWorker();
  // One performRemoteUrl request from the request queue, on a pool thread.
  void runRequestJob();
  // True when every worker ended by the deadline.
  bool joinWorkers(common::helper::ShutDownDeadline deadline);

  std::atomic<bool> running_{false};
  std::atomic<bool> started_{false};
  std::atomic<bool> ready_{false};  // start-up finished: later calls skip the lock

  int nextId_ = 1;
  common::helper::xrecursive_mutex idMutex_;

  // Serialises start-up and shut-down; guards the worker thread objects.
  common::helper::xrecursive_mutex startMutex_;
  std::thread queryWorker_;
  std::future<void> queryWorkerEnded_;
  bool curlInitialised_ = false;

  common::BlockingQueue<std::shared_ptr<FileQueryParam>> queryQueue_;
  common::BlockingQueue<std::shared_ptr<RequestServerInfo>> requestQueue_;
  std::shared_ptr<common::ThreadPool<WorkImplement>> pool_;
};
