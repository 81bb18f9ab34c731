#include "layers/ui_layers.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <set>

namespace fs = std::filesystem;

namespace uilayers {
namespace {

// A file's unit: its path under root without the extension ("library/vmenu").
std::string unitOf(const std::string& relative) {
  const fs::path p(relative);
  return (p.parent_path() / p.stem()).generic_string();
}

// The folder of a unit; empty for a file directly under root.
std::string folderOf(const std::string& unit) {
  const auto slash = unit.find('/');
  return slash == std::string::npos ? std::string() : unit.substr(0, slash);
}

}  // namespace

std::vector<std::string> faults(const std::string& root, const std::vector<std::string>& folders) {
  std::vector<std::string> found;
  // Rank 0 is the top; the shared files under root rank below every folder.
  std::map<std::string, int> rank;
  for (size_t i = 0; i < folders.size(); ++i) rank[folders[i]] = static_cast<int>(i);
  rank[""] = static_cast<int>(folders.size());

  const std::regex include(R"re(^\s*#\s*include\s*"ui/([^"]+)\.h")re");
  std::map<std::string, std::set<std::string>> edges;
  std::vector<fs::path> files;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    const auto ext = entry.path().extension();
    if (entry.is_regular_file() && (ext == ".h" || ext == ".cpp")) files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  for (const auto& path : files) {
    const std::string relative = fs::relative(path, root).generic_string();
    const std::string unit = unitOf(relative);
    const std::string folder = folderOf(unit);
    if (!rank.count(folder)) {
      found.push_back(relative + ": folder \"" + folder + "\" has no place in the order");
      continue;
    }
    edges[unit];
    std::ifstream in(path);
    std::string line;
    for (int number = 1; std::getline(in, line); ++number) {
      std::smatch m;
      if (!std::regex_search(line, m, include)) continue;
      const std::string target = m[1].str();
      const std::string where = relative + ":" + std::to_string(number) + ": ";
      const std::string targetFolder = folderOf(target);
      if (!rank.count(targetFolder)) {
        found.push_back(where + "includes ui/" + target + ".h, in a folder with no place in the order");
      } else if (rank[targetFolder] < rank[folder]) {
        found.push_back(where + "includes ui/" + target + ".h: " + (folder.empty() ? "app/ui" : folder) +
                        " is below " + targetFolder);
      }
      if (target != unit) edges[unit].insert(target);
    }
  }

  // Circles among the units: a depth-first walk; a unit met again while
  // still on the walk closes one.
  std::map<std::string, int> mark;  // 0 new, 1 on the walk, 2 done
  std::vector<std::string> walk;
  std::set<std::string> reported;
  std::function<void(const std::string&)> visit = [&](const std::string& unit) {
    mark[unit] = 1;
    walk.push_back(unit);
    for (const auto& next : edges[unit]) {
      if (mark[next] == 1) {
        const auto from = std::find(walk.begin(), walk.end(), next);
        std::vector<std::string> circle(from, walk.end());
        // One report per circle, whichever unit the walk entered it by.
        std::vector<std::string> key = circle;
        std::sort(key.begin(), key.end());
        std::string joinedKey;
        for (const auto& k : key) joinedKey += k + " ";
        if (!reported.insert(joinedKey).second) continue;
        std::string text = "files include each other:";
        for (const auto& u : circle) text += " " + u + " ->";
        found.push_back(text + " " + next);
      } else if (mark[next] == 0 && edges.count(next)) {
        visit(next);
      }
    }
    walk.pop_back();
    mark[unit] = 2;
  };
  std::vector<std::string> units;
  for (const auto& e : edges) units.push_back(e.first);
  for (const auto& u : units)
    if (mark[u] == 0) visit(u);
  return found;
}

}  // namespace uilayers
