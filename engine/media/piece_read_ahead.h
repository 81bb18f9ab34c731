#pragma once
// The merge job's read-ahead workers: they open, probe and read the pieces
// handed in while the job's caller does other work (fetches the next
// pieces, joins earlier ones), so that a join mostly writes. Pieces are
// taken up in the order they are handed in, and only among the first few
// in line, so that at most that many are held open before their joins.
// Probing decodes frames and costs more than fetching or copying a piece,
// hence more than one worker; the workers are started as pieces come, up to
// their bound, and end with stop.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "media/opened_piece.h"

class PieceReadAhead {
 public:
  PieceReadAhead() = default;
  ~PieceReadAhead();
  PieceReadAhead(const PieceReadAhead&) = delete;
  PieceReadAhead& operator=(const PieceReadAhead&) = delete;

  // Queues the piece for a worker; ignored while stopped.
  void add(const std::string& piecePath);
  // The piece added for this path, once its worker is done with it; false
  // when it was not added (or not first in line) or the workers stopped.
  // Pieces added before it are dropped: joins go in order.
  bool take(const std::string& piecePath, media::OpenedPiece& out);
  // Drops the pieces not taken, ends the workers and refuses new pieces.
  void stop();
  // Accepts pieces again after a stop; new workers start with them.
  void reopen();

 private:
  struct Slot {
    media::OpenedPiece piece;
    bool claimed = false;  // a worker is opening it
    bool ready = false;
  };
  void workerLoop();

  static constexpr size_t kLimit = 6;
  static constexpr size_t kWorkers = 4;
  std::mutex mutex_;
  // Workers wait for a piece to open, the join for one to be opened: each
  // wake-up goes only to a thread that has something to do then, which
  // matters on a busy machine, where every needless wake-up queues for a
  // processor.
  std::condition_variable workAdded_;
  std::condition_variable pieceReady_;
  // Pieces added and not yet taken, oldest first.
  std::deque<std::shared_ptr<Slot>> slots_;
  bool stopping_ = false;
  std::vector<std::thread> workers_;
};
