/*
 * Translates the shared callback record into the small MediaEvent form the media tests read, and
 * puts a test's own hook on progress reports. install() clears the record and routes progress to
 * onProgress(), which passes it to the single MediaEvents object; that object records the report
 * and then runs the hook. The queries keep no copy: they read the recorder afresh, so a test can
 * poll them while jobs run.
 */
#include "engine/media/media_events.h"

#include <utility>

#include "report/fun_callback.h"
#include "support/callback_recorder.h"

namespace mediatest {
namespace {

using testkit::CallbackKind;

// The progress slot takes a plain function without context, so the object has to be reachable from
// a static place.
MediaEvents& events() {
  static MediaEvents e;
  return e;
}

void onProgress(int id, int filetype, int percent) { events().progress(id, filetype, percent); }

MediaEvent toMediaEvent(const testkit::CallbackEvent& e) {
  switch (e.kind) {
    case CallbackKind::ConvertProgress:
      return {MediaEvent::Progress, e.id, static_cast<int>(e.arg(0)), e.arg(1), {}};
    case CallbackKind::DownloadOperateState:
      return {MediaEvent::OperateState, e.id, static_cast<int>(e.arg(0)), 0, {}};
    case CallbackKind::DownloadDone:
      return {MediaEvent::Done, e.id, static_cast<int>(e.arg(0)), 0, {}};
    case CallbackKind::DownloadBegin:
      return {MediaEvent::Begin, e.id, static_cast<int>(e.arg(0)), e.arg(1), {}};
    case CallbackKind::ConvertVideoToMp3:
      return {MediaEvent::Mp3Result, e.id, 0, 0, e.text};
    default:
      return {MediaEvent::Other, e.id, 0, 0, e.text};
  }
}

}  // namespace

MediaEvents& MediaEvents::install() {
  testkit::CallbackRecorder::instance().clear();
  // Progress goes through the hook first, then into the same record.
  FunCallback::instance()->setConvertProgress(&onProgress);
  MediaEvents& e = events();
  e.setProgressHook(nullptr);
  return e;
}

// Builds a new list on each call, so a result is a snapshot and does not grow with later reports.
std::vector<MediaEvent> MediaEvents::all() const {
  std::vector<MediaEvent> out;
  for (const auto& e : testkit::CallbackRecorder::instance().events()) {
    out.push_back(toMediaEvent(e));
  }
  return out;
}

std::vector<MediaEvent> MediaEvents::of(MediaEvent::Kind kind) const {
  std::vector<MediaEvent> out;
  for (auto& e : all()) {
    if (e.kind == kind) out.push_back(e);
  }
  return out;
}

std::vector<int> MediaEvents::percents(int filetype) const {
  std::vector<int> out;
  for (auto& e : of(MediaEvent::Progress)) {
    if (e.a == filetype) out.push_back(static_cast<int>(e.b));
  }
  return out;
}

void MediaEvents::setProgressHook(ProgressHook hook) {
  std::lock_guard<std::mutex> guard(lock_);
  hook_ = std::move(hook);
}

void MediaEvents::progress(int id, int filetype, int percent) {
  testkit::CallbackEvent e;
  e.kind = CallbackKind::ConvertProgress;
  e.id = id;
  e.args = {filetype, percent};
  // Recording comes before the hook, so a report is already visible to the test while its hook
  // holds the job.
  testkit::CallbackRecorder::instance().record(std::move(e));
  ProgressHook hook;
  {
    std::lock_guard<std::mutex> guard(lock_);
    // The hook is copied and then called without the lock. A hook that blocks would otherwise hold
    // lock_ and stop other jobs from reaching theirs.
    hook = hook_;
  }
  if (hook) hook(id, filetype, percent);
}

}  // namespace mediatest
