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
//
// This file holds the join: the output, the bookkeeping of the pieces and
// the packet copy. The pieces are opened by media/opened_piece.h, ahead of
// their joins by media/piece_read_ahead.h; media/merge_stream_map.h says
// which of their streams go where, and media/piece_timeline.h where their
// packets land.
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>

#include "helper/xthread.h"
#include "media/av_holders.h"
#include "media/base_media.h"
#include "media/merge_info.h"
#include "media/opened_piece.h"
#include "media/piece_read_ahead.h"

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
  // Makes the output's file before the job writes it, for an owner that
  // creates its working files itself (exclusively, never through a link);
  // false refuses the output. Set before the first piece.
  void setOutputMaker(std::function<bool(const std::string& path)> maker) {
    outputMaker_ = std::move(maker);
  }

  // Pieces in a row that could not be opened (0 after each one that opened).
  int openFailureCount() const { return openFailures_.load(); }
  // The FFmpeg code of the first write to the current output that failed
  // (making its file, its header, a packet, the trailer, the close, the
  // final rename); 0 while the output takes what is written. A piece that
  // could not be joined because of it says nothing of the piece.
  int outputError() const { return outputError_; }
  // The container bit rate the job follows; -1 until a piece was opened.
  int64_t referenceBitRate() const { return referenceBitRate_; }
  // The file being written (or last written) by appendFile and run.
  const std::string& currentOutput() const { return currentOutput_; }
  const std::string& outputPath() const { return outputPath_; }

 private:
  // The bookkeeping of one opened piece (bit rates, failures, messages),
  // always on the joining thread and in join order.
  bool acceptPiece(media::OpenedPiece& opened);

  bool takePiece(std::string& path);
  bool openPiece(const std::string& path, media::OpenedPiece& piece);
  bool openOutput(MergeInfo& record, AVFormatContext* piece);
  // Whether the opened piece can go into the record's output; logs why not.
  bool joinable(MergeInfo& record, const media::OpenedPiece& piece) const;
  void abandonOutput(MergeInfo& record);
  void copyPiece(MergeInfo& record, media::OpenedPiece& piece);
  bool closeOutput(MergeInfo& record);
  // A write, sync or close of the output the disk or the system refused.
  void noteOutputFailure(int error);
  // The output's file could not be made or opened, or not take its final
  // name.
  void noteOutputNameFailure(int error);
  std::shared_ptr<MergeInfo> newRecord() const;

  std::atomic<int> openFailures_{0};
  int equalBitRateCount_ = 0;
  int64_t referenceBitRate_ = -1;
  const int type_;
  std::atomic<bool> running_{false};
  const std::string outputPath_;
  std::string currentOutput_;
  std::string workFolder_;
  std::function<bool(const std::string& path)> outputMaker_;
  // The output maker made the current output's file.
  bool outputMade_ = false;
  int outputError_ = 0;
  std::shared_ptr<MergeInfo> record_;

  PieceReadAhead readAhead_;

  bool queueClosed_ = false;
  std::deque<std::string> pieces_;
  mutable common::helper::xrecursive_mutex queueLock_;
  common::helper::condition_variable_recursive_mutex queueChanged_;
};
