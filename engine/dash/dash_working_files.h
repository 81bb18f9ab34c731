#pragma once
// The files a DASH download writes beside its save path S before the result
// takes that name: the merged video pieces (S.video.mp4), the merged audio
// (S.m4a, written as S.m4a.aac first), the join's output
// (S.join-XXXXXX.mp4) and the audio conversion's (S.m4a.conv-XXXXXX.aac or
// .mp3), X being the six letters or digits mkstemps picks. The save path
// itself only ever receives a whole, synced file by one rename, so a run
// killed half-way leaves nothing broken there, only these names; the next
// run on the same save path removes them.
#include <string>

class DashWorkingFiles {
 public:
  explicit DashWorkingFiles(const std::string& savePath);

  const std::string& video() const { return video_; }
  const std::string& audio() const { return audio_; }

  // Removes every working file of this save path that is there: the exact
  // names above, plain files only. A folder, a link or a name that merely
  // looks alike (another save path's, a seventh letter) stays.
  void removeAll() const;

 private:
  bool isWorkingName(const std::string& fileName) const;

  std::string folder_;
  std::string base_;
  std::string video_;
  std::string audio_;
};
