#pragma once
// One run of an HLS or DASH download: what a start of the task decides for
// itself. A task lives across several runs (a failed download is started
// again with goonDownload, which queues it, and its start begins a new
// run); each start makes a fresh run, and everything that happens on the
// way holds on to the run it belongs to, so that nothing an ended run set
// (its lock let go, its working folder removed, its failure said, its
// clean-up posted, its done decided) can decide the next one. The task
// families add what only their runs have (the pieces listed, the playlists
// started) in a class derived from this one.
//
// A run ends exactly once: by a failure, by the user's cancel or by its
// done, whichever is decided first. A failure is said only once the run's
// files are settled (its clean-up has let the save path go), so that a
// start made on hearing it is not refused as a second run: it is kept here
// until then.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "download/target_lock.h"
#include "download/working_folder.h"

namespace download {

class DownloadRun {
 public:
  struct Failure {
    int code = 0;
    int64_t size = -1;
  };

  // target: the save path the run makes its result for.
  explicit DownloadRun(const std::string& target);
  virtual ~DownloadRun();
  DownloadRun(const DownloadRun&) = delete;
  DownloadRun& operator=(const DownloadRun&) = delete;

  const std::string& target() const { return folder_.target(); }
  // Takes the lock of the save path, then makes (or takes) its working
  // folder afresh, whatever an earlier run removed: 0, or the code the run
  // is refused with. `name` names the run in the log. A run that follows
  // one that never let go of the save path (it was paused, or its clean-up
  // has not come yet) may take that one's lock over (`before`): the earlier
  // run's clean-up then leaves the files to this one.
  int claim(const std::string& name, DownloadRun* before = nullptr);
  // Takes the lock again for a clean-up after the run let it go; 0, or the
  // refusal (another run holds the save path now).
  int lockAgain(const std::string& name);
  // Lets the save path go; the next run on it may start.
  void releaseTarget();
  // Runs work (the clean-up of the run's files), then lets the save path
  // go, while no later run can take it over; false, without running work,
  // when the run does not hold the save path (it never did, let it go, or a
  // later run took it over).
  bool settleAndRelease(const std::function<void()>& work);
  const WorkingFolder& folder() const { return folder_; }

  // The run's failure is decided: false when its end was decided before (a
  // failure, a cancel, a done). The failure waits to be said.
  bool decideFailure(Failure failure);
  // The user's cancel: false when the run had ended before it (a failure
  // decided, said or not, or a done), and then the cancel is no end of its
  // own.
  bool decideCancel();
  // Done from here on: false once a cancel came, or a failure unless
  // `afterFailure` (a live recording whose playlist failed still ends with
  // what it recorded).
  bool decideDone(bool afterFailure = false);
  bool hasFailed() const;
  bool isCancelled() const;
  bool isDone() const;
  // Failed or cancelled: nothing more is said about the run.
  bool hasEnded() const;
  // Makes report, unless the run failed or was cancelled: decided under
  // the lock that the failure and the cancel take, so that no report of
  // the run follows the decision of its end.
  bool reportUnlessEnded(const std::function<void()>& report);
  // The decided failure, once, for the report that says it.
  std::optional<Failure> takeUnsaidFailure();
  // True the first time only: a run's clean-up runs once.
  bool markCleanUpPosted();

 private:
  WorkingFolder folder_;
  mutable std::mutex targetMutex_;
  // Held from the claim until the run lets go or a later run takes it.
  std::unique_ptr<TargetLock> lock_;

  mutable std::recursive_mutex endMutex_;
  bool failed_ = false;
  bool cancelled_ = false;
  bool done_ = false;
  bool cleanUpPosted_ = false;
  std::optional<Failure> unsaid_;
};

}  // namespace download
