/*
 * Checks unpacking of zip archives and reading of the version document. Most tests take the same
 * path: a fresh temporary folder, an archive built by makeZip from a list of entries, a call to
 * unzipToFolder, then a look at the disk, because a true or false result would not show what was
 * written or where. The unzipfile export takes no target, so it is judged by its effect beside the
 * archive. The last test feeds documents through one file to the readVersion functions.
 */
#include "scripts/unzip_to_folder.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/fetchengine.h"
#include "scripts/script_version.h"
#include "support/temp_dir.h"
#include "zip_fixture.h"

namespace fs = std::filesystem;
using scripttest::makeZip;
using scripttest::ZipEntry;

namespace {

// For a refused archive the files list stays empty: the table then checks the false result and the
// places outside the target, and leaves open what became of entries ahead of the bad one, such as
// ok.py before ../x.
struct UnzipCase {
  const char* name;
  std::vector<ZipEntry> entries;
  bool ok;
  // Files that must be there afterwards, with their content.
  std::vector<std::pair<std::string, std::string>> files;
};

TEST(UnzipToFolder, EntryTable) {
  const std::string big(1 << 20, 'b');
  const std::vector<UnzipCase> cases = {
      {"folder then file", {{"sub/", "", ZipEntry::Folder}, {"sub/a.py", "A"}}, true,
       {{"sub/a.py", "A"}}},
      {"file without folder entry", {{"deep/er/b.py", "B"}}, true, {{"deep/er/b.py", "B"}}},
      {"empty file", {{"empty.py", ""}}, true, {{"empty.py", ""}}},
      {"1 MB entry", {{"big.bin", big}}, true, {{"big.bin", big}}},
      {"backslash folder", {{"w\\x.py", "W"}}, true, {{"w/x.py", "W"}}},
      {"dot-dot", {{"ok.py", "k"}, {"../x", "evil"}}, false, {}},
      {"absolute", {{"/abs", "evil"}}, false, {}},
      {"drive letter", {{"C:x", "evil"}}, false, {}},
      {"backslash dot-dot", {{"a\\..\\..\\x", "evil"}}, false, {}},
      {"inner dot-dot", {{"a/../../x", "evil"}}, false, {}},
      {"symbolic link skipped", {{"link", "/etc/passwd", ZipEntry::Link}, {"after.py", "z"}},
       true, {{"after.py", "z"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::TempDir dir;
    const std::string archive = (dir.path() / "p.zip").string();
    makeZip(archive, c.entries);
    // The trailing slash matters because names are appended as plain text, target + name. The
    // folder out is not created here, so unpacking has to make it.
    const std::string target = (dir.path() / "out").string() + "/";
    EXPECT_EQ(unzipToFolder(archive, target), c.ok);
    for (const auto& [name, content] : c.files) {
      EXPECT_EQ(testkit::readFile(target + name), content) << name;
    }
    // Nothing ever lands beside the target folder or outside the temporary one.
    EXPECT_FALSE(fs::exists(dir.path() / "x"));
    EXPECT_FALSE(fs::exists(dir.path() / "abs"));
    EXPECT_FALSE(fs::exists(fs::path("/abs")));
    // exists follows a link, so this notices a link whose own target is present, as /etc/passwd is
    // on usual Unix systems.
    EXPECT_FALSE(fs::exists(target + "link")) << "links are never made";
  }
}

// A folder link already in the target never carries an entry out of it,
// and an entry already there is never written through or over.
TEST(UnzipToFolder, ExistingLinksAndFilesAreNotWrittenThrough) {
  struct Case {
    const char* name;
    std::vector<ZipEntry> entries;
  };
  const std::vector<Case> cases = {
      {"file below a folder link", {{"sub/keep.txt", "evil"}}},
      {"deeper below a folder link", {{"sub/deeper/new.txt", "evil"}}},
      {"folder entry, then a file below a folder link",
       {{"sub/", "", ZipEntry::Folder}, {"sub/keep.txt", "evil"}}},
      {"file over a file link", {{"file-link", "evil"}}},
      {"file over an existing file", {{"present.txt", "evil"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::TempDir dir;
    fs::create_directories(dir.path() / "outside");
    testkit::writeFile((dir.path() / "outside/keep.txt").string(), "mine");
    fs::create_directories(dir.path() / "pkg");
    // With this link in place, plain path joining would turn pkg/sub/keep.txt into
    // outside/keep.txt, and a write there would replace "mine" with the archive's text.
    fs::create_directory_symlink(dir.path() / "outside", dir.path() / "pkg/sub");
    fs::create_symlink(dir.path() / "outside/keep.txt", dir.path() / "pkg/file-link");
    testkit::writeFile((dir.path() / "pkg/present.txt").string(), "present");
    const std::string archive = (dir.path() / "pkg/p.zip").string();
    makeZip(archive, c.entries);
    // The export unpacks beside the archive, into the folder holding the links.
    unzipfile(archive.c_str());
    // Both entry points run against the same prepared folder, so the checks below cover the two
    // together.
    EXPECT_FALSE(unzipToFolder(archive, (dir.path() / "pkg").string() + "/"));
    EXPECT_EQ(testkit::readFile((dir.path() / "outside/keep.txt").string()), "mine");
    EXPECT_EQ(testkit::readFile((dir.path() / "pkg/present.txt").string()), "present");
    EXPECT_FALSE(fs::exists(dir.path() / "outside/deeper"));
    // is_symlink looks at the link itself, so replacing it by a real folder of the same name would
    // fail here too.
    EXPECT_TRUE(fs::is_symlink(dir.path() / "pkg/sub"));
  }
  terminationAll();
}

// What an archive may unpack to is capped in all: an entry that states more
// than is left is refused before anything of it is written, and the entries
// together never pass the cap.
TEST(UnzipToFolder, UnpackedSizeIsCapped) {
  // 600 << 10 is 614,400 bytes: one piece fits under the cap of 1,048,576 passed below, two make
  // 1,228,800 and do not. Zeros pack very tightly, which keeps the archive itself small.
  const std::string piece(600 << 10, '\0');
  struct Case {
    const char* name;
    std::vector<ZipEntry> entries;
    // Lists just what must be missing; a.bin fits on its own, so whether it stays after the
    // failure is left open.
    std::vector<std::string> absent;
  };
  const std::vector<Case> cases = {
      {"one entry above the cap", {{"big.bin", std::string(2 << 20, '\0')}}, {"big.bin"}},
      {"two entries above it together", {{"a.bin", piece}, {"b.bin", piece}}, {"b.bin"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::TempDir dir;
    const std::string archive = (dir.path() / "bomb.zip").string();
    makeZip(archive, c.entries);
    EXPECT_LT(fs::file_size(archive), 64u << 10) << "a small archive";
    const std::string target = (dir.path() / "out").string() + "/";
    EXPECT_FALSE(unzipToFolder(archive, target, 1 << 20));
    for (const auto& name : c.absent) EXPECT_FALSE(fs::exists(target + name)) << name;
  }
  testkit::TempDir dir;
  const std::string archive = (dir.path() / "fits.zip").string();
  // 614,400 + 409,600 = 1,024,000 bytes, a little below the cap of 1,048,576, so a total close to
  // the limit must still pass.
  makeZip(archive, {{"a.bin", piece}, {"sub/b.bin", std::string(400 << 10, 'x')}});
  EXPECT_TRUE(unzipToFolder(archive, (dir.path() / "out").string() + "/", 1 << 20));
  EXPECT_LT(kUnpackedSizeCap, 1ull << 30);
}

// Names with control characters are refused, whatever the archive says
// their encoding is: the whole extraction fails and no such file is made.
TEST(UnzipToFolder, NamesWithControlCharactersAreRefused) {
  struct Case {
    const char* name;
    ZipEntry entry;
  };
  const std::vector<Case> cases = {
      {"line feed", {"new\nline.py", "x"}},
      {"tab", {"tab\tname.txt", "x"}},
      {"carriage return", {"cr\r.py", "x"}},
      {"delete", {"del\x7f.py", "x"}},
      {"C1 control in UTF-8", {"nel\xc2\x85.py", "x"}},
      {"folder entry", {"dir\n/", "", ZipEntry::Folder}},
      // libzip reads these bytes as code page 437 and would hand them out
      // as other glyphs.
      {"start of heading", {"\x01.py", "x", ZipEntry::File, true}},
      {"escape sequence", {"esc\x1b[31m.py", "x", ZipEntry::File, true}},
      {"control in a folder name", {"sub\x02/a.py", "x", ZipEntry::File, true}},
      {"start of heading beside code page 437", {"\x01\x82.py", "x", ZipEntry::File, true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::TempDir dir;
    const std::string archive = (dir.path() / "p.zip").string();
    makeZip(archive, {{"first.py", "1"}, c.entry});
    const std::string target = (dir.path() / "out").string() + "/";
    EXPECT_FALSE(unzipToFolder(archive, target));
    std::vector<std::string> made;
    std::error_code ec;
    // If the target was not created, the constructor sets ec instead of throwing and the loop is
    // skipped, leaving made empty. increment(ec) likewise keeps a failed step from throwing.
    for (fs::recursive_directory_iterator it(target, ec), end; !ec && it != end; it.increment(ec)) {
      made.push_back(fs::relative(it->path(), target).string());
    }
    EXPECT_LE(made.size(), 1u) << "only the entry before it";
    for (const auto& name : made) EXPECT_EQ(name, "first.py");
  }
}

// An archive of one entry more than the cap (far more than a package ever
// holds) is refused before anything is unpacked.
TEST(UnzipToFolder, EntryCountIsCapped) {
  testkit::TempDir dir;
  const std::string archive = (dir.path() / "many.zip").string();
  std::vector<ZipEntry> entries;
  // The <= makes kMaxArchiveEntries + 1 entries, the smallest count that has to be refused.
  for (std::uint64_t i = 0; i <= kMaxArchiveEntries; ++i) {
    entries.push_back({"f" + std::to_string(i), ""});
  }
  makeZip(archive, entries);
  const std::string target = (dir.path() / "out").string() + "/";
  EXPECT_FALSE(unzipToFolder(archive, target));
  // exists is asked first because is_empty throws on a missing path.
  EXPECT_TRUE(!fs::exists(target) || fs::is_empty(target));
  EXPECT_GE(kMaxArchiveEntries, 10000u) << "well above what our packages hold";
  EXPECT_LT(kMaxArchiveEntries, 100000u);
}

TEST(UnzipToFolder, MissingArchiveFailsWithItsLine) {
  testkit::TempDir dir;
  const std::string missing = (dir.path() / "none.zip").string();
  testing::internal::CaptureStderr();
  EXPECT_FALSE(unzipToFolder(missing, dir.path().string() + "/out/"));
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find(missing + ": can't open zip archive `" + missing + "': "), std::string::npos)
      << err;
  EXPECT_EQ(err.back(), '\n');
}

TEST(UnzipToFolder, ExportUnpacksBesideTheArchive) {
  testkit::TempDir dir;
  const std::string archive = (dir.path() / "pkg.zip").string();
  makeZip(archive, {{"inner/f.txt", "F"}});
  // The export gets just the archive path, so the target has to come from that path's folder:
  // inner/ must appear next to pkg.zip.
  unzipfile(archive.c_str());
  EXPECT_EQ(testkit::readFile((dir.path() / "inner/f.txt").string()), "F");
  terminationAll();
}

// 0 stands for a version that cannot be used, so a caller cannot tell a missing file from a bad
// value. A number counts if it is whole and fits int32_t: 7.0 gives 7, 7.5 gives 0, 2147483647
// passes, and 2147483648, one more, gives 0. Negative values come through unchanged.
TEST(ScriptVersion, VersionNumberTable) {
  struct Case {
    const char* name;
    std::string document;
    int32_t version;
  };
  const std::vector<Case> cases = {
      {"missing member", R"({"youtube-dl3":{"version":3}})", 0},
      {"integer", R"({"quorvex3":{"version":7}})", 7},
      {"real without fraction", R"({"quorvex3":{"version":7.0}})", 7},
      {"real with fraction", R"({"quorvex3":{"version":7.5}})", 0},
      {"text", R"({"quorvex3":{"version":"7"}})", 0},
      {"2^31", R"({"quorvex3":{"version":2147483648}})", 0},
      {"largest", R"({"quorvex3":{"version":2147483647}})", 2147483647},
      {"negative", R"({"quorvex3":{"version":-4}})", -4},
      {"member not an object", R"({"quorvex3":7})", 0},
      {"root not an object", R"([{"quorvex3":{"version":7}}])", 0},
      {"no JSON", "version 7", 0},
  };
  testkit::TempDir dir;
  const std::string path = (dir.path() / "version3.json").string();
  // Has to run before the loop, whose first writeFile creates the path.
  EXPECT_EQ(readVersionNumber(path, "quorvex3"), 0) << "missing file";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::writeFile(path, c.document);
    EXPECT_EQ(readVersionNumber(path, "quorvex3"), c.version);
  }
  // A field of the wrong type reads as empty text and leaves its neighbours readable: url is the
  // number 7, yet name and sha256 still come through.
  testkit::writeFile(path, R"({"quorvex3":{"name":"q.zip","url":7,"sha256":"ab"}})");
  EXPECT_EQ(readVersionName(path, "quorvex3"), "q.zip");
  EXPECT_EQ(readVersionUrl(path, "quorvex3"), "") << "not a text";
  EXPECT_EQ(readVersionSha256(path, "quorvex3"), "ab");
}

}  // namespace
