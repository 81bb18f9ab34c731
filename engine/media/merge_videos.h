#pragma once
// Joins the pieces of a segmented stream (HLS or DASH segments) into one
// file by copying packets, and keeps the time stamps continuous: each piece
// is moved to start at zero and then shifted to follow what was already
// written. The owning download task feeds the pieces in order on its own
// thread (appendFile), asks whether anything was merged (hasMergedData) and
// closes the result (finish). The job also has a queue of piece paths that
// run() and the diagnostic testMerge() drain.
//
// Type bits: kMergeRenameOnFinish makes finish() give the result the path
// passed to the constructor; kMergeKeepVideoPath keeps that path for a video
// output (otherwise its extension becomes ".mp4"). An audio-only AAC output
// is written to the path with ".aac" appended.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "helper/xthread.h"
#include "media/av_holders.h"
#include "media/base_media.h"
#include "media/merge_info.h"

enum MergeTypeBits {
  kMergeRenameOnFinish = 1,
  kMergeKeepVideoPath = 2,
};

class MergeVideos : public BaseMedia {
 public:
  // `reserved` is accepted for the callers' sake and not used.
  MergeVideos(int id, const std::string& outputPath, int type, int reserved = 0);
  ~MergeVideos() override;

  // Closes the piece queue and wakes its waiters; queued paths are still
  // handed out.
  void cancel() override;
  // Merges queued pieces into one output until the queue is closed and
  // empty, or the job is paused or stopped.
  void run() override;
  // false also reopens the piece queue.
  void setPause(bool paused) override;

  // Copies one piece into the output (made from the first piece that opens).
  // False when the piece cannot be opened or the output cannot be made.
  // A piece handed to prepareAhead before is taken as its worker opened it.
  bool appendFile(const std::string& piecePath);
  // Has the job's own worker threads open, probe and read the piece while
  // the caller does other work (fetches the next pieces, joins earlier
  // ones); pieces are taken up in the order they are handed in, a few ahead
  // of the joins at most. appendFile of the same path then mostly writes.
  void prepareAhead(const std::string& piecePath);
  // Writes the trailer and closes the output (withoutTrailer: releases it as
  // it is), then, with kMergeRenameOnFinish, gives the output its final
  // name. False when the trailer or the rename failed; the output then keeps
  // its working name. A repeated call has nothing left to do.
  bool finish(bool withoutTrailer);
  // True while an unfinished output holds at least one merged piece.
  bool hasMergedData() const;

  // Diagnostic merge of every queued piece into the output path, each piece
  // offset by the durations of the ones before it; prints every packet.
  void testMerge();

  // Queues a piece for run() or testMerge().
  void pushPiece(const std::string& path);
  // Folder of the pieces; names the merge record.
  void setWorkFolder(const std::string& folder) { workFolder_ = folder; }

  // Pieces in a row that could not be opened (0 after each one that opened).
  int openFailureCount() const { return openFailures_.load(); }
  // The container bit rate the job follows; -1 until a piece was opened.
  int64_t referenceBitRate() const { return referenceBitRate_; }
  // The file being written (or last written) by appendFile and run.
  const std::string& currentOutput() const { return currentOutput_; }
  const std::string& outputPath() const { return outputPath_; }

 private:
  // A piece opened and probed, or how far it got: 0 opened, 1 no input
  // context, 2 no stream information. `packets` holds what was read of it
  // already, in read order; `readEnded` says the input gave its last one.
  struct OpenedPiece {
    std::string path;
    media::InputContextPtr input;
    std::deque<media::PacketPtr> packets;
    bool readEnded = false;
    int failure = 0;
    bool claimed = false;  // a worker is opening it
    bool ready = false;
  };
  static void openAndProbe(OpenedPiece& piece);
  // The bookkeeping of one opened piece (bit rates, failures, messages),
  // always on the joining thread and in join order.
  bool acceptPiece(OpenedPiece& opened);
  // The piece prepareAhead was given for this path, once its worker is done
  // with it; false when it was not handed in (or not first in line).
  bool takePrepared(const std::string& path, OpenedPiece& out);
  void aheadLoop();
  void stopAhead();

  bool takePiece(std::string& path);
  bool openPiece(const std::string& path, OpenedPiece& piece);
  bool openOutput(MergeInfo& record, AVFormatContext* piece);
  // Whether the opened piece can go into the record's output; logs why not.
  bool joinable(MergeInfo& record, const OpenedPiece& piece) const;
  void abandonOutput(MergeInfo& record);
  void copyPiece(MergeInfo& record, OpenedPiece& piece);
  bool closeOutput(MergeInfo& record);
  std::shared_ptr<MergeInfo> newRecord() const;

  std::atomic<int> openFailures_{0};
  int equalBitRateCount_ = 0;
  int64_t referenceBitRate_ = -1;
  const int type_;
  std::atomic<bool> running_{false};
  const std::string outputPath_;
  std::string currentOutput_;
  std::string workFolder_;
  std::shared_ptr<MergeInfo> record_;

  // Pieces handed to prepareAhead, oldest first. The workers take them up
  // in this order, only among the first kAheadLimit in line, so that at
  // most that many are held open before their joins. Probing decodes
  // frames and costs more than fetching or copying a piece, hence more than
  // one worker.
  static constexpr size_t kAheadLimit = 6;
  static constexpr size_t kAheadWorkers = 4;
  std::mutex aheadMutex_;
  std::condition_variable aheadChanged_;
  std::deque<std::shared_ptr<OpenedPiece>> ahead_;
  bool aheadStop_ = false;
  std::vector<std::thread> aheadWorkers_;

  bool queueClosed_ = false;
  std::deque<std::string> pieces_;
  mutable common::helper::xrecursive_mutex queueLock_;
  common::helper::condition_variable_recursive_mutex queueChanged_;
};
