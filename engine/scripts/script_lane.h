#pragma once
// The workers of one script job queue. One worker serves the queue at a
// time. A worker stuck in a script call that was cancelled or ran past its
// limit (in a sleep or a socket wait, where the interpreter's interrupt does
// not reach) is given up on: it is abandoned and a new worker takes the
// queue. An abandoned worker ends once its call returns, or, when its lane
// has no serving worker then, serves the queue again.
//
// Bound: a lane starts no replacement while kMaxAbandoned of its workers are
// abandoned and still stuck, so a lane never has more than kMaxAbandoned + 1
// threads. Past the bound the queue waits for the first stuck call to return
// (the scripts' sockets have a default timeout; a sleep ends when it ends).
//
// An abandoned worker touches only its lane, the script manager and its own
// job after its call returns; the manager and its lanes are never destroyed,
// and the interpreter is never finalised, so nothing it touches is freed
// under it.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class ScriptLane {
 public:
  static constexpr int kMaxAbandoned = 2;
  using Clock = std::chrono::steady_clock;
  using Loop = std::function<void()>;

  // first: the loop of the lane's first worker; replacement: the loop of a
  // worker started in place of an abandoned one. Both return when the queue
  // closes or keepServing() says so.
  ScriptLane(std::string threadName, Loop first, Loop replacement);
  ~ScriptLane();
  ScriptLane(const ScriptLane&) = delete;
  ScriptLane& operator=(const ScriptLane&) = delete;

  void start();
  // No replacement starts any more. Joins the workers that are not
  // abandoned by `deadline` and the abandoned ones by `abandonedDeadline`
  // (the earlier of the two); the rest are left running, detached. True
  // when every worker ended.
  bool stop(Clock::time_point deadline, Clock::time_point abandonedDeadline);

  // On a lane's worker, before it takes the next job: false when it was
  // abandoned and another worker serves the queue (it then ends).
  static bool keepServing();
  // On a lane's worker, before a script call: what gives up on this worker
  // (callable once, from any thread). Off a lane's worker: nothing.
  static std::function<void()> abandonHandle();

 private:
  struct Worker;

  void launch(const Loop& loop);  // with mutex_ held
  void abandon(const std::shared_ptr<Worker>& worker);
  bool keepServing(Worker& worker);
  void finished(Worker& worker);
  bool allEnded(bool abandonedToo) const;  // with mutex_ held

  const std::string threadName_;
  const Loop first_;
  const Loop replacement_;

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::shared_ptr<Worker>> workers_;
  Worker* serving_ = nullptr;
  int abandoned_ = 0;
  bool started_ = false;
  bool stopping_ = false;
};
