#pragma once
// The files a DASH run makes in its target's working folder W, S being the
// target's file name: the merged video pieces (W/S.video.mp4), the merged
// audio (W/S.m4a; AAC audio is written as W/S.m4a.aac first), the join's
// result (W/S, built under the join's own W/S.join-XXXXXX.mp4) and the
// audio conversions' files beside W/S.m4a (W/S.m4a.conv-XXXXXX.aac or
// .mp3). Only a whole result leaves the folder, by one rename onto the
// target: beside the target these names are the user's, never written or
// removed by a run.
#include <string>

#include "download/working_folder.h"

class DashWorkingFiles {
 public:
  explicit DashWorkingFiles(const download::WorkingFolder& folder);

  std::string video() const;
  std::string audio() const;
  std::string joined() const;

  // Creates the working file at path, one of the names above, for a job to
  // write: empty, by the engine, no link followed; for the merged audio
  // also the name its AAC is written under first. False when anything but
  // a plain file of an earlier run is at a name.
  bool create(const std::string& path) const;
  // Removes the target's own working files that are there (a run killed
  // half-way left them), not the pieces, which the next run takes up.
  void removeAll() const;

 private:
  download::WorkingFolder folder_;
  std::string targetName_;
};
