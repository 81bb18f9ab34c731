// The engine's shared file operations, as tables of folder trees before and
// after each operation.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>

#include "core/work_implement.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

// rel path -> content; "dir/" is a folder, a content "-> target" a symbolic link.
using Tree = std::map<std::string, std::string>;

// Creates every parent folder on demand, so a case may list just the leaves: "a/f.txt" alone also
// makes "a/". Existing folders are accepted, so the order of the keys does not matter. A key must
// not be empty, because its last character decides whether it is a folder.
void build(const fs::path& root, const Tree& tree) {
  for (const auto& [rel, content] : tree) {
    const fs::path p = root / rel;
    if (rel.back() == '/') {
      fs::create_directories(p);
    } else if (content.rfind("-> ", 0) == 0) {
      fs::create_directories(p.parent_path());
      // Cuts the three characters of "-> " and stores the rest unresolved, so "-> src" points to
      // src beside the link. The target need not exist yet: "link" sorts before "src/a.txt" and is
      // created first.
      fs::create_symlink(content.substr(3), p);
    } else {
      fs::create_directories(p.parent_path());
      testkit::writeFile(p.string(), content);
    }
  }
}

// Returns the tree in the notation that build() reads, so the two can be compared directly.
// Folders are listed even when build() made them implicitly: {"a/f.txt"} comes back as "a/" and
// "a/f.txt", which is why the expected trees name each folder. The root itself is left out, so an
// empty root gives an empty tree.
Tree snapshot(const fs::path& root) {
  Tree tree;
  // By default the iterator does not descend into linked folders, so the files behind a link are
  // not listed a second time under its name.
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
       ++it) {
    const std::string rel = it->path().lexically_relative(root).string();
    // Must come before the folder test, which follows links: a link to a folder would otherwise be
    // recorded as "link/" and its target lost.
    if (it->is_symlink()) {
      tree[rel] = "-> " + fs::read_symlink(it->path()).string();
    } else if (it->is_directory()) {
      tree[rel + "/"] = "";
    } else {
      tree[rel] = testkit::readFile(it->path().string());
    }
  }
  return tree;
}

struct Case {
  const char* name;
  Tree before;
  // Runs with the working folder at root; the operation's truth value (true
  // for operations without one).
  std::function<bool(const std::string& root)> op;
  // Expected return value of op, checked separately from the tree it leaves.
  bool result;
  Tree after;
};

// Gives each case a fresh folder (case0, case1, ...) below one temporary folder, so nothing left
// by one case reaches the next.
void runCases(const std::vector<Case>& cases) {
  testkit::TempDir dir;
  // The working folder belongs to the whole process, so it is remembered here and restored after
  // each operation.
  const fs::path start = fs::current_path();
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path root = dir.path() / ("case" + std::to_string(n++));
    fs::create_directories(root);
    build(root, c.before);
    // Lets a case pass a relative path such as "f.txt" and have it found in its own tree.
    fs::current_path(root);
    // A mismatch does not end the function, so the working folder is still restored and the tree
    // is compared as well.
    EXPECT_EQ(c.op(root.string()), c.result);
    fs::current_path(start);
    EXPECT_EQ(snapshot(root), c.after);
  }
}

// The tree is checked along with the result, so a refused move must also leave the source where it
// was. In the backslash case "in\f.txt" is one file name on Linux. The part from the backslash on
// is appended to the target, giving a file named "out\f.txt" directly in the root and no folder
// "out".
TEST(FileServices, MoveFile) {
  runCases({
      {"moves the file into the folder",
       {{"a/f.txt", "new"}, {"b/", ""}},
       [](const std::string& r) { return WorkImplement::moveFile(r + "/a/f.txt", r + "/b"); },
       true,
       {{"a/", ""}, {"b/", ""}, {"b/f.txt", "new"}}},
      {"replaces a file of the same name",
       {{"a/f.txt", "new"}, {"b/f.txt", "old"}},
       [](const std::string& r) { return WorkImplement::moveFile(r + "/a/f.txt", r + "/b"); },
       true,
       {{"a/", ""}, {"b/", ""}, {"b/f.txt", "new"}}},
      {"a bare name without separator moves nothing",
       {{"f.txt", "x"}, {"b/", ""}},
       [](const std::string& r) { return WorkImplement::moveFile("f.txt", r + "/b"); },
       false,
       {{"f.txt", "x"}, {"b/", ""}}},
      {"a backslash separates when there is no slash",
       {{"in\\f.txt", "x"}},
       [](const std::string& r) { return WorkImplement::moveFile("in\\f.txt", r + "/out"); },
       true,
       {{"out\\f.txt", "x"}}},
      {"a missing target folder keeps the file in place",
       {{"a/f.txt", "x"}},
       [](const std::string& r) { return WorkImplement::moveFile(r + "/a/f.txt", r + "/none"); },
       false,
       {{"a/", ""}, {"a/f.txt", "x"}}},
      {"a missing file",
       {{"b/", ""}},
       [](const std::string& r) { return WorkImplement::moveFile(r + "/a/f.txt", r + "/b"); },
       false,
       {{"b/", ""}}},
      {"a folder is not a file",
       {{"a/sub/x", "x"}, {"b/", ""}},
       [](const std::string& r) { return WorkImplement::moveFile(r + "/a/sub", r + "/b"); },
       false,
       {{"a/", ""}, {"a/sub/", ""}, {"a/sub/x", "x"}, {"b/", ""}}},
  });
}

TEST(FileServices, MoveFileIsFalseWhenTheSourceCannotBeRemovedAfterTheCopy) {
  // Files of /proc can be copied (rename fails across file systems) but never
  // removed, not even by root.
  testkit::TempDir dir;
  EXPECT_FALSE(WorkImplement::moveFile("/proc/self/cmdline", dir.path().string()));
  // The copy made before the failed removal stays in the target, so false does not mean that
  // nothing was written.
  EXPECT_TRUE(fs::exists(dir.path() / "cmdline"));
  EXPECT_TRUE(fs::exists("/proc/self/cmdline"));
}

TEST(FileServices, MoveDir) {
  // The wrapped call yields no result to compare, so true is a constant and the tree alone decides
  // the case. Capturing the bare pointers is sound because callers pass string literals, which
  // live as long as the program.
  const auto moveDir = [](const char* from, const char* to) {
    return [from, to](const std::string& r) {
      WorkImplement::moveDir(r + from, r + to);
      return true;
    };
  };
  // Folders are spelled out because the refused cases use this same tree as the expected result,
  // and snapshot() lists them.
  const Tree source = {{"src/", ""}, {"src/a.txt", "A"}, {"src/sub/", ""}, {"src/sub/b.txt", "B"}};
  // The refused targets include one that shares no text with the source: "/link/inner" lies inside
  // "/src" only once the link is resolved, so comparing path strings would not find it. A failed
  // copy is not rolled back: "dst/a.txt" is already written when "dst/sub" turns out to be a file,
  // yet the source stays complete.
  runCases({
      {"into a new folder whose parents are missing",
       source,
       moveDir("/src", "/x/y/dst"),
       true,
       {{"x/", ""},
        {"x/y/", ""},
        {"x/y/dst/", ""},
        {"x/y/dst/a.txt", "A"},
        {"x/y/dst/sub/", ""},
        {"x/y/dst/sub/b.txt", "B"}}},
      {"merged into an existing folder, overwriting and keeping its other files",
       {{"src/a.txt", "A"}, {"src/sub/b.txt", "B"}, {"dst/a.txt", "old"}, {"dst/keep.txt", "K"}},
       moveDir("/src/", "/dst"),
       true,
       {{"dst/", ""},
        {"dst/a.txt", "A"},
        {"dst/keep.txt", "K"},
        {"dst/sub/", ""},
        {"dst/sub/b.txt", "B"}}},
      {"a target inside the source is refused", source, moveDir("/src", "/src/inner"), true,
       source},
      {"the source itself is refused", source, moveDir("/src", "/src/"), true, source},
      {"a target reached through a link into the source is refused",
       {{"src/a.txt", "A"}, {"link", "-> src"}},
       moveDir("/src", "/link/inner"),
       true,
       {{"src/", ""}, {"src/a.txt", "A"}, {"link", "-> src"}}},
      {"a failed copy keeps the whole source",
       {{"src/a.txt", "A"}, {"src/sub/b.txt", "B"}, {"dst/sub", "a file, not a folder"}},
       moveDir("/src", "/dst"),
       true,
       {{"src/", ""},
        {"src/a.txt", "A"},
        {"src/sub/", ""},
        {"src/sub/b.txt", "B"},
        {"dst/", ""},
        {"dst/a.txt", "A"},
        {"dst/sub", "a file, not a folder"}}},
      {"a missing source changes nothing", {}, moveDir("/none", "/x/dst"), true, {}},
  });
}

TEST(FileServices, RenameAndDelete) {
  // Adapts operations without a result to the table by returning true; f is captured by value
  // because the returned lambda runs long after this call.
  const auto op = [](std::function<void(const std::string&)> f) {
    return [f](const std::string& r) {
      f(r);
      return true;
    };
  };
  runCases({
      {"rename replaces an existing file",
       {{"a", "new"}, {"b", "old"}},
       op([](const std::string& r) { WorkImplement::renameFile(r + "/a", r + "/b"); }),
       true,
       {{"b", "new"}}},
      {"rename of a missing file is ignored",
       {{"b", "old"}},
       op([](const std::string& r) { WorkImplement::renameFile(r + "/a", r + "/b"); }),
       true,
       {{"b", "old"}}},
      {"rename with UTF-8 names",
       {{"\xC3\xA4.txt", "x"}},
       op([](const std::string& r) {
         // A hex escape takes in every hex digit that follows it; the dot ends it here. A name
         // going on with a letter from a to f would need a split literal.
         WorkImplement::renameFileUtf8(r + "/\xC3\xA4.txt", r + "/\xE6\x97\xA5.txt");
       }),
       true,
       {{"\xE6\x97\xA5.txt", "x"}}},
      {"delete a file",
       {{"a", "x"}, {"b", "y"}},
       op([](const std::string& r) { WorkImplement::deleteFile(r + "/a"); }),
       true,
       {{"b", "y"}}},
      {"delete an empty folder",
       {{"d/", ""}},
       op([](const std::string& r) { WorkImplement::deleteFile(r + "/d"); }),
       true,
       {}},
      {"a folder with files stays",
       {{"d/a", "x"}},
       op([](const std::string& r) { WorkImplement::deleteFile(r + "/d"); }),
       true,
       {{"d/", ""}, {"d/a", "x"}}},
      {"delete a missing path",
       {},
       op([](const std::string& r) { WorkImplement::deleteFile(r + "/none"); }),
       true,
       {}},
  });
}

// 3 << 30 is 3221225472, above the 32-bit maximum of 2147483647; cut to a signed 32-bit value it
// would read -1073741824. Zero is also the size of an empty file, so the result alone cannot tell
// empty from missing.
TEST(FileServices, FileSizeIs64BitAndZeroWhenUnreadable) {
  testkit::TempDir dir;
  testkit::writeFile(dir.file("five"), "12345");
  testkit::writeFile(dir.file("big"), "");
  fs::resize_file(dir.file("big"), 3LL << 30);  // sparse
  fs::create_directory(dir.path() / "folder");
  EXPECT_EQ(WorkImplement::getFileSize(dir.file("five")), 5);
  EXPECT_EQ(WorkImplement::getFileSize(dir.file("big")), 3LL << 30);
  EXPECT_EQ(WorkImplement::getFileSize(dir.file("missing")), 0);
  // A folder counts as unreadable too, although asking the system for its size would succeed.
  EXPECT_EQ(WorkImplement::getFileSize(dir.file("folder")), 0);
}

// A folder on another file system (tmpfs), removed with its content.
class ShmDir {
 public:
  ShmDir() {
    std::string templ = "/dev/shm/fetchora-test-XXXXXX";
    // mkdtemp writes the final name over the X characters, so it needs the string's own writable
    // buffer. On failure path_ stays empty, which tells the test to skip.
    if (fs::is_directory("/dev/shm") && ::mkdtemp(templ.data()) != nullptr) path_ = templ;
  }
  ~ShmDir() {
    // The overload with an error code keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    if (!path_.empty()) fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Compares device numbers. The result is also false when either path cannot be read, so the caller
// tests for an empty path first.
bool sameFileSystem(const fs::path& a, const fs::path& b) {
  struct stat sa {};
  struct stat sb {};
  return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev;
}

// A rename between two file systems fails, so these moves must copy and then remove the source.
// "src" goes into an existing folder and "src2" into a new one, covering both kinds of target.
TEST(FileServices, MovesAcrossFileSystemsByCopying) {
  ShmDir other;
  testkit::TempDir dir;
  if (other.path().empty() || sameFileSystem(other.path(), dir.path())) {
    GTEST_SKIP() << "no second file system at /dev/shm";
  }
  build(other.path(),
        {{"f.txt", "file"}, {"src/a.txt", "A"}, {"src/sub/b.txt", "B"}, {"src2/c.txt", "C"}});
  build(dir.path(), {{"dst/keep.txt", "K"}});

  EXPECT_TRUE(WorkImplement::moveFile((other.path() / "f.txt").string(), dir.path().string()));
  WorkImplement::moveDir((other.path() / "src").string(), (dir.path() / "dst").string());
  WorkImplement::moveDir((other.path() / "src2").string(), (dir.path() / "new").string());

  // Empty means that the source folders are gone as well, not just their files.
  EXPECT_EQ(snapshot(other.path()), Tree{});
  // The extra parentheses are needed: the preprocessor would split the macro's arguments at the
  // commas inside the braces.
  EXPECT_EQ(snapshot(dir.path()), (Tree{{"f.txt", "file"},
                                        {"dst/", ""},
                                        {"dst/keep.txt", "K"},
                                        {"dst/a.txt", "A"},
                                        {"dst/sub/", ""},
                                        {"dst/sub/b.txt", "B"},
                                        {"new/", ""},
                                        {"new/c.txt", "C"}}));
}

}  // namespace
