#pragma once
// A disk that fails chosen operations on chosen files, for the tests of what
// the engine does when a write, a sync or a rename is refused: a FUSE
// pass-through (failing_fs.py) onto a backing folder of its own, mounted
// over a fresh folder for as long as the object lives. Rules pick calls by
// operation and file name, whatever folder the file is in:
//   "fsync:clip.mp4:EIO:1"    the first sync of any file named clip.mp4 fails
//   "rename:clip.mp4:ENOSPC"  every rename onto that name fails
//   "fsyncdir:out:EIO"        every sync of a folder named out fails
//   "write:clip.mp4:pass"     its writes go through, and are logged
//   "open:clip.mp4:EACCES"    every opening of the file that is there fails
//   "rename:/clip.mp4:hold:1" the first rename onto the file clip.mp4 at the
//                             layer's root (a pattern with a '/' is the path
//                             from the root) waits until release(); calls()
//                             shows it "held" while it waits
//   "rename:clip.mp4.conv-*>clip.mp4:ENOSPC"
//                             renames of a file named clip.mp4.conv-... onto
//                             clip.mp4 fail (FROM>TO: rename and link only)
//   "fsyncdir:*:EIO"          every sync of a folder fails (mkdir and rmdir
//                             are picked by the folder's name the same way)
// (the script's header gives the whole form). Every call a rule picks is
// logged; calls() reads the log back.
//
// The layer has what a pass-through in user space has: no O_TMPFILE, no
// rename that refuses to replace, hard links.
//
// Mounting needs root, /dev/fuse, /usr/bin/python3 with python3-fusepy and
// libfuse 2 (scripts/deps.sh installs them); elsewhere problem() says why it
// is missing and the test skips.
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace testkit {

class FailingFs {
 public:
  struct Call {
    std::string operation;
    std::string name;
    std::string outcome;  // "ok", the errno name the call failed with, or "held"
    std::int64_t size = -1;  // the file's size once the call was over
  };

  // How a file removed while still open goes.
  enum class OpenRemoval {
    AtOnce,
    // Renamed to a hidden name until closed, as libfuse does by default
    // (NFS much the same way): such a removal fails when renames fail.
    HiddenUntilClosed,
  };

  // When the rules begin to fail and hold the calls they pick.
  enum class Arming {
    AtOnce,
    // Only after arm(): until then the calls they pick are carried out
    // (and logged), so that a test can let a download reach a stage
    // before its disk turns bad.
    Later,
  };

  explicit FailingFs(const std::vector<std::string>& rules = {},
                     OpenRemoval openRemoval = OpenRemoval::AtOnce, Arming arming = Arming::AtOnce);
  ~FailingFs();
  FailingFs(const FailingFs&) = delete;
  FailingFs& operator=(const FailingFs&) = delete;

  // Empty when mounted; else why not.
  const std::string& problem() const { return problem_; }
  // The root of the mounted layer.
  std::string path() const { return mount_.path().string(); }
  std::string file(const std::string& name) const { return mount_.file(name); }
  // The calls the rules picked, in order.
  std::vector<Call> calls() const;
  // Whether the layer refused any call of that operation (its rule's errno).
  bool refused(const std::string& operation) const;
  // Whether a call of that operation onto that name has come to a hold: it
  // waits there until release().
  bool held(const std::string& operation, const std::string& name) const;
  // Lets the held calls go on, and the ones a hold rule picks later pass at
  // once. The layer lets them go when it ends, too.
  void release();
  // Lets the rules of a layer armed later act from the next call on.
  void arm();
  // The disk is sound again: from the next call on no rule fails or holds
  // a call (they are still logged).
  void heal();

 private:
  bool mounted() const;

  TempDir backing_;
  TempDir mount_;
  TempDir scratch_;  // the call log and the layer's own output
  pid_t pid_ = -1;
  bool mounted_ = false;
  std::string problem_;
};

}  // namespace testkit
