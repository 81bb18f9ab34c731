#pragma once
// One file from one link over several ranged connections at once. The file
// is cut into byte-range segments; each running segment has one connection
// that writes its blocks at their own file positions, and a record file
// beside the target ("<target>.new1") remembers how far each segment got so
// that a later download of the same target resumes instead of starting over.
// It reports only to its owning task (progress, the end of a segment, the
// end of the file, giving up), never to the application. The plan of
// segments lives in segment_plan.h, the record file's layout in
// thread_record_file.h. The class's code is one file per job:
// threads_download.cpp (preparing, opening the files, start and pause),
// threads_download_connections.cpp (the connections and tail sharing) and
// threads_download_answers.cpp (judging and writing what they bring).
//
// Near the end, when a connection has finished and no segment waits, the
// running range that would give away the most is shared: its connection
// stops halfway, or at the end of the window it has asked for when that
// lies further on (see thread_download_record.h), and the freed connection
// fetches the rest as a piece, so that no connection idles while much
// remains. A segment's record claims only the bytes its own connection
// wrote from its start until all of its pieces are in; each piece has its
// own record after the segments' (see thread_record_file.h), so that a
// later resume keeps what the pieces wrote and never trusts a byte that is
// not on disk.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "download/curl_http_base_evnent.h"
#include "download/disk_flusher.h"
#include "download/download_task_base.h"
#include "download/file_handle.h"
#include "download/proxy_store.h"
#include "download/segment_plan.h"
#include "download/thread_download_record.h"
#include "download/thread_record_file.h"
#include "helper/xthread.h"

class CurlClientDownload;

class ThreadsDownload : public CurlHttpBaseEvnent, public DownloadTaskBase {
 public:
  static constexpr int64_t SEGMENT_UNIT = SegmentPlan::SEGMENT_UNIT;
  static constexpr int64_t SINGLE_MODE_LIMIT = 1449616;
  static constexpr int kMinSegments = SegmentPlan::kMinSegments;
  static constexpr int kMaxSegments = SegmentPlan::kMaxSegments;
  static constexpr int kProbesPerLink = 5;
  static constexpr int kAttemptsWithoutData = 8;
  // After a fallback to the whole file, or a connection that was replaced.
  static constexpr int kFirstDelayMs = 100;
  // After a failed or stalled connection only.
  static constexpr int kGapDelayMs = 2000;
  static constexpr int kNoDelay = -1;
  static constexpr long kProbeBoundMs = 20000;
  // A running range is shared only when both halves get at least this
  // much: a smaller rest ends soon anyway, and every cut costs the bytes
  // the server had already sent past it.
  static constexpr int64_t kMinShareBytes = 512 * 1024;
  // Written data is made durable in units of this size as it comes.
  static constexpr int64_t kWritebackUnit = 8 * 1024 * 1024;

  // initialMask 1 asks for the normal connection maximum (3), anything
  // else for the high-speed one (16); the probed size decides the segments.
  ThreadsDownload(const std::string& url, const std::string& savePath, const std::string& extra,
                  int initialMask, int index);
  ~ThreadsDownload() override;

  // CurlHttpBaseEvnent: the connections' reports.
  CURL_HTTP_BASE_EVNENT_OVERRIDES

  // Probes the size (the link, then the backup links), plans the segments,
  // opens the data and record files and builds the records. Returns the
  // size (-1 when unknown) and code 200, or -1 with the failing code.
  virtual int64_t prepare(int& code);

  size_t writeData(const std::shared_ptr<CurlClientDownload>& client, const char* data,
                   size_t size, size_t nmemb, int64_t offset, int callCount) override;
  void start() override;
  // Stops every connection at its next progress callback; the records keep
  // what is on disk. A later start goes on where each segment stopped.
  void pause() override;
  void setHighSpeed(bool on) override;
  void cleanThreadRecordInfo(int segment) override;
  // Gives up: the owner hears of it as of any other failure.
  void onFault(const char* where, const char* what) override;

  void setParentTask(const std::shared_ptr<DownloadTaskBase>& owner);
  // For a child that its owner replaces: once this returns, no report of
  // this child (of a connection still ending, say) reaches the owner; a
  // report already being handled is waited for.
  void retire();
  void setBackupUrls(const std::vector<std::string>& urls);
  // For pieces (small files): an attempt that receives fewer than minBytes
  // within seconds ends and counts as an attempt even when it brought
  // data; the size probe is bounded by the same time. Set before prepare.
  void setStallCheck(long seconds, long minBytes);

  bool isAllSegmentsDone();
  // True once the download gave up: a failed single segment, failed
  // segments with the failure count at the connection maximum, or nothing
  // left to fetch but failed segments.
  bool hasFailedSegments();
  // Closes both files and deletes the record file.
  void removeRecordFile();

  int getIndex() const { return index; }
  int getSegmentCount() const { return segmentPlan.count(); }
  int64_t getDoneBytes() const { return doneBytes.load(); }
  int64_t getSpeedBytes() const { return speedBytes.load(); }
  bool getAcceptRanges() const { return acceptRanges.load(); }
  std::string getUrl();
  // "<target>.new1", or a hashed name beside the target when that would be
  // too long a name.
  std::string recordFilePath() const;
  // Beside the record file: the validator (ETag or Last-Modified) of the
  // file the records describe. A resume trusts the records only when the
  // probe names the same version, and sends it as If-Range, so that no
  // download mixes two versions of the file.
  std::string validatorFilePath() const;
  // The records in queue order; the list does not change once prepared.
  const std::vector<std::shared_ptr<ThreadDownloadRecord>>& recordQueue() const { return records; }
  uint64_t pendingMaskWord(int word);

  // Applies a receive-speed cap (-1: none) to every running connection.
  void setConnectionsRecvSpeed(int64_t bytesPerSecond);
  // No connection is queued or transferring.
  bool connectionsEnded();
  bool waitConnectionsEnded(std::chrono::milliseconds bound);

 private:
  // OtherVersion: a 206 of a version other than the records', from a
  // server that ignores If-Range.
  enum class Answer { Data, ErrorBody, RangeIgnored, OtherVersion };

  std::shared_ptr<ThreadsDownload> self();
  // Opens (creates) the data file and the record file without following a
  // link at either name; false when one cannot be had.
  bool openTargets();
  // Closes both files and deletes those that this download created.
  void dropCreatedFiles();
  void planSegments(int64_t size, bool ranged);
  void openFiles(int64_t size);
  void buildRecords(int64_t size);
  void restoreTaskQueues();
  // share: a connection that ended well has its unit free; with no
  // segment or piece waiting, it takes half of the running range with the
  // most bytes left.
  void checkAndStartThread(int from, int delayMs, int skip, bool share = false);
  // Queues a connection for the record; false when the quota is used up
  // (stop looking) or the start was refused (look on, see refused).
  bool startConnection(const std::shared_ptr<ThreadDownloadRecord>& rec, int delayMs,
                       const ProxySettings& proxy, bool& refused);
  // Cuts the running range with the most bytes left in two and returns the
  // piece for its far half, or nothing when no range is worth sharing.
  std::shared_ptr<ThreadDownloadRecord> shareLargestRange();
  // The record is done with its range: true when its whole segment is now
  // on disk (the segment's record then claims all of it and its pieces go).
  bool rangeEndedLocked(const ThreadDownloadRecord& rec);
  std::shared_ptr<ThreadDownloadRecord> segmentRecordLocked(int segment);
  static int segmentOf(const ThreadDownloadRecord& rec);
  Answer judgeAnswer(CurlClientDownload& client, const ThreadDownloadRecord& rec);
  bool segmentComplete(const ThreadDownloadRecord& rec, int code);
  void fallBackToWholeFile();
  void emptyDataFileLocked();
  void reopenFilesLocked();
  // Closes the data file held and holds fd (-1: none).
  void holdDataFile(int fd);
  // Syncs and closes both files; false when the data did not reach the
  // disk (a sync or close failed, now or while the file was written).
  bool closeFiles();
  // What the records claim now, for the synced table once a sync of the
  // data file has covered it.
  struct ClaimSnapshot {
    uint64_t epoch = 0;
    std::vector<ThreadRecordFile::Slot> slots;
  };
  ClaimSnapshot claimsLocked();
  // A sync that began after the claims were taken succeeded: the synced
  // table may claim them, unless the files or the plan changed since.
  void recordSynced(const ClaimSnapshot& claims);
  // The disk refused the data: the download fails with a write error, once.
  void failOnDisk();
  // The data file written is still at the save path (its folder was not
  // removed, nor the file replaced).
  bool dataFileInPlace();
  void stopConnections();
  bool isCurrent(const std::shared_ptr<CurlClientDownload>& client, int segment);
  bool otherConnectionBusy(const std::shared_ptr<CurlClientDownload>& client);
  void giveUp(int code);
  // Hands a report to the owner unless this child was retired.
  template <class Report>
  void toOwner(Report report);

  const int index;
  SegmentPlan segmentPlan;
  std::atomic<int64_t> doneBytes{0};
  std::atomic<int64_t> speedBytes{0};
  std::string url;
  const std::string savePath;
  std::string extra;
  std::vector<std::string> backupUrls;
  std::atomic<bool> verifyPeer{true};
  // The receive-speed cap last applied to the connections (-1: none).
  std::atomic<int64_t> recvCap{-1};
  std::atomic<bool> acceptRanges{false};
  // The plan is ranged (several segments asked for by range); false for a
  // whole-file plan, from the start or after the server ignored a range.
  std::atomic<bool> rangedPlan{false};
  std::atomic<bool> rangesRefused{false};
  std::atomic<bool> fallbackPending{false};
  std::atomic<bool> gaveUp{false};
  std::atomic<bool> probeCancelled{false};
  // Code of the last segment marked failed, reported when only failed
  // segments are left.
  std::atomic<int> lastFailureCode{0};
  download::FileHandle dataFile;
  // Syncs dataFile while it is written; destroyed before it.
  download::DiskFlusher flusher{kWritebackUnit};
  ThreadRecordFile recordFile;
  // The data file did not exist before this download's preparation.
  bool createdData = false;
  // Changes whenever the data file is replaced or emptied, or the plan
  // changes, so that claims taken before cannot be recorded after; guarded
  // by fileMutex.
  uint64_t fileEpoch = 0;
  // A sync or close of the data file failed: what it held may not be on
  // the disk.
  std::atomic<bool> diskRefused{false};
  std::atomic<bool> diskFailureReported{false};
  std::vector<std::shared_ptr<ThreadDownloadRecord>> records;
  // Pieces of shared segments, and the key of the next one: above every
  // segment index, so that pieces and segments share the connection map,
  // the attempt counters and the record file. Guarded by fileMutex.
  std::vector<std::shared_ptr<ThreadDownloadRecord>> pieces;
  int32_t nextPieceKey = kMaxSegments;
  std::map<int, std::shared_ptr<CurlClientDownload>> connections;
  // Attempts in a row without data, per segment.
  std::vector<int> attempts;
  // Stalled attempts per segment, and the stall check (0: none); guarded
  // by connMutex.
  std::vector<int> stalls;
  long stallSeconds = 0;
  long stallMinBytes = 1;
  // Validator of the file in the records (see validatorFilePath); guarded
  // by connMutex.
  std::string validator;
  std::string probedValidator;
  // Furthest a whole-file attempt has got.
  int64_t wholeReached = 0;
  std::shared_ptr<CurlClientDownload> probeClient;
  std::weak_ptr<DownloadTaskBase> parent;

  std::atomic<bool> retired{false};
  common::helper::xrecursive_mutex reportMutex;
  // Both file handles, the pieces and the first block of every answer.
  common::helper::xrecursive_mutex fileMutex;
  // Held shared while a block is written, exclusively (under fileMutex) by
  // whatever closes, reopens or empties the files or moves a range's end.
  std::shared_mutex blockGate;
  // The data writes themselves, one at a time: the file system takes the
  // file's lock for each write anyway, and connections that wait for it
  // here sleep, where in the kernel they spin (twice the CPU for the same
  // wall time on a fast link).
  common::helper::xrecursive_mutex dataWriteMutex;
  // failureCount went up since data last came: the next block sets it
  // back to 0 (without taking its lock for every block).
  std::atomic<bool> failureCounted{false};
  // connections, attempts, probeClient, url and extra.
  common::helper::xrecursive_mutex connMutex;
};

template <class Report>
void ThreadsDownload::toOwner(Report report) {
  // Held while the owner handles the report, so that retire() can wait for
  // a report in flight.
  common::helper::xscoped_lock lock(reportMutex);
  if (retired.load()) return;
  if (auto owner = parent.lock()) report(*owner);
}
