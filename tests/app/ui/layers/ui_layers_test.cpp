// The include rules of the window's code: the real tree keeps them, and the
// check finds each kind of break in a small tree made for it.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <utility>

#include "layers/ui_layers.h"
#include "support/temp_dir.h"

namespace {

// Splits the comma-separated list from the build and keeps its order, which is the rank:
// "shell,library" gives shell above library. Spaces are not trimmed and would become part of a
// name.
std::vector<std::string> folderOrder() {
  std::vector<std::string> folders;
  std::stringstream list(FETCHORA_UI_FOLDERS);
  for (std::string folder; std::getline(list, folder, ',');) folders.push_back(folder);
  return folders;
}

std::string joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const auto& line : lines) text += line + "\n";
  return text;
}

TEST(UiLayers, TheWindowsCodeKeepsTheRules) {
  const auto folders = folderOrder();
  ASSERT_EQ(folders.front(), "shell");
  ASSERT_EQ(folders.back(), "widgets");
  // The check looks only at files it finds, so a listed folder that does not exist would pass
  // unnoticed without this.
  for (const auto& folder : folders)
    EXPECT_TRUE(std::filesystem::is_directory(std::string(FETCHORA_UI_SOURCE_DIR) + "/" + folder)) << folder;
  const auto found = uilayers::faults(FETCHORA_UI_SOURCE_DIR, folders);
  EXPECT_TRUE(found.empty()) << joined(found);
}

// Paths are relative to the root of the small tree, which stands for app/ui.
struct Tree {
  const char* name;
  std::vector<std::pair<std::string, std::string>> files;  // path, text
  const char* fault;  // a part of the one expected fault; null: none
};

// Each tree has one break at most, so a fault reported twice or a second one found by mistake
// fails as well.
TEST(UiLayers, FindsEachKindOfBreak) {
  // Ranks are shell 0, library 1, widgets 2 and files at the root 3. A file in widgets that
  // includes one from shell is a break because 0 is less than 2.
  const std::vector<std::string> order = {"shell", "library", "widgets"};
  const std::vector<Tree> trees = {
      {"a tree that keeps the rules",
       {{"shell/window.cpp", "#include \"ui/shell/window.h\"\n#include \"ui/library/page.h\"\n#include \"ui/note.h\"\n"},
        {"shell/window.h", "#include \"ui/widgets/label.h\"\n"},
        {"library/page.h", "#include \"ui/widgets/label.h\"\n"},
        {"widgets/label.h", "#include <QLabel>\n"},
        {"note.h", "#pragma once\n"}},
       nullptr},
      {"a lower folder includes a higher one",
       {{"shell/window.h", "#pragma once\n"}, {"widgets/label.cpp", "#include \"ui/shell/window.h\"\n"}},
       "widgets/label.cpp:1: includes ui/shell/window.h: widgets is below shell"},
      {"a shared file includes a folder",
       {{"widgets/label.h", "#pragma once\n"}, {"note.cpp", "\n  #include \"ui/widgets/label.h\"\n"}},
       "note.cpp:2: includes ui/widgets/label.h: app/ui is below widgets"},
      {"a file and the header of its own includer",
       {{"library/row_state.h", "#pragma once\n"},
        {"library/row_state.cpp", "#include \"ui/library/row_state.h\"\n#include \"ui/library/row.h\"\n"},
        {"library/row.h", "#include \"ui/library/row_state.h\"\n"}},
       "files include each other: library/row -> library/row_state -> library/row"},
      {"a circle three files long",
       {{"library/a.h", "#include \"ui/library/b.h\"\n"},
        {"library/b.h", "#include \"ui/library/c.h\"\n"},
        {"library/c.cpp", "#include \"ui/library/a.h\"\n"}},
       "files include each other: library/a -> library/b -> library/c -> library/a"},
      {"a folder with no place in the order",
       {{"extras/thing.cpp", "#pragma once\n"}}, "extras/thing.cpp: folder \"extras\" has no place"},
      {"an include of a folder with no place",
       {{"shell/window.cpp", "#include \"ui/extras/thing.h\"\n"}},
       "shell/window.cpp:1: includes ui/extras/thing.h, in a folder with no place"},
  };
  for (const auto& tree : trees) {
    SCOPED_TRACE(tree.name);
    // A new folder for each tree keeps the files of one case out of the next.
    testkit::TempDir dir;
    for (const auto& [path, text] : tree.files) {
      // Opening a file for writing does not create its folder, so that comes first.
      std::filesystem::create_directories(std::filesystem::path(dir.file(path)).parent_path());
      // The temporary stream is closed at the end of this statement, so the text is on disk before
      // the check reads it.
      std::ofstream(dir.file(path)) << text;
    }
    const auto found = uilayers::faults(dir.path().string(), order);
    if (!tree.fault) {
      EXPECT_TRUE(found.empty()) << joined(found);
      continue;
    }
    // Fatal, because the next line reads the first fault. A circle must also count once, whichever
    // of its files the walk enters by.
    ASSERT_EQ(found.size(), 1u) << joined(found);
    // Only a part has to match, so the expected text may leave out the end of the message.
    EXPECT_NE(found[0].find(tree.fault), std::string::npos) << found[0];
  }
}

}  // namespace
