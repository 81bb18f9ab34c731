#pragma once
// The piece folder of a download is the engine's own: what it holds that
// the engine makes there (pieces, resume lists, the working files of a join
// of playlist outputs kept there) may go once the download is done,
// whichever run or link made it. Anything else in it stays.
#include <string>
#include <vector>

namespace piece_folder {

// Removes every plain file in `folder` whose name is a piece's or a resume
// list's, or that of a working file the join or the audio conversion made
// beside one of `joinedNames` (file names in the folder), then the folder
// itself when that left it empty.
void removeLeftovers(const std::string& folder, const std::vector<std::string>& joinedNames = {});

}  // namespace piece_folder
