// The working folder of a target: what counts as the engine's own in it,
// what goes from it, and how a result leaves it.
#include "download/working_folder.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace fs = std::filesystem;
using download::WorkingFolder;

namespace {

// Opening a folder that cannot be read sets ec and leaves the iterator at its end, so a missing
// folder gives an empty set instead of an exception.
std::set<std::string> namesIn(const std::string& folder) {
  std::set<std::string> names;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec)) {
    names.insert(entry.path().filename().string());
  }
  return names;
}

// Thirty-two lowercase hex digits. The table below varies them by case and by length: the
// uppercase row and the 31-digit row made with substr(1) must both be refused.
const std::string kDigest = "0123456789abcdef0123456789abcdef";

}  // namespace

// Each row is a bare file name, without its folder, and the verdict expected of isWorkingName.
// Close pairs mark the borders of the rule: join- followed by six characters passes and by five
// does not, and output.mp4 passes while the same name with a trailing space does not.
TEST(WorkingFolderTest, KnowsTheNamesItsRunsMakeAndNothingThatLooksAlike) {
  struct Case {
    std::string name;
    bool ours;
  };
  const std::vector<Case> cases = {
      // pieces, their records and resume lists
      {kDigest + ".ts", true},
      {kDigest + ".mp4", true},
      {kDigest + ".mp3.new1", true},
      {kDigest + ".mp4.new1.validator", true},
      {kDigest + ".rec", true},
      {"0123456789ABCDEF0123456789ABCDEF.ts", false},
      {kDigest.substr(1) + ".ts", false},
      {kDigest + ".ts.bak", false},
      // the outputs and job files, short and fixed whatever the target
      {"output.mp4", true},
      {"output.mkv", true},
      {"output.MP4", true},
      {"output.ts", true},
      {"output.ts.aac", true},  // AAC alone, joined for a name without a container
      {"output.mp3", true},
      {"output.aac", true},
      {"output.direct", true},
      {"output.direct.new1", true},
      {"output.direct.new1.validator", true},
      {"audio.mp3", true},
      {"audio.mp3.aac", true},
      {"joined.mp4", true},
      {"video.mp4", true},
      {"audio.m4a", true},
      {"audio.m4a.aac", true},
      {"joined.mp4.join-Ab12Cd.mp4", true},
      {"audio.m4a.conv-Qw3rty.mp3", true},
      {"audio.mp3.conv-Qw3rty.aac", true},
      {"output.direct.conv-Qw3rty.mp3", true},
      {"output.mp3.conv-Qw3rty.mp3", true},
      // look-alikes, and the target's own names, which no run makes there
      {"joined.mp4.join-Ab12C.mp4", false},
      {"audio.m4a.conv-Qw3rty.ogg", false},
      {"output", false},
      {"output.", false},
      {"output.m-4", false},
      {"output.mp4.mp4", false},
      {"output.direct.mp4", false},
      {"outputs.mp4", false},
      {"video.mkv", false},
      {"joined.mkv", false},
      {"clip.mkv", false},
      {"clip.mkv.joined", false},
      {"clip.mkv.video.mp4", false},
      {"output.mp4 ", false},
      {"notes.txt", false},
  };
  for (const auto& c : cases) {
    // The name is streamed because a failure would otherwise show just two bools.
    EXPECT_EQ(WorkingFolder::isWorkingName(c.name), c.ours) << c.name;
  }
}

// Puts three plain files with working names beside three entries that must survive, then calls
// removeAll twice: first with the survivors present, so the folder stays, then with the folder
// emptied by hand, so it goes as well.
TEST(WorkingFolderTest, RemovesOnlyItsOwnPlainFilesAndTheFolderOnceEmpty) {
  testkit::TempDir tmp;
  const std::string target = tmp.file("clip.mkv");
  WorkingFolder folder(target);
  ASSERT_TRUE(folder.make());
  // The path ends in a slash, so the test can append file names to it directly.
  ASSERT_EQ(folder.path(), target + ".parts/");
  // The braced list needs one element type. The first element is a std::string, so the literals
  // are wrapped to match it.
  for (const std::string& name : {kDigest + ".ts", std::string("joined.mp4"),
                                  std::string("audio.mp3")}) {
    testkit::writeFile(folder.path() + name, "x");
  }
  // A user's file, and a link and a folder under working names.
  testkit::writeFile(folder.path() + "notes.txt", "mine");
  testkit::writeFile(tmp.file("elsewhere"), "keep");
  // output.mkv and video.mp4 are accepted working names, so these two entries survive for what
  // they are, a link and a folder, and not for how they are called.
  fs::create_symlink(tmp.file("elsewhere"), folder.path() + "output.mkv");
  fs::create_directory(folder.path() + "video.mp4");

  folder.removeAll();
  EXPECT_EQ(namesIn(folder.path()),
            (std::set<std::string>{"notes.txt", "output.mkv", "video.mp4"}));
  EXPECT_EQ(testkit::readFile(tmp.file("elsewhere")), "keep");

  fs::remove(folder.path() + "notes.txt");
  // Removes the link itself; the file it points to is not touched.
  fs::remove(folder.path() + "output.mkv");
  fs::remove(folder.path() + "video.mp4");
  folder.removeAll();
  EXPECT_FALSE(fs::exists(target + ".parts"));
}

// Two things may already stand at the .parts path: a link to a real folder and a plain file. make
// must refuse both, since accepting the link would put the engine's files, and its removals, in
// somebody else's folder.
TEST(WorkingFolderTest, IsRefusedWhenSomethingElseHasItsName) {
  testkit::TempDir tmp;
  fs::create_directory(tmp.file("elsewhere"));
  testkit::writeFile(tmp.file("elsewhere/clip.mkv.joined"), "keep");
  fs::create_directory_symlink(tmp.file("elsewhere"), tmp.file("linked.mkv.parts"));
  testkit::writeFile(tmp.file("file.mkv.parts"), "a file");
  for (const char* name : {"linked.mkv", "file.mkv"}) {
    WorkingFolder folder(tmp.file(name));
    EXPECT_FALSE(folder.make()) << name;
  }
  // Nor is anything removed through the link.
  WorkingFolder(tmp.file("linked.mkv")).removeAll();
  EXPECT_EQ(testkit::readFile(tmp.file("elsewhere/clip.mkv.joined")), "keep");
  // A target ending in a slash names a folder and no file, and make refuses that too.
  EXPECT_FALSE(WorkingFolder(tmp.path().string() + "/").make());
}

// createFile takes a full path and must leave an empty plain file there. The cases are an old
// plain file, which is emptied, a link to an existing file, a link to nothing, and a path outside
// the folder; the last three are refused without side effects.
TEST(WorkingFolderTest, CreatesJobFilesWithoutFollowingALink) {
  testkit::TempDir tmp;
  WorkingFolder folder(tmp.file("clip.mkv"));
  ASSERT_TRUE(folder.make());
  const std::string joined = folder.file(WorkingFolder::kJoinedName);
  // Old content has to be there first, or the size of 0 below would not show that it was cut off.
  testkit::writeFile(joined, "an earlier run's");
  ASSERT_TRUE(folder.createFile(joined));
  EXPECT_EQ(fs::file_size(joined), 0u);

  testkit::writeFile(tmp.file("mine"), "keep");
  const std::string linked = folder.file(WorkingFolder::kAudioName);
  fs::create_symlink(tmp.file("mine"), linked);
  EXPECT_FALSE(folder.createFile(linked));
  const std::string dangling = folder.file(WorkingFolder::kVideoName);
  // Opening a dangling link for creation normally creates the file it points to, so the test also
  // checks that this file is still absent.
  fs::create_symlink(tmp.file("nowhere"), dangling);
  EXPECT_FALSE(folder.createFile(dangling));
  EXPECT_EQ(testkit::readFile(tmp.file("mine")), "keep");
  EXPECT_FALSE(fs::exists(tmp.file("nowhere")));
  // Only names in the folder.
  EXPECT_FALSE(folder.createFile(tmp.file("clip.mkv")));
  EXPECT_FALSE(fs::exists(tmp.file("clip.mkv")));
}

// placeResult returns 0 on success and something else on failure. The target exists beforehand, so
// the first call has to replace a file and not just fill a free name.
TEST(WorkingFolderTest, PlacesAWholeResultOverTheTargetByOneRename) {
  testkit::TempDir tmp;
  const std::string target = tmp.file("clip.mkv");
  testkit::writeFile(target, "the user's earlier file");
  WorkingFolder folder(target);
  ASSERT_TRUE(folder.make());
  const std::string made = folder.file(WorkingFolder::kJoinedName);
  testkit::writeFile(made, "result");
  EXPECT_EQ(folder.placeResult(made), 0);
  EXPECT_EQ(testkit::readFile(target), "result");
  // The result was moved, not copied, which makes the same path a missing source for the second
  // call.
  EXPECT_FALSE(fs::exists(made));

  // Nothing to place: the target stays as it is.
  EXPECT_NE(folder.placeResult(folder.file(WorkingFolder::kJoinedName)), 0);
  EXPECT_EQ(testkit::readFile(target), "result");
}
