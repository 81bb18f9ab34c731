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
#include "helper/path_parts.h"
#include "helper/plain_file_removal.h"
#include "media/working_names.h"

namespace download {
namespace {

constexpr size_t kDigestLetters = 32;

// What the runs add to the target's file name for the files they make:
// the output itself, an HLS audio playlist's output and its merge (".mp3",
// ".mp3.aac"), a merge named after its audio (".aac"), the HLS join
// (".joined"), the DASH merged video and audio (".video.mp4", ".m4a",
// ".m4a.aac"), and the records of a segmented download of the target. An
// HLS output whose name says no container is joined as ".ts", and its
// audio alone as ".ts.aac".
const char* const kTargetEndings[] = {"",        ".mp3",     ".mp3.aac", ".aac",
                                      ".ts",     ".ts.aac",  ".joined",  ".video.mp4",
                                      ".m4a",    ".m4a.aac", ".new1",    ".new1.validator"};

// What follows a piece's digest: the piece (HLS ".ts", DASH ".mp4" and
// ".mp3"), or a resume list, then a piece's segmented records.
const char* const kDigestEndings[] = {".ts", ".mp4", ".mp3", ".rec"};
const char* const kRecordEndings[] = {"", ".new1", ".new1.validator"};

bool isLowerHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

bool isDigestName(const std::string& name) {
  if (name.size() <= kDigestLetters) return false;
  for (size_t i = 0; i < kDigestLetters; ++i) {
    if (!isLowerHex(name[i])) return false;
  }
  const std::string rest = name.substr(kDigestLetters);
  for (const char* ending : kDigestEndings) {
    for (const char* record : kRecordEndings) {
      if (rest == std::string(ending) + record) return true;
    }
  }
  return false;
}

// The name a merge gives a video output: the extension replaced by ".mp4".
std::string videoMergeName(const std::string& targetName) {
  const size_t dot = targetName.rfind('.');
  if (dot == std::string::npos || dot == 0) return std::string();
  return targetName.substr(0, dot) + ".mp4";
}

bool isTargetFileName(const std::string& name, const std::string& targetName) {
  const std::string mergedVideo = videoMergeName(targetName);
  if (!mergedVideo.empty() && name == mergedVideo) return true;
  for (const char* ending : kTargetEndings) {
    const std::string file = targetName + ending;
    if (name == file || media::isJoinWorkingName(name, file) ||
        media::isConversionWorkingName(name, file)) {
      return true;
    }
  }
  return false;
}

}  // namespace

std::string WorkingFolder::pathFor(const std::string& target) {
  if (target.empty() || target.back() == '/') return std::string();
  return besideTarget(target, ".parts") + "/";
}

bool WorkingFolder::isWorkingName(const std::string& fileName, const std::string& targetName) {
  if (fileName.empty() || targetName.empty()) return false;
  return isDigestName(fileName) || isTargetFileName(fileName, targetName);
}

WorkingFolder::WorkingFolder(const std::string& target)
    : target_(target), targetName_(common::helper::fileNameOf(target)), path_(pathFor(target)) {}

bool WorkingFolder::make() {
  if (made_) return true;
  if (path_.empty()) return false;
  const std::string folder = path_.substr(0, path_.size() - 1);
  if (::mkdir(folder.c_str(), 0755) != 0) {
    // An existing folder is this target's own from an earlier run (a
    // resume); anything else there, a link to a folder included, is not
    // ours, and neither is a folder of another user.
    struct stat st {};
    if (errno != EEXIST || ::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) ||
        st.st_uid != ::geteuid()) {
      common::helper::engineLog("cannot make the working folder ", folder);
      return false;
    }
  }
  made_ = true;
  return true;
}

std::string WorkingFolder::fileFor(const std::string& ending) const {
  return path_ + targetName_ + ending;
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

int WorkingFolder::placeResult(const std::string& made) const { return placeResult(made, target_); }

int WorkingFolder::placeResult(const std::string& made, const std::string& at) const {
  // The data is on the disk before the target names it.
  if (!common::helper::syncFileAt(made) || std::rename(made.c_str(), at.c_str()) != 0) {
    common::helper::engineLog("cannot put ", made, " in place of ", at);
    return CURLE_WRITE_ERROR;
  }
  // And the name is on the disk before done is said. The result that did
  // not get there is no result: it goes.
  if (!common::helper::syncFolderOf(at)) {
    common::helper::engineLog("cannot sync the folder of ", at);
    ::unlink(at.c_str());
    return CURLE_WRITE_ERROR;
  }
  return 0;
}

void WorkingFolder::removeIf(const std::function<bool(const std::string& name)>& pick) const {
  if (path_.empty()) return;
  common::helper::removePlainFilesIf(
      path_, common::helper::FolderLink::Refuse, [this, &pick](const std::string& name) {
        return isWorkingName(name, targetName_) && pick(name);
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
