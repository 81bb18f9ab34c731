/*
 * Checks how WebVTT subtitles become LRC lyrics, comparing the output text exactly and looking at
 * what else is left in the folder. The cue and file name tables call run() directly, so the result
 * is there when it returns. The last tests go through the exported functions, where the work gets
 * an id and goes on in the background, so they wait for the event with that id before reading a
 * file. They share one CallbackRecorder, which is why events are looked up by id.
 */
#include "media/convert_lyrics.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "core/fetchengine.h"
#include "engine/media/media_checks.h"
#include "support/callback_recorder.h"
#include "support/failing_fs.h"
#include "support/http_server.h"
#include "support/temp_dir.h"

using mediatest::CaseName;
using testkit::CallbackKind;
using testkit::CallbackRecorder;
using testkit::isEvent;

namespace {

namespace fs = std::filesystem;

// Compared literally, so other version numbers in the output fail these tests. Input without cues
// gives this text alone.
const std::string kHeader = "[re:Lavf58.64.100]\n[ve:58.64.100]\n\n";

// The end of 99 hours lies after each start used here. The text goes in unescaped: a newline makes
// a second cue line, a blank line would end the cue.
std::string vtt(const std::string& start, const std::string& text) {
  return "WEBVTT\n\n" + start + " --> 99:00:00.000\n" + text + "\n";
}

struct CueCase {
  const char* name;
  const char* start;
  const char* text;
  const char* lrc;  // the lines after the header
};

// GoogleTest finds this by the argument's namespace, so it must stay beside the type. Without it a
// failing case would be printed as the raw bytes of its pointers.
void PrintTo(const CueCase& c, std::ostream* os) { *os << c.name; }

class CueTable : public ::testing::TestWithParam<CueCase> {};

TEST_P(CueTable, GivesExactlyTheseLrcLines) {
  const CueCase& c = GetParam();
  testkit::TempDir dir;
  testkit::writeFile(dir.file("sub.vtt"), vtt(c.start, c.text));
  ConvertLyrics job(1, dir.file("sub.vtt"));
  job.run();
  EXPECT_EQ(testkit::readFile(dir.file("sub.lrc")), kHeader + c.lrc);
}

// Hours are folded into minutes: 01:02:03 is 62:03.00. Milliseconds go up to the next hundredth,
// not to the nearest: 1.001 s becomes 01.01, and 59.999 s carries through to 01:00.00. A less-than
// sign with no closing bracket after it stays as text, but with one, everything between them goes,
// so "a < b <i>c" leaves "a c". A cue of tags alone still gets its timed, empty line.
INSTANTIATE_TEST_SUITE_P(
    Cues, CueTable,
    ::testing::Values(
        CueCase{"plain", "00:01:05.250", "Hello", "[01:05.25]Hello\n"},
        CueCase{"class_time_and_c_tags", "00:00:02.000",
                "<c.yellow>Hello</c> <00:00:02.500><c>big</c> world", "[00:02.00]Hello big world\n"},
        CueCase{"voice_and_style_tags", "00:00:06.000", "<v Roger><i>x</i> and <b>y</b>",
                "[00:06.00]x and y\n"},
        CueCase{"two_lines", "00:00:03.000", "line one\nline two",
                "[00:03.00]line one\n[00:03.00]line two\n"},
        CueCase{"an_hour_and_more", "01:02:03.000", "late", "[62:03.00]late\n"},
        CueCase{"lone_less_than", "00:00:04.000", "a < b <i", "[00:04.00]a < b <i\n"},
        CueCase{"tag_after_lone_less_than", "00:00:04.000", "a < b <i>c",
                "[00:04.00]a c\n"},
        CueCase{"hundredths_round_up", "00:00:01.001", "up", "[00:01.01]up\n"},
        CueCase{"hundredths_carry_into_seconds", "00:00:05.995", "carry", "[00:06.00]carry\n"},
        CueCase{"carry_into_minutes", "00:00:59.999", "edge", "[01:00.00]edge\n"},
        CueCase{"only_a_tag", "00:00:07.000", "<i></i>", "[00:07.00]\n"}),
    CaseName());

// LRC lines carry a start time only, so the end at 2.000 and the gap up to 2.500 leave no trace
// between the two lines.
TEST(ConvertLyrics, CuesFollowEachOtherInFileOrder) {
  testkit::TempDir dir;
  testkit::writeFile(dir.file("sub.vtt"),
                     "WEBVTT\n\n00:00:01.000 --> 00:00:02.000\nfirst\n\n"
                     "00:00:02.500 --> 00:00:03.000\nsecond\n");
  ConvertLyrics job(1, dir.file("sub.vtt"));
  job.run();
  EXPECT_EQ(testkit::readFile(dir.file("sub.lrc")),
            kHeader + "[00:01.00]first\n[00:02.50]second\n");
}

struct NameCase {
  const char* name;
  const char* input;       // relative to the folder
  const char* content;     // "vtt", "text" or "" (no file)
  const char* reported;    // the path the callback carries
  const char* lrcAt;       // where the LRC is, "" for none
  bool headerOnly;
  // Paths relative to the folder, without dir.v1 and keep.vtt, which the test adds itself for each
  // case.
  std::vector<const char*> entries;  // everything in the folder afterwards
};

void PrintTo(const NameCase& c, std::ostream* os) { *os << c.name; }

class NameTable : public ::testing::TestWithParam<NameCase> {};

TEST_P(NameTable, OutputNameAndWhatIsLeft) {
  const NameCase& c = GetParam();
  auto& recorder = CallbackRecorder::instance();
  // Each case uses id 42 on the shared recorder, so events of an earlier case would break the
  // count of one below.
  recorder.clear();
  testkit::TempDir dir;
  fs::create_directories(dir.file("dir.v1"));
  const std::string input = dir.file(c.input);
  const std::string cue = vtt("00:00:01.000", "Hello");
  if (std::string(c.content) == "vtt") testkit::writeFile(input, cue);
  if (std::string(c.content) == "text") testkit::writeFile(input, "just some notes\n");
  // A file of the name the conversion once used for its in-place step.
  testkit::writeFile(dir.file("keep.vtt"), "a subtitle of its own\n");

  ConvertLyrics job(42, input);
  job.run();

  const auto events = recorder.events(CallbackKind::ConvertSubtitleToLyrics, 42);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].text, dir.file(c.reported));
  if (*c.lrcAt != '\0') {
    EXPECT_EQ(testkit::readFile(dir.file(c.lrcAt)),
              c.headerOnly ? kHeader : kHeader + "[00:01.00]Hello\n");
  }
  // An in-place conversion leaves no original to compare. An empty lrcAt differs from the input
  // name too, so an input that is left alone is checked here as well.
  if (std::string(c.lrcAt) != c.input && std::string(c.content) == "vtt") {
    EXPECT_EQ(testkit::readFile(input), cue);
  }
  EXPECT_EQ(testkit::readFile(dir.file("keep.vtt")), "a subtitle of its own\n");
  std::vector<std::string> expected(c.entries.begin(), c.entries.end());
  expected.push_back("dir.v1");
  expected.push_back("keep.vtt");
  // Directory iteration has no fixed order, so both lists are sorted. The comparison is exact: a
  // leftover working file fails it too.
  std::sort(expected.begin(), expected.end());
  std::vector<std::string> actual;
  for (const auto& e : fs::recursive_directory_iterator(dir.path())) {
    actual.push_back(fs::relative(e.path(), dir.path()).string());
  }
  std::sort(actual.begin(), actual.end());
  EXPECT_EQ(actual, expected);
}

// Only the last extension is replaced, so sub.en.vtt gives sub.en.lrc. For dir.v1/sub, cutting at
// the last dot of the whole path would give dir.lrc; instead the job reports the input path and
// writes nothing. Unreadable and missing inputs still produce a file with the header and report
// its name.
INSTANTIATE_TEST_SUITE_P(
    Names, NameTable,
    ::testing::Values(
        NameCase{"language_tag_kept", "sub.en.vtt", "vtt", "sub.en.lrc", "sub.en.lrc", false,
                 {"sub.en.vtt", "sub.en.lrc"}},
        NameCase{"in_folder_with_a_dot", "dir.v1/sub.vtt", "vtt", "dir.v1/sub.lrc",
                 "dir.v1/sub.lrc", false, {"dir.v1/sub.vtt", "dir.v1/sub.lrc"}},
        NameCase{"lrc_in_place", "sub.lrc", "vtt", "sub.lrc", "sub.lrc", false, {"sub.lrc"}},
        NameCase{"upper_case_lrc_in_place", "sub.LRC", "vtt", "sub.LRC", "sub.LRC", false,
                 {"sub.LRC"}},
        NameCase{"in_place_beside_its_vtt_name", "keep.lrc", "vtt", "keep.lrc", "keep.lrc", false,
                 {"keep.lrc"}},
        NameCase{"no_extension_is_left_alone", "dir.v1/sub", "vtt", "dir.v1/sub", "", false,
                 {"dir.v1/sub"}},
        NameCase{"unreadable_input", "notes.vtt", "text", "notes.lrc", "notes.lrc", true,
                 {"notes.vtt", "notes.lrc"}},
        NameCase{"missing_input", "gone.vtt", "", "gone.lrc", "gone.lrc", true, {"gone.lrc"}}),
    CaseName());

TEST(ConvertLyrics, TheExportQueuesTheJobUnderANewId) {
  auto& recorder = CallbackRecorder::instance();
  testkit::TempDir dir;
  testkit::writeFile(dir.file("talk.vtt"), vtt("00:00:01.500", "Hi"));
  const int id = convertSubtitleToLyrics(dir.file("talk.vtt").c_str());
  EXPECT_GT(id, 0);
  // The job may still be running when the call returns, so the file is read only after this event.
  const auto done = recorder.waitForEvent(isEvent(CallbackKind::ConvertSubtitleToLyrics, id));
  ASSERT_TRUE(done.has_value()) << recorder.dump();
  EXPECT_EQ(done->text, dir.file("talk.lrc"));
  EXPECT_NE(done->thread, std::this_thread::get_id());
  EXPECT_EQ(testkit::readFile(dir.file("talk.lrc")), kHeader + "[00:01.50]Hi\n");
}

TEST(ConvertLyrics, ADownloadSavedAsLrcIsConvertedInPlaceAfterItsTransfer) {
  auto& recorder = CallbackRecorder::instance();
  testkit::HttpServer server;
  server.serve("/sub.vtt", vtt("00:00:02.000", "From the server"), "text/vtt");
  testkit::TempDir dir;
  const std::string target = dir.file("song.lrc");
  const int id = downloadFile(server.url("/sub.vtt").c_str(), target.c_str(), 0, 0, 0, "");
  ASSERT_GT(id, 0);
  ASSERT_TRUE(recorder.waitForEvent(isEvent(CallbackKind::DownloadDone, id)).has_value())
      << recorder.dump();
  // Transfer and conversion report under the same id, as two events. The target is certain to hold
  // the lyrics only after this second one.
  const auto lyrics = recorder.waitForEvent(isEvent(CallbackKind::ConvertSubtitleToLyrics, id));
  ASSERT_TRUE(lyrics.has_value()) << recorder.dump();
  EXPECT_EQ(lyrics->text, target);
  EXPECT_EQ(testkit::readFile(target), kHeader + "[00:02.00]From the server\n");
  EXPECT_FALSE(fs::exists(dir.file("song.vtt")));
}

// Lyrics the disk refuses (a write or the sync before they take their
// name) are no lyrics: the report names no file, nothing of the working
// file is left, and what had the name stays as it was: for a subtitle
// beside its lyrics name, and for one converted in place.
struct RefusedLyricsCase {
  const char* name;
  const char* subtitle;
  const char* rule;
};

void PrintTo(const RefusedLyricsCase& c, std::ostream* os) { *os << c.name; }

class RefusedLyricsTable : public ::testing::TestWithParam<RefusedLyricsCase> {};

TEST_P(RefusedLyricsTable, ReportNoFileAndKeepWhatWasThere) {
  const RefusedLyricsCase& c = GetParam();
  auto& recorder = CallbackRecorder::instance();
  testkit::FailingFs disk({c.rule}, testkit::FailingFs::OpenRemoval::AtOnce,
                          testkit::FailingFs::Arming::Later);
  if (!disk.problem().empty()) GTEST_SKIP() << disk.problem();
  const std::string subtitle = disk.file(c.subtitle);
  const std::string text = vtt("00:00:01.500", "Hi");
  testkit::writeFile(subtitle, text);
  // The rules stay off until the subtitle is on disk: for song.lrc the subtitle's own name matches
  // the pattern, so an armed rule would already fail the setup.
  disk.arm();

  const int id = convertSubtitleToLyrics(subtitle.c_str());
  const auto done = recorder.waitForEvent(isEvent(CallbackKind::ConvertSubtitleToLyrics, id));
  ASSERT_TRUE(done.has_value()) << recorder.dump();
  // An empty path is the sign of failure here, unlike a missing subtitle, which yields a
  // header-only file and its path.
  EXPECT_EQ(done->text, "");
  EXPECT_EQ(testkit::readFile(subtitle), text);
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(disk.path())) names.push_back(e.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{c.subtitle});
}

INSTANTIATE_TEST_SUITE_P(
    Faults, RefusedLyricsTable,
    ::testing::Values(
        RefusedLyricsCase{"write_beside", "talk.vtt", "write:talk.lrc*:EIO"},
        RefusedLyricsCase{"sync_beside", "talk.vtt", "fsync:talk.lrc*:EIO"},
        RefusedLyricsCase{"write_in_place", "song.lrc", "write:song.lrc*:ENOSPC"},
        RefusedLyricsCase{"sync_in_place", "song.lrc", "fsync:song.lrc*:EIO"}),
    CaseName());

}  // namespace
