// HLS downloads whose last stage meets a disk that refuses it: a sync of
// the output while it is still joined, the renames of a full disk (the one
// that would put the output at the save path among them), a folder of the
// user's that took that name meanwhile, an MP3 conversion whose writes or
// whose rename fail, the audio conversion of a join whose writes fail, or
// a disk that fills up while the join or the conversion runs, and a whole
// result whose sync or whose rename onto the save path the disk refuses.
// Each ends with one failure report (a write failure, 23; for the user's
// folder a target that cannot be opened, 98) and no done report, nothing of
// the download at the save path (a user's file there as it was), and the
// lock the run took beside it gone with the run. A join, a conversion or a
// placing of the result the disk refused keeps the fetched pieces and their
// lists: once the disk is sound again, the next run makes only the last
// stage, fetching no piece again. The disk faults come from the FUSE
// layer, which picks the calls by operation and file name: the output goes
// by its working name while it is joined or converted ("output.mp4",
// "output.mp3"), and by the save path's when it is put in place; the full
// disk is a small tmpfs.
#include <curl/curl.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "engine/engine_download_test.h"
#include "media/engine_codes.h"
#include "support/failing_fs.h"
#include "support/hls_fixtures.h"
#include "support/media_fixtures.h"
#include "support/small_tmpfs.h"

namespace {

constexpr int kHlsVideo = 2 | 4;
constexpr int kHlsMp3 = 1 | 4;
// The audio an MP3 download converts, in its working folder.
const std::string kConvertedAudio = "output.mp3";
// The audio playlist's output that the join of a video converts.
const std::string kJoinedAudio = "audio.mp3";

enum class Fault {
  // The first sync of the output fails and later ones pass, as on a disk
  // that reports a lost write-back once, to that sync alone. The output
  // passes several sync steps, so that the one that fails is made while
  // the output is still joined.
  BackgroundSyncFails,
  // Every rename is refused, as on a full disk, where a file removed while
  // open is renamed aside until it is closed (libfuse's way, and NFS's).
  RenamesFailForWantOfSpace,
  // A folder of the user's takes the save path while the pieces come.
  UsersFolderAtTheSavePath,
  // The MP3 conversion's writes fail: a disk error, a full disk.
  ConversionWritesFailWithEIO,
  ConversionWritesFailForWantOfSpace,
  // The converted file cannot take the downloaded audio's name: a full
  // disk.
  ConversionRenameFailsForWantOfSpace,
  // A small disk fills up while the join or the conversion runs (held in
  // its first progress report until the disk is full).
  DiskFillsUpInTheJob,
  // The whole output cannot be put at the save path: the disk refuses its
  // sync, or its rename onto the save path.
  ResultSyncRefused,
  ResultRenameRefused,
  // The AAC conversion of a separate audio playlist, which the join of
  // video and audio runs first: its writes fail always, or only the first
  // one (a disk error, a full disk).
  JoinsConversionWritesFailWithEIO,
  JoinsConversionWriteFailsOnceWithEIO,
  JoinsConversionWriteFailsOnceForWantOfSpace,
};

bool isJoinsConversionFault(Fault fault) {
  return fault == Fault::JoinsConversionWritesFailWithEIO ||
         fault == Fault::JoinsConversionWriteFailsOnceWithEIO ||
         fault == Fault::JoinsConversionWriteFailsOnceForWantOfSpace;
}

// The last stage failed for want of a disk that takes its writes: what it
// was made from stays for the next run.
bool keepsPieces(Fault fault) {
  return fault == Fault::RenamesFailForWantOfSpace || fault == Fault::ResultSyncRefused ||
         fault == Fault::ResultRenameRefused || fault == Fault::ConversionWritesFailWithEIO ||
         fault == Fault::ConversionWritesFailForWantOfSpace ||
         fault == Fault::ConversionRenameFailsForWantOfSpace ||
         fault == Fault::DiskFillsUpInTheJob || isJoinsConversionFault(fault);
}

// Writes `path` until the disk under it is full; false when it filled up
// for any other reason or not at all.
bool fillUp(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  const std::string block(1 << 16, 'f');
  int error = 0;
  for (;;) {
    const ssize_t n = ::write(fd, block.data(), block.size());
    if (n < 0) {
      error = errno;
      break;
    }
  }
  ::close(fd);
  return error == ENOSPC;
}

bool isConvertProgress(const CallbackEvent& e) { return e.kind == CallbackKind::ConvertProgress; }

struct FaultCase {
  const char* name;
  Fault fault;
  testkit::HlsFixture fixture;
  int flags = kHlsVideo;
  int quality = 720;
  const char* target = "clip.mp4";
  int64_t failure = CURLE_WRITE_ERROR;
  // A file of the user's is at the save path before the download starts.
  bool usersFile = false;
  // A second playlist, of audio, joined with the first.
  bool withAudio = false;
};

void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }

// The FUSE layer's rules for a fault; none: the test runs on the local disk.
std::vector<std::string> rulesFor(Fault fault) {
  switch (fault) {
    case Fault::BackgroundSyncFails:
      return {"fsync:output.mp4:EIO:1", "write:output.mp4:pass"};
    case Fault::RenamesFailForWantOfSpace:
      return {"rename:*:ENOSPC"};
    case Fault::UsersFolderAtTheSavePath:
      return {};
    // The conversion writes its own working file, named after the audio
    // it converts.
    case Fault::ConversionWritesFailWithEIO:
      return {"write:output.mp3.conv-*:EIO"};
    case Fault::ConversionWritesFailForWantOfSpace:
      return {"write:output.mp3.conv-*:ENOSPC"};
    case Fault::ConversionRenameFailsForWantOfSpace:
      return {"write:output.mp3.conv-*:pass", "rename:output.mp3.conv-*>output.mp3:ENOSPC"};
    case Fault::DiskFillsUpInTheJob:
      return {};
    // The output is small enough that only the sync before its rename
    // syncs it.
    case Fault::ResultSyncRefused:
      return {"fsync:output.mp4:EIO", "write:output.mp4:pass"};
    case Fault::ResultRenameRefused:
      return {"rename:output.mp4>clip.mp4:EIO"};
    case Fault::JoinsConversionWritesFailWithEIO:
      return {"write:" + kJoinedAudio + ".conv-*:EIO"};
    case Fault::JoinsConversionWriteFailsOnceWithEIO:
      return {"write:" + kJoinedAudio + ".conv-*:EIO:1"};
    case Fault::JoinsConversionWriteFailsOnceForWantOfSpace:
      return {"write:" + kJoinedAudio + ".conv-*:ENOSPC:1"};
  }
  return {};
}

class HlsFinalStageFaultTest : public testkit::EngineDownloadTest,
                               public ::testing::WithParamInterface<FaultCase> {
 protected:
  // Whether any report of id follows its failure report within a moment.
  bool saysMoreAfterTheFailure(int id) {
    return recorder->waitFor(
        [id](const CallbackRecorder::Events& all) {
          bool failed = false;
          for (const auto& e : all) {
            if (e.id != id) continue;
            if (failed) return true;
            failed = e.kind == CallbackKind::DownloadBegin && e.arg(0) != 200;
          }
          return false;
        },
        300ms);
  }

  std::vector<int64_t> failureCodes(int id) const {
    std::vector<int64_t> codes;
    for (const int64_t code : beginCodes(id)) {
      if (code != 200) codes.push_back(code);
    }
    return codes;
  }
};

// What is in folder and its folders, for a message.
std::vector<std::string> namesUnder(const std::string& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    names.push_back(it->path().lexically_relative(folder).string());
  }
  return names;
}

// The first call of that operation on a file whose name begins with name that
// the layer refused, or calls.end().
std::vector<testkit::FailingFs::Call>::const_iterator firstRefused(
    const std::vector<testkit::FailingFs::Call>& calls, const std::string& operation,
    const std::string& name) {
  return std::find_if(calls.begin(), calls.end(), [&](const testkit::FailingFs::Call& call) {
    return call.operation == operation && call.name.rfind(name, 0) == 0 && call.outcome != "ok";
  });
}

TEST_P(HlsFinalStageFaultTest, EndsWithAWriteFailureAndNothingAtTheNameNorALock) {
  const FaultCase& c = GetParam();
  const std::vector<std::string> rules = rulesFor(c.fault);
  std::unique_ptr<testkit::FailingFs> disk;
  std::unique_ptr<testkit::SmallTmpfs> small;
  std::string folder = dir.path().string();
  if (c.fault == Fault::DiskFillsUpInTheJob) {
    small = std::make_unique<testkit::SmallTmpfs>(std::uint64_t(16) << 20);
    if (!small->mounted()) GTEST_SKIP() << small->problem();
    folder = small->path();
  }
  if (!rules.empty()) {
    disk = std::make_unique<testkit::FailingFs>(
        rules, c.fault == Fault::RenamesFailForWantOfSpace
                   ? testkit::FailingFs::OpenRemoval::HiddenUntilClosed
                   : testkit::FailingFs::OpenRemoval::AtOnce);
    if (!disk->problem().empty()) GTEST_SKIP() << disk->problem();
    folder = disk->path();
  }
  const testkit::HlsStream stream = testkit::hlsFixture(c.fixture);
  testkit::serveHls(server, "/v/", stream);
  const testkit::HlsStream audio = testkit::hlsFixture(testkit::HlsFixture::AudioTs60);
  std::string links = server.url("/v/index.m3u8");
  if (c.withAudio) {
    testkit::serveHls(server, "/a/", audio);
    links += ";" + server.url("/a/index.m3u8");
  }
  const std::string target = c.target;
  const std::string out = folder + "/" + target;
  const std::string mine = "the user's own file\n";
  if (c.usersFile) testkit::writeFile(out, mine);
  const std::string sixth =
      stream.pieces.size() > 5 ? "/v/" + stream.pieces[5].name : std::string();
  if (c.fault == Fault::UsersFolderAtTheSavePath) {
    FaultPlan hold;
    hold.holdAfter = 0;
    hold.times = 1;
    server.setFaults(sixth, hold);
  }

  if (c.fault == Fault::DiskFillsUpInTheJob) recorder->closeGate(isConvertProgress);
  const int id = downloadFile(links.c_str(), out.c_str(), 1, c.flags, c.quality, "");
  if (c.fault == Fault::DiskFillsUpInTheJob) {
    const bool reached = recorder->waitForEvent(isConvertProgress, 60s).has_value();
    const bool filled = fillUp(folder + "/filler");
    recorder->openGate();
    ASSERT_TRUE(reached) << recorder->dump();
    ASSERT_TRUE(filled);
  }
  if (c.fault == Fault::UsersFolderAtTheSavePath) {
    ASSERT_TRUE(testkit::waitFor([&] { return requestsUnder(sixth) == 1; }, 30s));
    ASSERT_TRUE(fs::exists(out + ".lock"));
    fs::create_directory(out);
    testkit::writeFile(out + "/mine.txt", "mine");
    server.releaseHeld();
  }
  ASSERT_TRUE(recorder->waitForEvent(testkit::isDownloadEnd(id, {200}), 90s).has_value())
      << recorder->dump();
  // The failure report is the last word on the run.
  EXPECT_FALSE(saysMoreAfterTheFailure(id)) << recorder->dump();
  EXPECT_EQ(failureCodes(id), std::vector<int64_t>{c.failure}) << recorder->dump();
  EXPECT_EQ(doneCount(id), 0u) << recorder->dump();
  EXPECT_FALSE(fs::exists(fs::symlink_status(out + ".lock"))) << "the lock stayed after the failure";
  if (c.fault == Fault::UsersFolderAtTheSavePath) {
    EXPECT_EQ(testkit::readFile(out + "/mine.txt"), "mine");
  } else if (c.usersFile) {
    // Compared whole, but not printed: what replaced it is media.
    const std::string there = testkit::readFile(out);
    EXPECT_TRUE(there == mine) << "the user's file was replaced: " << there.size()
                               << " bytes at the save path";
  } else {
    EXPECT_FALSE(fs::exists(fs::symlink_status(out))) << "something of the download is at its name";
  }
  // Nor anything else of the run beside the save path (the working folder
  // aside): no working name of its lock either.
  std::vector<std::string> beside;
  for (const auto& e : fs::directory_iterator(folder)) {
    const std::string name = e.path().filename();
    if (name.rfind(target, 0) == 0 && name != target && name != target + ".parts" &&
        name != "filler") {
      beside.push_back(name);
    }
  }
  EXPECT_TRUE(beside.empty()) << ::testing::PrintToString(beside);
  // What the last stage was made from stays to go on from: every piece
  // and the lists that name them, and nothing else (the failure report
  // comes once the working folder is settled).
  if (keepsPieces(c.fault)) {
    const std::vector<std::string> kept = namesUnder(out + ".parts");
    size_t pieces = 0, lists = 0;
    for (const auto& name : kept) {
      const bool digest = name.size() > 32 && name.find_first_not_of("0123456789abcdef") == 32;
      pieces += digest && name.substr(32) == ".ts";
      lists += digest && name.substr(32) == ".rec";
    }
    const size_t fetched = stream.pieces.size() + (stream.init.empty() ? 0 : 1) +
                           (c.withAudio ? audio.pieces.size() : 0);
    EXPECT_EQ(pieces, fetched) << ::testing::PrintToString(kept);
    EXPECT_EQ(lists, c.withAudio ? 2u : 1u) << ::testing::PrintToString(kept);
    EXPECT_EQ(kept.size(), pieces + lists) << ::testing::PrintToString(kept);
  }

  // The fault met the output where the case says.
  const auto calls = disk ? disk->calls() : std::vector<testkit::FailingFs::Call>();
  switch (c.fault) {
    case Fault::BackgroundSyncFails: {
      auto failed = calls.end();
      for (auto it = calls.begin(); it != calls.end(); ++it) {
        if (it->operation == "fsync" && it->outcome == "EIO") {
          failed = it;
          break;
        }
      }
      ASSERT_NE(failed, calls.end()) << "no sync of the output failed";
      // Joined on after the failed sync: it was not the output's last one.
      bool grewOn = false;
      for (auto it = failed; it != calls.end(); ++it) {
        grewOn = grewOn || (it->operation == "write" && it->size > failed->size);
      }
      EXPECT_TRUE(grewOn) << "the sync that failed came after the output was whole, at "
                          << failed->size << " bytes";
      break;
    }
    case Fault::RenamesFailForWantOfSpace: {
      bool refused = false;
      for (const auto& call : calls) {
        refused = refused || (call.operation == "rename" && call.name == "clip.mp4" &&
                              call.outcome == "ENOSPC");
      }
      EXPECT_TRUE(refused) << "the output was never renamed onto the save path";
      break;
    }
    case Fault::UsersFolderAtTheSavePath:
      break;
    case Fault::ConversionWritesFailWithEIO:
    case Fault::ConversionWritesFailForWantOfSpace:
      EXPECT_NE(firstRefused(calls, "write", kConvertedAudio + ".conv-"), calls.end())
          << "no write of the conversion was refused";
      break;
    case Fault::ConversionRenameFailsForWantOfSpace: {
      // The rename refused is the conversion's own: it comes after the
      // converted file was written.
      const auto refused = firstRefused(calls, "rename", kConvertedAudio);
      ASSERT_NE(refused, calls.end()) << "no rename onto the audio's name was refused";
      const bool converted =
          std::any_of(calls.begin(), refused, [&](const testkit::FailingFs::Call& call) {
            return call.operation == "write" &&
                   call.name.rfind(kConvertedAudio + ".conv-", 0) == 0;
          });
      EXPECT_TRUE(converted) << "a rename was refused before the conversion wrote its file";
      break;
    }
    case Fault::DiskFillsUpInTheJob:
      break;
    case Fault::ResultSyncRefused: {
      const auto refused = firstRefused(calls, "fsync", "output.mp4");
      ASSERT_NE(refused, calls.end()) << "no sync of the output was refused";
      // The output was whole when its sync was refused.
      EXPECT_TRUE(std::none_of(refused, calls.end(), [](const testkit::FailingFs::Call& call) {
        return call.operation == "write";
      })) << "the output grew after its sync was refused";
      break;
    }
    case Fault::ResultRenameRefused:
      EXPECT_NE(firstRefused(calls, "rename", target), calls.end())
          << "the output was never renamed onto the save path";
      break;
    case Fault::JoinsConversionWritesFailWithEIO:
    case Fault::JoinsConversionWriteFailsOnceWithEIO:
    case Fault::JoinsConversionWriteFailsOnceForWantOfSpace:
      EXPECT_NE(firstRefused(calls, "write", kJoinedAudio + ".conv-"), calls.end())
          << "no write of the join's conversion was refused";
      break;
  }
  if (!keepsPieces(c.fault)) return;

  // The disk is sound again: the next run is done with the whole result,
  // made from the pieces the first one fetched.
  if (small) fs::remove(folder + "/filler");
  if (disk) disk->heal();
  const int rerun = downloadFile(links.c_str(), out.c_str(), 1, c.flags, c.quality, "");
  ASSERT_TRUE(recorder->waitForEvent(testkit::isDownloadEnd(rerun, {200}), 90s).has_value())
      << recorder->dump();
  EXPECT_EQ(doneCount(rerun), 1u) << recorder->dump();
  EXPECT_TRUE(failureCodes(rerun).empty()) << recorder->dump();
  const auto probe = testkit::probeMedia(out);
  ASSERT_TRUE(probe.opened);
  ASSERT_EQ(probe.count("audio"), 1);
  const bool mp3 = (c.flags & 1) != 0;
  EXPECT_EQ(probe.count("video"), mp3 ? 0 : 1);
  if (mp3) {
    EXPECT_EQ(probe.first("audio")->codec, "mp3");
  }
  EXPECT_NEAR(probe.duration, c.withAudio ? audio.seconds : stream.seconds, 0.5);
  for (const auto& p : stream.pieces) EXPECT_EQ(requestsUnder("/v/" + p.name), 1u) << p.name;
  if (!stream.init.empty()) {
    EXPECT_EQ(requestsUnder("/v/" + stream.init), 1u);
  }
  if (c.withAudio) {
    for (const auto& p : audio.pieces) EXPECT_EQ(requestsUnder("/a/" + p.name), 1u) << p.name;
  }
  EXPECT_TRUE(testkit::waitFor([&] { return !fs::exists(out + ".parts"); }, 30s))
      << ::testing::PrintToString(namesUnder(folder));
}

const FaultCase kFaultCases[] = {
    {"BackgroundSyncFails", Fault::BackgroundSyncFails, testkit::HlsFixture::NoiseTs8},
    {"RenamesFailForWantOfSpace", Fault::RenamesFailForWantOfSpace, testkit::HlsFixture::Ts12},
    // The save path cannot take the result: a target that cannot be
    // opened, not a disk that refused a write.
    {"UsersFolderAtTheSavePath", Fault::UsersFolderAtTheSavePath, testkit::HlsFixture::Ts12,
     kHlsVideo, 720, "clip.mp4", kTargetFileNotOpened},
    {"Mp3ConversionWritesFailWithEIO", Fault::ConversionWritesFailWithEIO,
     testkit::HlsFixture::AudioTs60, kHlsMp3, 128, "h3.mp3", CURLE_WRITE_ERROR, true},
    {"Mp3ConversionWritesFailForWantOfSpace", Fault::ConversionWritesFailForWantOfSpace,
     testkit::HlsFixture::AudioTs60, kHlsMp3, 128, "h3.mp3", CURLE_WRITE_ERROR, true},
    {"Mp3ConversionRenameFailsForWantOfSpace", Fault::ConversionRenameFailsForWantOfSpace,
     testkit::HlsFixture::AudioTs60, kHlsMp3, 128, "h3.mp3", CURLE_WRITE_ERROR, true},
    {"Mp3ConversionOnAFullDisk", Fault::DiskFillsUpInTheJob, testkit::HlsFixture::AudioTs60,
     kHlsMp3, 128, "h3.mp3", CURLE_WRITE_ERROR, true},
    {"JoinOnAFullDisk", Fault::DiskFillsUpInTheJob, testkit::HlsFixture::Fmp4, kHlsVideo, 720,
     "clip.mp4", CURLE_WRITE_ERROR, true, true},
    {"ResultSyncRefused", Fault::ResultSyncRefused, testkit::HlsFixture::Ts12, kHlsVideo, 720,
     "clip.mp4", CURLE_WRITE_ERROR, true},
    {"ResultRenameRefused", Fault::ResultRenameRefused, testkit::HlsFixture::Ts12, kHlsVideo, 720,
     "clip.mp4", CURLE_WRITE_ERROR, true},
    {"JoinsAudioConversionWritesFailWithEIO", Fault::JoinsConversionWritesFailWithEIO,
     testkit::HlsFixture::Fmp4, kHlsVideo, 720, "clip.mp4", CURLE_WRITE_ERROR, true, true},
    {"JoinsAudioConversionWriteFailsOnceWithEIO", Fault::JoinsConversionWriteFailsOnceWithEIO,
     testkit::HlsFixture::Fmp4, kHlsVideo, 720, "clip.mp4", CURLE_WRITE_ERROR, true, true},
    {"JoinsAudioConversionWriteFailsOnceForWantOfSpace",
     Fault::JoinsConversionWriteFailsOnceForWantOfSpace, testkit::HlsFixture::Fmp4, kHlsVideo, 720,
     "clip.mp4", CURLE_WRITE_ERROR, true, true},
};

INSTANTIATE_TEST_SUITE_P(Faults, HlsFinalStageFaultTest, ::testing::ValuesIn(kFaultCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The pieces a full disk made the last stage keep are the download's still:
// the same download added again and cancelled takes them with it, and the
// user's file at the save path stays as it was.
class HlsKeptPiecesCancelTest : public HlsFinalStageFaultTest {};

TEST_P(HlsKeptPiecesCancelTest, CancelOfTheDownloadAddedAgainRemovesThem) {
  const FaultCase& c = GetParam();
  testkit::SmallTmpfs small(std::uint64_t(16) << 20);
  if (!small.mounted()) GTEST_SKIP() << small.problem();
  const std::string folder = small.path();
  const testkit::HlsStream stream = testkit::hlsFixture(c.fixture);
  testkit::serveHls(server, "/v/", stream);
  std::string links = server.url("/v/index.m3u8");
  if (c.withAudio) {
    testkit::serveHls(server, "/a/", testkit::hlsFixture(testkit::HlsFixture::AudioTs60));
    links += ";" + server.url("/a/index.m3u8");
  }
  const std::string out = folder + "/" + c.target;
  const std::string mine = "the user's own file\n";
  testkit::writeFile(out, mine);

  recorder->closeGate(isConvertProgress);
  const int id = downloadFile(links.c_str(), out.c_str(), 1, c.flags, c.quality, "");
  const bool reached = recorder->waitForEvent(isConvertProgress, 60s).has_value();
  const bool filled = fillUp(folder + "/filler");
  recorder->openGate();
  ASSERT_TRUE(reached) << recorder->dump();
  ASSERT_TRUE(filled);
  ASSERT_TRUE(recorder->waitForEvent(testkit::isDownloadEnd(id, {200}), 90s).has_value())
      << recorder->dump();
  ASSERT_EQ(failureCodes(id), std::vector<int64_t>{CURLE_WRITE_ERROR}) << recorder->dump();
  ASSERT_TRUE(fs::exists(out + ".parts"));

  // Added again once there is room, and cancelled in its last stage.
  fs::remove(folder + "/filler");
  const auto inTheRerun = [](int rerun) {
    return [rerun](const CallbackEvent& e) { return isConvertProgress(e) && e.id == rerun; };
  };
  recorder->closeGate(isConvertProgress);
  const int rerun = downloadFile(links.c_str(), out.c_str(), 1, c.flags, c.quality, "");
  const bool rerunReached = recorder->waitForEvent(inTheRerun(rerun), 60s).has_value();
  cancelDownoad(rerun);
  recorder->openGate();
  ASSERT_TRUE(rerunReached) << recorder->dump();
  EXPECT_TRUE(testkit::waitFor([&] { return !fs::exists(fs::symlink_status(out + ".parts")); }, 30s))
      << ::testing::PrintToString(namesUnder(out + ".parts"));
  EXPECT_EQ(testkit::readFile(out), mine);
  EXPECT_FALSE(fs::exists(fs::symlink_status(out + ".lock")));
  EXPECT_EQ(doneCount(rerun), 0u) << recorder->dump();
}

INSTANTIATE_TEST_SUITE_P(FullDisks, HlsKeptPiecesCancelTest,
                         ::testing::Values(kFaultCases[6], kFaultCases[7]),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
