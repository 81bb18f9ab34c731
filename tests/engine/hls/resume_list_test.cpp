// The resume list read and written directly: what a restart trusts of it,
// and the exact bytes it appends.
#include "hls/resume_list.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "helper/string_helpers.h"
#include "hls/piece_name_set.h"
#include "support/temp_dir.h"

namespace {

// Names as the engine derives them from a piece's URL. They have to come from nameFor, since
// read() drops a line that is not such a name, as the foreign lines below show.
const std::string kPieceA = PieceNameSet::nameFor("http://127.0.0.1/a.ts");
const std::string kPieceB = PieceNameSet::nameFor("http://127.0.0.1/b.ts");

// text is the list file's raw content; live and pieces are what read() must return for it. name
// becomes the test's suffix, so it has to keep to the characters GoogleTest accepts in a test
// name.
struct ReadCase {
  const char* name;
  std::string text;
  bool live;
  std::vector<std::string> pieces;
};

void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.name; }

class ResumeListRead : public ::testing::TestWithParam<ReadCase> {};

TEST_P(ResumeListRead, KeepsOnlyOurPieceNamesInOrder) {
  testkit::TempDir dir;
  const std::string path = dir.file("list.rec");
  testkit::writeFile(path, GetParam().text);
  const resume_list::Contents contents = resume_list::read(path);
  EXPECT_EQ(contents.live, GetParam().live);
  EXPECT_EQ(contents.pieces, GetParam().pieces);
}

// Line ends are stripped down to the bare name, so both carriage returns of a CrCrLf line go. Near
// misses count as foreign: lower-case islive does not set live, and an MD5 name ending in .TS is
// no piece.
INSTANTIATE_TEST_SUITE_P(
    Lists, ResumeListRead,
    ::testing::Values(
        ReadCase{"CrLf", kPieceA + "\r\n" + kPieceB + "\r\n", false, {kPieceA, kPieceB}},
        ReadCase{"CrCrLf", kPieceA + "\r\r\n" + kPieceB + "\r\r\n", false, {kPieceA, kPieceB}},
        ReadCase{"NoLastLineEnd", kPieceB + "\r\n" + kPieceA, false, {kPieceB, kPieceA}},
        ReadCase{"LiveMarkerAnywhere", kPieceA + "\r\nISLIVE\r\n", true, {kPieceA}},
        ReadCase{"ForeignLinesLeftOut",
                 "../../etc/passwd\r\n" + kPieceA + "\r\n/tmp/x.ts\r\nislive\r\n" +
                     common::helper::md5Hex("x", ".TS") + "\r\n",
                 false,
                 {kPieceA}},
        ReadCase{"Empty", "", false, {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ResumeList, MissingFileReadsEmpty) {
  testkit::TempDir dir;
  const resume_list::Contents contents = resume_list::read(dir.file("none.rec"));
  EXPECT_FALSE(contents.live);
  EXPECT_TRUE(contents.pieces.empty());
}

TEST(ResumeList, AppendsEachLineWithCrLfAndReadsItBack) {
  testkit::TempDir dir;
  // The folder is given with its closing slash; the file name is the MD5 of the save path plus
  // .rec, so one save path leads back to one list.
  const std::string path = resume_list::pathFor(dir.path().string() + "/", "/v/clip.mp4");
  EXPECT_EQ(path, dir.path().string() + "/" + common::helper::md5Hex("/v/clip.mp4", ".rec"));
  // The first append also creates the file, as nothing has made it before.
  resume_list::appendLiveMarker(path);
  resume_list::appendPiece(path, kPieceA);
  resume_list::appendPiece(path, kPieceB);
  EXPECT_EQ(testkit::readFile(path), "ISLIVE\r\n" + kPieceA + "\r\n" + kPieceB + "\r\n");
  const resume_list::Contents contents = resume_list::read(path);
  EXPECT_TRUE(contents.live);
  EXPECT_EQ(contents.pieces, (std::vector<std::string>{kPieceA, kPieceB}));
}

}  // namespace
