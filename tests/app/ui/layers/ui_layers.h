#pragma once
// The include rules of the window's code (app/ui): its folders stand in an
// order, top first (shell above everything, widgets at the bottom), and the
// files directly in app/ui sit below them all. A file includes only files
// of its own folder or of a folder below it, and no files include each
// other, however long the way round (a file and its header count as one).
#include <string>
#include <vector>

namespace uilayers {

// Every break of the rules in the tree at root, whose includes name files
// as "ui/<folder>/<name>.h" or "ui/<name>.h"; `folders` is the order, top
// first. One line each; empty when the tree keeps the rules. A folder not
// in the order, or an include of one, is a break too: a new folder needs
// its place.
std::vector<std::string> faults(const std::string& root, const std::vector<std::string>& folders);

}  // namespace uilayers
