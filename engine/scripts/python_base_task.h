#pragma once
// A job of the script workers: the interpreter jobs and, later, the updater.
// Held by shared pointer; run once on the worker thread that took it.
class PythonBaseTask {
 public:
  virtual ~PythonBaseTask() = default;
  virtual void run() = 0;
  // After run() threw: the job's usual failure answer, unless it already
  // answered (or is not to be answered at all).
  virtual void fail() {}
  bool isSearch() const { return search_; }

 protected:
  // Set only on jobs made by RunPythonManage::search, before they are queued.
  bool search_ = false;
  friend class RunPythonManage;
};
