#pragma once
// The media tests' view of the shared callback recorder: the five reports
// media jobs make, plus a hook on the progress reports. The hook runs on the
// job's own thread, inside the report, so a test can pause or cancel a job at
// an exact point of its work.
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace mediatest {

struct MediaEvent {
  enum Kind { Progress, OperateState, Done, Begin, Mp3Result, Other };
  Kind kind;
  int id;
  int a;             // progress: filetype; state: code; begin: code; done: threadIdx
  int64_t b;         // progress: percent; begin: size
  std::string text;  // ConvertVideoToMp3Callback path
};

class MediaEvents {
 public:
  using ProgressHook = std::function<void(int id, int filetype, int percent)>;

  // Clears the record and the hook; the recorder is registered in every slot.
  static MediaEvents& install();

  std::vector<MediaEvent> all() const;
  std::vector<MediaEvent> of(MediaEvent::Kind kind) const;
  size_t count(MediaEvent::Kind kind) const { return of(kind).size(); }
  // Percents of the progress reports with this filetype, in order.
  std::vector<int> percents(int filetype) const;

  // Set before the job starts.
  void setProgressHook(ProgressHook hook);
  void progress(int id, int filetype, int percent);

 private:
  mutable std::mutex lock_;
  ProgressHook hook_;
};

}  // namespace mediatest
