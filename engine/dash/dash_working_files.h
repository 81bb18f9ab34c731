#pragma once
// The files a DASH run makes in its target's working folder W: the merged
// video pieces (W/video.mp4), the merged audio (W/audio.m4a; AAC audio is
// written as W/audio.m4a.aac first), the join's result (W/joined.mp4, built
// under the join's own W/joined.mp4.join-XXXXXX.mp4) and the audio
// conversions' files beside W/audio.m4a (W/audio.m4a.conv-XXXXXX.aac or
// .mp3). Only a whole result leaves the folder, by one rename onto the
// target: beside the target every name is the user's, never written or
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
  // Removes the working files that are there (a run killed half-way left
  // them), not the pieces, which the next run takes up.
  void removeAll() const;

 private:
  download::WorkingFolder folder_;
};
