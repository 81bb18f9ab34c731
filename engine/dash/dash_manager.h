#pragma once
// Entry point of the manifest reader: a manifest file or text in, the
// element model out.
#include "dash/mpd/elements.h"

namespace dash {

class IDASHManager {
 public:
  virtual ~IDASHManager() = default;
  // The model of the manifest file at `path`, owned by the caller; null when
  // the file cannot be read as XML.
  virtual mpd::IMPD* openMpd(const char* path) = 0;
  // The same for a manifest in memory; `length` may count a terminating zero.
  virtual mpd::IMPD* openMpdBuffer(const char* text, int length) = 0;
  virtual void destroy() = 0;
};

// Stateless: one instance serves any number of threads.
class DASHManager : public IDASHManager {
 public:
  mpd::IMPD* openMpd(const char* path) override;
  mpd::IMPD* openMpdBuffer(const char* text, int length) override;
  void destroy() override { delete this; }
};

}  // namespace dash
