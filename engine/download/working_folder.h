#pragma once
// The working folder of a download's target S: "S.parts" beside it (a
// digest name when that would pass the 255 bytes a file name may have). An
// HLS or DASH run makes everything it needs on the way in there, and
// nothing beside S: the pieces and their records, the resume lists, the
// playlists' outputs, the merged streams, the join and the conversions. S
// only ever receives a whole result, synced, by one rename at the end of a
// run that is done: a cancel, a failure or a kill leaves whatever a user
// had at S as it was.
//
// The folder is the engine's own: the engine makes it, and a link, a file
// or a folder of another user at its name refuses the download. What goes
// from it is only what the engine makes there, known by name
// (isWorkingName); anything else stays, and the folder with it.
//
// Being the target's own, the folder needs no part of the target's name in
// the names inside it: they are short and fixed, and fit whatever the
// target's length. Besides the pieces, their records and the resume lists
// (digest names), a run makes:
//  - HLS: each playlist's output under its stem ("output", "audio" for a
//    separate audio playlist) and a container's extension (".ts" for a
//    save path that names none; ".mp4" once the merge named a video after
//    its container, ".aac" added for AAC alone), or stem + ".direct" with
//    its records for a link that is no playlist; the join "joined.mp4";
//  - DASH: "video.mp4", "audio.m4a" ("audio.m4a.aac" while it is merged),
//    the join "joined.mp4";
//  - and the working files the join and the conversions make beside those
//    (media/working_names.h).
// Where files cannot be made without a name, the lock of the target
// (TargetLock) is made by way of a "lock." working file in here too, before
// the run holds it; the lock alone removes those.
#include <functional>
#include <string>

namespace download {

class WorkingFolder {
 public:
  // The folder of target, with a trailing '/'; empty when target names no
  // file (empty, or ending in '/').
  static std::string pathFor(const std::string& target);

  // The stems of the HLS playlists' outputs and the fixed names above.
  static constexpr char kStreamStem[] = "output";
  static constexpr char kAudioStem[] = "audio";
  static constexpr char kDirectEnding[] = ".direct";
  static constexpr char kJoinedName[] = "joined.mp4";
  static constexpr char kVideoName[] = "video.mp4";
  static constexpr char kAudioName[] = "audio.m4a";

  // Whether fileName is one that a run makes in a working folder: a piece,
  // its records or a resume list (a digest name), or one of the names
  // above.
  static bool isWorkingName(const std::string& fileName);
  // Whether fileName is a piece, a piece's record or a resume list.
  static bool isPieceName(const std::string& fileName);

  explicit WorkingFolder(const std::string& target);

  // Makes the folder, or takes the one an earlier run on the same target
  // made. False when the target names no file or the name is taken by
  // anything else.
  bool make();
  bool isMade() const { return made_; }
  // With a trailing '/'; empty when the target names no file.
  const std::string& path() const { return path_; }
  const std::string& target() const { return target_; }
  // The file of that name in the folder.
  std::string file(const std::string& name) const { return path_ + name; }

  // Creates the empty file at path (a name in this folder) for a job to
  // write, without following a link: a plain file an earlier run left at
  // that name goes first; anything else there (a link, a folder) refuses.
  bool createFile(const std::string& path) const;

  // Puts made, a whole file in this folder, at the target and at no other
  // name: its data synced, one rename, the target's folder synced. 0, or
  // the code the download fails with (a write failure when the disk
  // refused a step, a target that cannot be opened when the rename met
  // something no file replaces, a folder): when the rename failed the
  // target is as it was; when only the folder's sync failed the result
  // stays there, whole, but its name may not have reached the disk.
  int placeResult(const std::string& made) const;
  // The same, telling in atTarget whether made took the target's name: on
  // a failure, false when made is still here and the target as it was.
  int placeResult(const std::string& made, bool& atTarget) const;

  // Removes the plain files the runs make in the folder (isWorkingName),
  // then the folder when that left it empty. A link at the folder's name
  // is never followed.
  void removeAll() const;
  // Removes the plain files of the folder whose names pick accepts, among
  // the working names only.
  void removeIf(const std::function<bool(const std::string& name)>& pick) const;
  // Removes the folder when nothing is left in it.
  void removeIfEmpty() const;

 private:
  std::string target_;
  std::string path_;
  bool made_ = false;
};

}  // namespace download
