/*
 * Calls setMediaMetadatas on real media files in temporary folders and judges it by what it leaves
 * behind: the return value, the tags, the audio packets and the folder's entries. The table tests
 * copy a fixture, record its state, make the call and compare, so a success may change only the
 * tags and a refusal nothing. The last table repeats the refusal on a disk with injected errors,
 * which are switched on only once the source is in place.
 */
#include "media/muxing_metadata.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "core/fetchengine.h"
#include "engine/media/media_checks.h"
#include "engine/media/media_tools_support.h"
#include "support/failing_fs.h"
#include "support/media_fixtures.h"
#include "support/temp_dir.h"

using mediatest::CaseName;
using testkit::MediaFixture;

namespace {

namespace fs = std::filesystem;

// Every entry below the folder, relative to it.
std::vector<std::string> entries(const testkit::TempDir& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::recursive_directory_iterator(dir.path())) {
    names.push_back(fs::relative(e.path(), dir.path()).string());
  }
  // Directory iteration has no fixed order, so without the sort two equal folders could compare as
  // different.
  std::sort(names.begin(), names.end());
  return names;
}

// Payload hashes of the audio packets in file order. Stamps and other streams are not part of the
// comparison.
std::vector<std::string> hashes(const std::string& path) {
  std::vector<std::string> out;
  for (const auto& p : mediatools::readPackets(path).of("audio")) out.push_back(p.hash);
  return out;
}

struct TagCase {
  const char* name;
  MediaFixture fixture;
  const char* file;
};

// GoogleTest finds this by argument lookup and prints the case's name; without it a failure would
// show the struct's raw bytes.
void PrintTo(const TagCase& c, std::ostream* os) { *os << c.name; }

class TagTable : public ::testing::TestWithParam<TagCase> {};

TEST_P(TagTable, TagsAreWrittenThePacketsStayAndNoTemporaryIsLeft) {
  const TagCase& c = GetParam();
  testkit::TempDir dir;
  const std::string path = testkit::copyMediaFixture(c.fixture, dir.file(c.file));
  // For x.mp3 this gives x.mp3.mp3, the very name temporaryPath() forms for that source. The file
  // is there first, so a rewrite that overwrote or removed it would be noticed below.
  const std::string neighbour = path + "." + fs::path(path).extension().string().substr(1);
  testkit::writeFile(neighbour, "an unrelated file that happens to have this name\n");
  const auto before = hashes(path);
  // Two empty lists would compare equal later and prove nothing.
  ASSERT_FALSE(before.empty());

  EXPECT_TRUE(setMediaMetadatas(path.c_str(), R"({"title":"Nocturne","artist":"Ünïcode Ørchestra"})"));

  const auto tags = mediatools::readTags(path);
  // at() throws on a missing key; the count check turns a missing tag into an ordinary mismatch.
  EXPECT_EQ(tags.count("title") ? tags.at("title") : "", "Nocturne");
  EXPECT_EQ(tags.count("artist") ? tags.at("artist") : "", "Ünïcode Ørchestra");
  EXPECT_EQ(hashes(path), before);
  EXPECT_EQ(testkit::readFile(neighbour), "an unrelated file that happens to have this name\n");
  EXPECT_EQ(entries(dir), (std::vector<std::string>{fs::path(path).filename().string(),
                                                    fs::path(neighbour).filename().string()}));
}

INSTANTIATE_TEST_SUITE_P(
    Formats, TagTable,
    ::testing::Values(TagCase{"mp3", MediaFixture::Mp3, "x.mp3"},
                      TagCase{"m4a", MediaFixture::AacM4a5, "x.m4a"}),
    CaseName());

// The file name may disagree with the fixture's real container, as with the WebM copied to
// song.mp3.
struct RefusedCase {
  const char* name;
  MediaFixture fixture;
  const char* file;
  const char* metadata;
};

void PrintTo(const RefusedCase& c, std::ostream* os) { *os << c.name; }

class RefusedTable : public ::testing::TestWithParam<RefusedCase> {};

// Each of these ends with false, the source byte for byte as it was and
// nothing else left in the folder.
TEST_P(RefusedTable, TheSourceStaysUntouched) {
  const RefusedCase& c = GetParam();
  testkit::TempDir dir;
  fs::create_directories(dir.file("dir.v1"));
  const std::string path = testkit::copyMediaFixture(c.fixture, dir.file(c.file));
  const std::string original = dir.file("original");
  fs::copy_file(path, original);
  // Taken after the reference copy and dir.v1 are made, so both belong to the expected listing and
  // only a leftover of the call can differ.
  const auto before = entries(dir);

  EXPECT_FALSE(setMediaMetadatas(path.c_str(), c.metadata));

  EXPECT_TRUE(mediatools::sameBytes(path, original));
  EXPECT_EQ(entries(dir), before);
}

// In member_not_text the title alone would be usable, but the number 3 beside it refuses the whole
// document: no tag is written in part.
INSTANTIATE_TEST_SUITE_P(
    Cases, RefusedTable,
    ::testing::Values(
        // A file with pictures is not reduced to its sound.
        RefusedCase{"video_with_sound", MediaFixture::TwoAudio, "clip.m4a", R"({"title":"t"})"},
        RefusedCase{"video_only", MediaFixture::H264Mp4, "clip.mp4", R"({"title":"t"})"},
        // Opus cannot go into an MP3 file: the rewrite fails after it began.
        RefusedCase{"failed_rewrite", MediaFixture::OpusWebm, "song.mp3", R"({"title":"t"})"},
        RefusedCase{"not_media", MediaFixture::Text, "notes.mp3", R"({"title":"t"})"},
        RefusedCase{"empty_document", MediaFixture::Mp3, "x.mp3", ""},
        RefusedCase{"not_an_object", MediaFixture::Mp3, "x.mp3", R"(["title","t"])"},
        RefusedCase{"member_not_text", MediaFixture::Mp3, "x.mp3", R"({"title":"t","track":3})"},
        // The extension comes from the file name, never from a folder.
        RefusedCase{"no_extension", MediaFixture::Mp3, "dir.v1/track", R"({"title":"t"})"}),
    CaseName());

TEST(MuxingMetadata, ADocumentThatIsNoJsonObjectKeepsTheFileAndItsTags) {
  testkit::TempDir dir;
  const std::string path = testkit::copyMediaFixture(MediaFixture::Mp3, dir.file("x.mp3"));
  // The file gets tags first, so a refused call that cleared them would show.
  ASSERT_TRUE(setMediaMetadatas(path.c_str(), R"({"title":"first","artist":"someone"})"));
  const std::string tagged = testkit::readFile(path);
  // The first and third texts do not parse; null, "text" and 42 are valid JSON but not objects.
  for (const char* text : {"{bad json", "null", "title=second", "\"text\"", "42"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(setMediaMetadatas(path.c_str(), text));
    EXPECT_EQ(testkit::readFile(path), tagged) << "byte for byte";
    const auto tags = mediatools::readTags(path);
    EXPECT_EQ(tags.count("title") ? tags.at("title") : "", "first");
    EXPECT_EQ(tags.count("artist") ? tags.at("artist") : "", "someone");
  }
  EXPECT_EQ(entries(dir), std::vector<std::string>{"x.mp3"});
}

TEST(MuxingMetadata, TheTemporaryNameIsTheSourceWithItsExtensionAgain) {
  // No file is needed here, as only the name is computed. The second path has a dot in its folder,
  // and still .m4a is what gets repeated.
  EXPECT_EQ(MuxingMetadata("/music/a.mp3", "{}").temporaryPath(), "/music/a.mp3.mp3");
  EXPECT_EQ(MuxingMetadata("/music/v1.0/a.m4a", "{}").temporaryPath(), "/music/v1.0/a.m4a.m4a");
}

// A disk that refuses the tagged copy (a write, or the sync that must
// come before the copy takes the source's name) fails the call, and the
// source stays as it was, untagged, with nothing beside it.
struct RefusedDiskCase {
  const char* name;
  // Operation, file name pattern and error, separated by colons.
  const char* rule;
};

void PrintTo(const RefusedDiskCase& c, std::ostream* os) { *os << c.name; }

class RefusedDiskTable : public ::testing::TestWithParam<RefusedDiskCase> {};

TEST_P(RefusedDiskTable, FailsAndKeepsTheSource) {
  testkit::FailingFs disk({GetParam().rule}, testkit::FailingFs::OpenRemoval::AtOnce,
                          testkit::FailingFs::Arming::Later);
  // Where the failing disk cannot be set up, the case is skipped and not counted as a failure.
  if (!disk.problem().empty()) GTEST_SKIP() << disk.problem();
  const std::string path = disk.file("song.mp3");
  testkit::copyMediaFixture(MediaFixture::Mp3, path);
  const std::string before = testkit::readFile(path);
  // Armed after the fixture is copied and read, so the fault meets the rewrite and not this setup.
  disk.arm();

  EXPECT_FALSE(setMediaMetadatas(path.c_str(), R"({"title":"Nocturne"})"));
  // Comparing inside EXPECT_TRUE keeps a mismatch from printing two whole MP3 files.
  EXPECT_TRUE(testkit::readFile(path) == before) << "the source changed";
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(disk.path())) names.push_back(e.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"song.mp3"});
}

// With sync_fails the error comes after data was written, so even a copy that looks complete must
// be dropped.
INSTANTIATE_TEST_SUITE_P(
    Faults, RefusedDiskTable,
    ::testing::Values(RefusedDiskCase{"write_fails", "write:song.mp3.*:EIO"},
                      RefusedDiskCase{"sync_fails", "fsync:song.mp3.*:EIO"}),
    CaseName());

}  // namespace
