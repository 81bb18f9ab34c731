#include "download/working_folder.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "download/target_file.h"
#include "helper/disk_sync.h"
#include "helper/engine_log.h"
#include "helper/plain_file_removal.h"
#include "media/disk_refusal.h"
#include "media/working_names.h"

namespace download {
namespace {

constexpr size_t kDigestLetters = 32;

// What follows a piece's digest: the piece (HLS ".ts", DASH ".mp4" and
// ".mp3"), or a resume list, then a piece's segmented records.
const char* const kDigestEndings[] = {".ts", ".mp4", ".mp3", ".rec"};
const char* const kRecordEndings[] = {"", ".new1", ".new1.validator"};

// The longest extension a container goes by, its dot included.
constexpr size_t kMaxExtension = 17;

bool isLowerHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

bool isLetterOrDigit(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool endsWith(const std::string& text, const std::string& ending) {
  return text.size() >= ending.size() &&
         text.compare(text.size() - ending.size(), ending.size(), ending) == 0;
}

// A dot, then letters and digits: the extension a playlist's output takes
// from the save path.
bool isExtension(const std::string& text) {
  if (text.size() < 2 || text.size() > kMaxExtension || text[0] != '.') return false;
  for (size_t i = 1; i < text.size(); ++i) {
    if (!isLetterOrDigit(text[i])) return false;
  }
  return true;
}

// A playlist's output, or the file behind a link that is no playlist.
bool isPlaylistFileName(const std::string& name) {
  for (const char* stem : {WorkingFolder::kStreamStem, WorkingFolder::kAudioStem}) {
    const std::string prefix = stem;
    if (name.compare(0, prefix.size(), prefix) != 0) continue;
    const std::string rest = name.substr(prefix.size());
    const std::string direct = WorkingFolder::kDirectEnding;
    for (const char* record : kRecordEndings) {
      if (rest == direct + record) return true;
    }
    if (isExtension(rest)) return true;
    // AAC alone, which the merge writes under ".aac" added.
    if (endsWith(rest, ".aac") && isExtension(rest.substr(0, rest.size() - 4))) return true;
  }
  return false;
}

// A file a job writes and later reads or converts.
bool isJobFileName(const std::string& name) {
  return name == WorkingFolder::kJoinedName || name == WorkingFolder::kVideoName ||
         name == WorkingFolder::kAudioName ||
         name == std::string(WorkingFolder::kAudioName) + ".aac" || isPlaylistFileName(name);
}

// The working file of a conversion of one of the job files, or of the join.
bool isMadeBesideAJobFile(const std::string& name) {
  if (media::isJoinWorkingName(name, WorkingFolder::kJoinedName)) return true;
  // ".conv-", six letters or digits, ".mp3" or ".aac".
  constexpr size_t kConversionEnding = 16;
  if (name.size() <= kConversionEnding) return false;
  const std::string input = name.substr(0, name.size() - kConversionEnding);
  return isJobFileName(input) && media::isConversionWorkingName(name, input);
}

}  // namespace

std::string WorkingFolder::pathFor(const std::string& target) {
  if (target.empty() || target.back() == '/') return std::string();
  return besideTarget(target, ".parts") + "/";
}

bool WorkingFolder::isPieceName(const std::string& fileName) {
  if (fileName.size() <= kDigestLetters) return false;
  for (size_t i = 0; i < kDigestLetters; ++i) {
    if (!isLowerHex(fileName[i])) return false;
  }
  const std::string rest = fileName.substr(kDigestLetters);
  for (const char* ending : kDigestEndings) {
    for (const char* record : kRecordEndings) {
      if (rest == std::string(ending) + record) return true;
    }
  }
  return false;
}

bool WorkingFolder::isWorkingName(const std::string& fileName) {
  return isPieceName(fileName) || isJobFileName(fileName) || isMadeBesideAJobFile(fileName);
}

WorkingFolder::WorkingFolder(const std::string& target) : target_(target), path_(pathFor(target)) {}

bool WorkingFolder::make() {
  if (made_) return true;
  if (path_.empty()) return false;
  const std::string folder = path_.substr(0, path_.size() - 1);
  // A run that lets go of the target removes the folder when it is empty
  // (TargetLock): one gone between the two looks below is made again.
  for (int turn = 0; turn < 2; ++turn) {
    if (::mkdir(folder.c_str(), 0755) == 0) {
      made_ = true;
      return true;
    }
    if (errno != EEXIST) break;
    // An existing folder is this target's own from an earlier run (a
    // resume); anything else there, a link to a folder included, is not
    // ours, and neither is a folder of another user.
    struct stat st {};
    if (::lstat(folder.c_str(), &st) != 0) {
      if (errno == ENOENT) continue;
      break;
    }
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) break;
    made_ = true;
    return true;
  }
  common::helper::engineLog("cannot make the working folder ", folder);
  return false;
}

bool WorkingFolder::createFile(const std::string& path) const {
  if (path_.empty() || path.compare(0, path_.size(), path_) != 0) return false;
  for (int turn = 0; turn < 2; ++turn) {
    bool created = false;
    const int fd = openTargetFile(path, created);
    if (fd < 0) return false;
    ::close(fd);
    if (created) return true;
    // A plain file from an earlier run: this job writes it anew.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return false;
  }
  return false;
}

int WorkingFolder::placeResult(const std::string& made) const {
  bool atTarget = false;
  return placeResult(made, atTarget);
}

int WorkingFolder::placeResult(const std::string& made, bool& atTarget) const {
  atTarget = false;
  // The data is on the disk before the target names it.
  if (!common::helper::syncFileAt(made)) {
    common::helper::engineLog("cannot sync ", made);
    return CURLE_WRITE_ERROR;
  }
  if (std::rename(made.c_str(), target_.c_str()) != 0) {
    const int error = errno;
    common::helper::engineLog("cannot put ", made, " in place of ", target_);
    // A disk that refused the rename may take it later; a name that holds
    // what no file replaces (a folder) is a target that cannot be opened.
    return media::outputRefusalCode(error);
  }
  atTarget = true;
  // And the name is on the disk before done is said. The rename has
  // already replaced what was there, so the whole, synced result stays: a
  // removal would leave neither the user's file nor the download. Only
  // done cannot be said, as the name may not survive a crash.
  if (!common::helper::syncFolderOf(target_)) {
    common::helper::engineLog("cannot sync the folder of ", target_);
    return CURLE_WRITE_ERROR;
  }
  return 0;
}

void WorkingFolder::removeIf(const std::function<bool(const std::string& name)>& pick) const {
  if (path_.empty()) return;
  common::helper::removePlainFilesIf(
      path_, common::helper::FolderLink::Refuse, [this, &pick](const std::string& name) {
        return isWorkingName(name) && pick(name);
      });
}

void WorkingFolder::removeAll() const {
  removeIf([](const std::string&) { return true; });
  removeIfEmpty();
}

void WorkingFolder::removeIfEmpty() const {
  if (path_.empty()) return;
  // rmdir takes only an empty folder, and never a link.
  ::rmdir(path_.substr(0, path_.size() - 1).c_str());
}

}  // namespace download
