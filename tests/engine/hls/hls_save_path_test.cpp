// Where an HLS download puts its result: at exactly the save path it was
// given and at no other name, whatever that name says (another container's
// extension, upper case, a trailing dot, audio alone) and however long it
// is, on a first run and on a rerun; a result whose folder cannot be synced
// stays whole at the save path; a resume list's name that holds no plain
// file ends the run at once, and a list that cannot be opened is skipped;
// an entry that is not the engine's at an output's name in the working
// folder fails the run as a target that cannot be opened. A user's file
// beside the save path always stays as it was.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "engine/engine_download_test.h"
#include "helper/string_helpers.h"
#include "media/engine_codes.h"
#include "support/failing_fs.h"
#include "support/hls_fixtures.h"
#include "support/media_fixtures.h"

namespace {

// No MP3 conversion, and the merge names a video after its container.
constexpr int kHlsPlain = 4;
constexpr int kHlsVideo = 2 | 4;
constexpr int kHlsMp3 = 1 | 4;
constexpr int kWriteFailure = 23;
const char kMp4Demuxer[] = "mov,mp4,m4a,3gp,3g2,mj2";
const char kUsersText[] = "the user's own file\n";

std::vector<std::string> namesIn(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

class HlsSavePathTest : public testkit::EngineDownloadTest {
 protected:
  void SetUp() override {
    EngineDownloadTest::SetUp();
    testkit::serveHls(server, "/v/", testkit::hlsFixture(testkit::HlsFixture::Ts12));
    testkit::serveHls(server, "/a/", testkit::hlsFixture(testkit::HlsFixture::AudioTs4));
  }

  std::string video() const { return server.url("/v/index.m3u8"); }
  std::string audio() const { return server.url("/a/index.m3u8"); }

  // Starts the download and waits for its end: its done report or a
  // failure.
  int runToEnd(const std::string& links, const std::string& target, int flags, int quality) {
    const int id = downloadFile(links.c_str(), target.c_str(), 1, flags, quality, "");
    EXPECT_TRUE(recorder->waitForEvent(testkit::isDownloadEnd(id, {200}), 90s).has_value())
        << recorder->dump();
    return id;
  }

  std::vector<int64_t> failureCodes(int id) const {
    std::vector<int64_t> codes;
    for (const int64_t code : beginCodes(id)) {
      if (code != 200) codes.push_back(code);
    }
    return codes;
  }

  void expectDone(int id) {
    EXPECT_TRUE(failureCodes(id).empty()) << recorder->dump();
    EXPECT_EQ(doneCount(id), 1u) << recorder->dump();
  }
};

// A save path the merge would name otherwise, and the name it would have
// chosen: a user's file there stays as it was.
struct NameCase {
  const char* name;
  const char* target;
  const char* mergesName;
  bool audioOnly = false;
};

void PrintTo(const NameCase& c, std::ostream* os) { *os << c.name; }

class HlsResultNameTest : public HlsSavePathTest,
                          public ::testing::WithParamInterface<NameCase> {};

TEST_P(HlsResultNameTest, ResultIsAtTheSavePathAndNowhereElse) {
  const NameCase& c = GetParam();
  const std::string target = dir.file(c.target);
  testkit::writeFile(dir.file(c.mergesName), kUsersText);
  const int id = runToEnd(c.audioOnly ? audio() : video(), target, kHlsPlain, 720);
  expectDone(id);
  EXPECT_TRUE(testkit::waitFor(
      [&] { return namesIn(dir.path()).size() == 2; }, 30s))
      << ::testing::PrintToString(namesIn(dir.path()));
  std::vector<std::string> want = {c.target, c.mergesName};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(namesIn(dir.path()), want);
  EXPECT_EQ(testkit::readFile(dir.file(c.mergesName)), kUsersText);
  const auto probe = testkit::probeMedia(target);
  ASSERT_TRUE(probe.opened) << "no media at the save path";
  EXPECT_EQ(probe.count("audio"), 1);
  if (c.audioOnly) {
    EXPECT_EQ(probe.count("video"), 0);
  } else {
    // A video is written as MP4, whatever the save path's name says.
    EXPECT_EQ(probe.count("video"), 1);
    EXPECT_EQ(probe.format, kMp4Demuxer);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Names, HlsResultNameTest,
    ::testing::Values(NameCase{"Matroska", "clip.mkv", "clip.mp4"},
                      NameCase{"TransportStream", "clip.ts", "clip.mp4"},
                      NameCase{"QuickTime", "clip.mov", "clip.mp4"},
                      NameCase{"UpperCaseMp4", "clip.MP4", "clip.mp4"},
                      NameCase{"Mp3", "clip.mp3", "clip.mp4"},
                      NameCase{"TrailingDot", "clip.", "clip..mp4"},
                      NameCase{"AudioAloneToM4a", "song.m4a", "song.m4a.aac", true}),
    [](const auto& info) { return std::string(info.param.name); });

// Save names up to the 255 bytes a file name may have, for every kind of
// HLS download, run twice on the same save path.
enum class Kind { Plain, WithAudio, Mp3 };

struct LongNameCase {
  Kind kind;
  size_t length;
};

std::string kindName(Kind kind) {
  switch (kind) {
    case Kind::Plain: return "Plain";
    case Kind::WithAudio: return "WithAudio";
    case Kind::Mp3: return "Mp3";
  }
  return "";
}

void PrintTo(const LongNameCase& c, std::ostream* os) { *os << kindName(c.kind) << c.length; }

class HlsLongNameTest : public HlsSavePathTest,
                        public ::testing::WithParamInterface<LongNameCase> {};

TEST_P(HlsLongNameTest, FirstRunAndRerunAreDoneAtTheSavePath) {
  const LongNameCase& c = GetParam();
  const std::string extension = c.kind == Kind::Mp3 ? ".mp3" : ".mp4";
  const std::string name = std::string(c.length - extension.size(), 'n') + extension;
  ASSERT_EQ(name.size(), c.length);
  const std::string target = dir.file(name);
  testkit::writeFile(dir.file("mine.txt"), kUsersText);
  const std::string links = c.kind == Kind::WithAudio ? video() + ";" + audio()
                            : c.kind == Kind::Mp3     ? audio()
                                                      : video();
  const int flags = c.kind == Kind::Mp3 ? kHlsMp3 : kHlsVideo;
  for (const char* run : {"first run", "rerun"}) {
    SCOPED_TRACE(run);
    const int id = runToEnd(links, target, flags, c.kind == Kind::Mp3 ? 128 : 720);
    expectDone(id);
    EXPECT_TRUE(testkit::waitFor([&] { return namesIn(dir.path()).size() == 2; }, 30s))
        << ::testing::PrintToString(namesIn(dir.path()));
    EXPECT_EQ(namesIn(dir.path()), (std::vector<std::string>{"mine.txt", name}));
    EXPECT_EQ(testkit::readFile(dir.file("mine.txt")), kUsersText);
    const auto probe = testkit::probeMedia(target);
    ASSERT_TRUE(probe.opened);
    EXPECT_EQ(probe.count("audio"), 1);
    EXPECT_EQ(probe.count("video"), c.kind == Kind::Mp3 ? 0 : 1);
  }
}

std::vector<LongNameCase> longNameCases() {
  std::vector<LongNameCase> cases;
  for (Kind kind : {Kind::Plain, Kind::WithAudio, Kind::Mp3}) {
    for (size_t length : {240u, 248u, 255u}) cases.push_back({kind, length});
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Lengths, HlsLongNameTest, ::testing::ValuesIn(longNameCases()),
                         [](const auto& info) {
                           return kindName(info.param.kind) + std::to_string(info.param.length);
                         });

// The save path's folder cannot be synced once the result took the name
// (a disk that reports EIO to the folder's sync): the result that replaced
// the user's file stays whole, and the download fails with a write failure
// instead of saying done for a name that may not survive a crash.
struct UnsyncedCase {
  const char* name;
  bool mp3;
};

void PrintTo(const UnsyncedCase& c, std::ostream* os) { *os << c.name; }

class HlsUnsyncedFolderTest : public HlsSavePathTest,
                              public ::testing::WithParamInterface<UnsyncedCase> {};

TEST_P(HlsUnsyncedFolderTest, KeepsTheWholeResultAndFailsWithAWriteFailure) {
  const UnsyncedCase& c = GetParam();
  testkit::FailingFs disk({"fsyncdir:out:EIO"});
  if (!disk.problem().empty()) GTEST_SKIP() << disk.problem();
  const std::string folder = disk.file("out");
  fs::create_directory(folder);
  const std::string name = c.mp3 ? "song.mp3" : "clip.mp4";
  const std::string target = folder + "/" + name;
  testkit::writeFile(target, kUsersText);
  testkit::writeFile(folder + "/mine.txt", kUsersText);
  const int id = runToEnd(c.mp3 ? audio() : video(), target, c.mp3 ? kHlsMp3 : kHlsVideo,
                          c.mp3 ? 128 : 720);
  EXPECT_EQ(failureCodes(id), std::vector<int64_t>{kWriteFailure}) << recorder->dump();
  EXPECT_EQ(doneCount(id), 0u) << recorder->dump();
  EXPECT_TRUE(disk.refused("fsyncdir")) << "the folder's sync was never refused";
  EXPECT_TRUE(testkit::waitFor([&] { return namesIn(folder).size() == 2; }, 30s))
      << ::testing::PrintToString(namesIn(folder));
  std::vector<std::string> want = {"mine.txt", name};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(namesIn(folder), want);
  EXPECT_EQ(testkit::readFile(folder + "/mine.txt"), kUsersText);
  const auto probe = testkit::probeMedia(target);
  ASSERT_TRUE(probe.opened) << "the result is not at the save path";
  EXPECT_EQ(probe.count("audio"), 1);
  EXPECT_EQ(probe.count("video"), c.mp3 ? 0 : 1);
  EXPECT_EQ(testkit::decodeFailures(target), 0);
}

INSTANTIATE_TEST_SUITE_P(Kinds, HlsUnsyncedFolderTest,
                         ::testing::Values(UnsyncedCase{"Video", false}, UnsyncedCase{"Mp3", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// A FIFO at the resume list's name: opening it to read would wait for a
// writer that never comes. The download fails at once with 3006, lets go
// of its save path, and shut-down does not wait for it.
TEST_F(HlsSavePathTest, FifoAtTheResumeListsNameFailsAtOnce) {
  const std::string target = dir.file("clip.mp4");
  testkit::writeFile(target, kUsersText);
  fs::create_directory(target + ".parts");
  const std::string list = target + ".parts/" + common::helper::md5Hex(target, ".rec");
  ASSERT_EQ(::mkfifo(list.c_str(), 0644), 0);
  const int id = downloadFile(video().c_str(), target.c_str(), 1, kHlsVideo, 720, "");
  const bool ended = recorder->waitForEvent(testkit::isDownloadEnd(id, {200}), 30s).has_value();
  if (!ended) {
    // A run waiting on the FIFO: a writer that comes and goes lets it on.
    const int writer = ::open(list.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (writer >= 0) ::close(writer);
  }
  ASSERT_TRUE(ended) << "no end was reported\n" << recorder->dump();
  EXPECT_EQ(failureCodes(id), std::vector<int64_t>{kNoPieceMerged}) << recorder->dump();
  EXPECT_EQ(doneCount(id), 0u);
  EXPECT_TRUE(testkit::waitFor([&] { return !fs::exists(target + ".lock"); }, 10s))
      << "the lock stayed";
  EXPECT_EQ(testkit::readFile(target), kUsersText);
  struct stat st {};
  EXPECT_TRUE(::lstat(list.c_str(), &st) == 0 && S_ISFIFO(st.st_mode)) << "the FIFO went";
  const auto before = std::chrono::steady_clock::now();
  terminationAll();
  EXPECT_LT(std::chrono::steady_clock::now() - before, 3s) << "shut-down waited for the run";
}

// Something that is not the engine's at the name of a playlist's output in
// the working folder (a link to a user's file, a dangling link, a FIFO, a
// folder):
// the run writes through none of them and fails as with a target it cannot
// open (98), not as if the disk had refused a write; the entry and the
// user's file at the save path stay as they were. For a video joined
// packet by packet and one appended byte by byte, the audio playlist a
// video is joined with, and the audio of an MP3.
enum class Planted { Link, DanglingLink, Fifo, Folder };

struct PlantedKind {
  const char* name;
  const char* links;  // "v": the video playlist, "a": the audio one, "f": the fragmented video
  int flags;
  const char* target;
  const char* at;  // in the working folder
};

const PlantedKind kPlantedKinds[] = {
    {"Video", "v", kHlsVideo, "clip.mp4", "output.mp4"},
    {"AppendedVideo", "f", kHlsVideo, "clip.mp4", "output.mp4"},
    {"AudioJoinedWithAVideo", "va", kHlsVideo, "clip.mp4", "audio.mp3.aac"},
    {"Mp3", "a", kHlsMp3, "song.mp3", "output.mp3.aac"},
};

void PrintTo(const PlantedKind& c, std::ostream* os) { *os << c.name; }

class HlsPlantedEntryTest
    : public HlsSavePathTest,
      public ::testing::WithParamInterface<std::tuple<PlantedKind, Planted>> {};

TEST_P(HlsPlantedEntryTest, FailsAsATargetThatCannotBeOpenedAndLeavesItBe) {
  const PlantedKind& kind = std::get<0>(GetParam());
  const Planted planted = std::get<1>(GetParam());
  testkit::serveHls(server, "/f/", testkit::hlsFixture(testkit::HlsFixture::Fmp4));
  std::string links;
  for (const char* l = kind.links; *l != 0; ++l) {
    if (!links.empty()) links += ";";
    links += *l == 'v' ? video() : *l == 'a' ? audio() : server.url("/f/index.m3u8");
  }
  const std::string target = dir.file(kind.target);
  testkit::writeFile(target, kUsersText);
  testkit::TempDir elsewhere;
  const std::string led = elsewhere.file("keep.mp4");
  if (planted == Planted::Link) testkit::writeFile(led, kUsersText);
  fs::create_directory(target + ".parts");
  const std::string entry = target + ".parts/" + kind.at;
  if (planted == Planted::Fifo) {
    ASSERT_EQ(::mkfifo(entry.c_str(), 0644), 0);
  } else if (planted == Planted::Folder) {
    fs::create_directory(entry);
    testkit::writeFile(entry + "/mine.txt", kUsersText);
  } else {
    fs::create_symlink(led, entry);
  }

  const int id = runToEnd(links, target, kind.flags, 720);
  EXPECT_EQ(failureCodes(id), std::vector<int64_t>{kTargetFileNotOpened}) << recorder->dump();
  EXPECT_EQ(doneCount(id), 0u) << recorder->dump();
  EXPECT_TRUE(testkit::waitFor([&] { return !fs::exists(target + ".lock"); }, 10s))
      << "the lock stayed";
  // Compared whole, but not printed: what replaced it would be media.
  EXPECT_TRUE(testkit::readFile(target) == kUsersText) << "the user's file was replaced";
  struct stat st {};
  ASSERT_EQ(::lstat(entry.c_str(), &st), 0) << "the planted entry went";
  if (planted == Planted::Fifo) {
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
  } else if (planted == Planted::Folder) {
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(testkit::readFile(entry + "/mine.txt"), kUsersText);
  } else {
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ(fs::read_symlink(entry), led);
  }
  if (planted == Planted::Link) {
    EXPECT_EQ(testkit::readFile(led), kUsersText) << "written through the link";
  } else {
    EXPECT_FALSE(fs::exists(fs::symlink_status(led))) << "made through the link";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Entries, HlsPlantedEntryTest,
    ::testing::Combine(::testing::ValuesIn(kPlantedKinds),
                       ::testing::Values(Planted::Link, Planted::DanglingLink, Planted::Fifo,
                                         Planted::Folder)),
    [](const auto& info) {
      const Planted planted = std::get<1>(info.param);
      return std::string(std::get<0>(info.param).name) +
             (planted == Planted::Link           ? "Link"
              : planted == Planted::DanglingLink ? "DanglingLink"
              : planted == Planted::Fifo         ? "Fifo"
                                                 : "Folder");
    });

// The merge writes AAC alone under ".aac" added, then renames it to the
// output's name: a folder of someone else's there fails the run as a
// target that cannot be opened, and stays as it was.
TEST_F(HlsSavePathTest, FolderAtTheFinishedAudiosNameFailsAsATargetThatCannotBeOpened) {
  const std::string target = dir.file("song.mp3");
  testkit::writeFile(target, kUsersText);
  const std::string folder = target + ".parts/output.mp3";
  fs::create_directories(folder);
  testkit::writeFile(folder + "/mine.txt", kUsersText);
  const int id = runToEnd(audio(), target, kHlsMp3, 128);
  EXPECT_EQ(failureCodes(id), std::vector<int64_t>{kTargetFileNotOpened}) << recorder->dump();
  EXPECT_EQ(doneCount(id), 0u) << recorder->dump();
  EXPECT_TRUE(testkit::readFile(target) == kUsersText) << "the user's file was replaced";
  EXPECT_EQ(testkit::readFile(folder + "/mine.txt"), kUsersText);
}

// A resume list that is a plain file but cannot be opened (no permission,
// no descriptor left) is skipped like a missing one: the run fetches the
// pieces again and is done; only what is not a plain file at the list's
// name ends it (3006, above).
struct UnopenableListCase {
  const char* name;
  const char* error;
};

void PrintTo(const UnopenableListCase& c, std::ostream* os) { *os << c.name; }

class HlsUnopenableListTest : public HlsSavePathTest,
                              public ::testing::WithParamInterface<UnopenableListCase> {};

TEST_P(HlsUnopenableListTest, IsSkipped) {
  const UnopenableListCase& c = GetParam();
  // Of the files a run opens, only the resume list ends in ".rec".
  testkit::FailingFs disk({std::string("open:*.rec:") + c.error});
  if (!disk.problem().empty()) GTEST_SKIP() << disk.problem();
  const std::string target = disk.file("clip.mp4");
  fs::create_directories(target + ".parts");
  testkit::writeFile(target + ".parts/" + common::helper::md5Hex(target, ".rec"), "not read\r\n");

  const int id = runToEnd(video(), target, kHlsVideo, 720);
  expectDone(id);
  EXPECT_TRUE(disk.refused("open")) << "the list was never opened";
  const auto media = testkit::probeMedia(target);
  ASSERT_TRUE(media.opened) << "no media at the save path";
  EXPECT_EQ(media.count("video"), 1);
  EXPECT_EQ(media.count("audio"), 1);
}

INSTANTIATE_TEST_SUITE_P(Errors, HlsUnopenableListTest,
                         ::testing::Values(UnopenableListCase{"NoPermission", "EACCES"},
                                           UnopenableListCase{"NoDescriptorLeft", "EMFILE"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
