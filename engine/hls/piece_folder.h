#pragma once
// The piece folder of a download is the engine's own: what it holds that
// the engine makes there (pieces, resume lists) may go once the download is
// done, whichever run or link made it. Anything else in it stays.
#include <string>

namespace piece_folder {

// Removes every plain file in `folder` whose name is a piece's or a resume
// list's, then the folder itself when that left it empty.
void removeLeftovers(const std::string& folder);

}  // namespace piece_folder
