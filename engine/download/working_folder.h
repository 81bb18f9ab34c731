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
#include <functional>
#include <string>

namespace download {

class WorkingFolder {
 public:
  // The folder of target, with a trailing '/'; empty when target names no
  // file (empty, or ending in '/').
  static std::string pathFor(const std::string& target);

  // Whether fileName is one that a run makes in the working folder of a
  // target whose file name is targetName: a piece, its records or a resume
  // list (a digest name), or one of the target's own working files (the
  // target's file name with one of the endings the runs use, and the
  // names the join and the conversions make beside those).
  static bool isWorkingName(const std::string& fileName, const std::string& targetName);

  explicit WorkingFolder(const std::string& target);

  // Makes the folder, or takes the one an earlier run on the same target
  // made. False when the target names no file or the name is taken by
  // anything else.
  bool make();
  bool isMade() const { return made_; }
  // With a trailing '/'; empty when the target names no file.
  const std::string& path() const { return path_; }
  const std::string& target() const { return target_; }
  // The working file of the target with that ending: the folder, the
  // target's file name, then ending.
  std::string fileFor(const std::string& ending) const;

  // Creates the empty file at path (a name in this folder) for a job to
  // write, without following a link: a plain file an earlier run left at
  // that name goes first; anything else there (a link, a folder) refuses.
  bool createFile(const std::string& path) const;

  // Puts made, a whole file in this folder, at the target: its data synced,
  // one rename, the target's folder synced. 0, or the code the download
  // fails with; when the rename failed the target is as it was.
  int placeResult(const std::string& made) const;
  // The same for a result whose name is not the target's own (a merge
  // that names its output after its container): at is a file in the
  // target's folder.
  int placeResult(const std::string& made, const std::string& at) const;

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
  std::string targetName_;
  std::string path_;
  bool made_ = false;
};

}  // namespace download
