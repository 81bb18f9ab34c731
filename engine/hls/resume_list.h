#pragma once
// The resume list of a playlist task: a text file in the piece folder,
// named by the md5 hex of the output's path and ".rec", that lets a restart
// rebuild the output from the pieces already on disk. One line per finished
// piece, in the order the pieces were joined, each the piece's file name
// (md5 hex of its link and ".ts"); a line "ISLIVE" marks a live recording.
// Every line is written ending in "\r\n"; on reading, any run of CR and LF
// ends a line and empty lines are skipped.
#include <string>
#include <vector>

namespace resume_list {

struct Contents {
  // Something other than a plain file is at the list's name (a FIFO, a
  // folder, a link): it is neither read nor written.
  bool unusable = false;
  bool live = false;
  // The piece names, in list order; lines that are no piece name of ours
  // are left out, so nothing else in the list ever becomes a path.
  std::vector<std::string> pieces;
};

// Where the resume list of the output `savePath` lies in `segmentFolder`.
std::string pathFor(const std::string& segmentFolder, const std::string& savePath);

// What the list at `path` holds; empty when there is none or it cannot be
// opened (no permission, no descriptor left). Never waits on what is at
// the name.
Contents read(const std::string& path);

// Whether `name` is one pathFor gives (a digest in hex and ".rec").
bool isListName(const std::string& name);

// Append one line each. The file is closed (and so flushed) after the
// line, so that a killed process loses none. Nothing is written when
// anything but a plain file is at the name.
void appendPiece(const std::string& path, const std::string& pieceName);
void appendLiveMarker(const std::string& path);

}  // namespace resume_list
