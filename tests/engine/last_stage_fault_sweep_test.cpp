// One rule for every HLS and DASH download, whatever its disk does in the
// last stage: the save path holds either what was there before or the whole
// result, never nothing and never a part of one, and done is said once and
// only for the whole result at exactly that name. The table fails each file
// operation in turn, with a disk error and with a full disk, on a FUSE disk
// that turns bad once every piece is in (or from the start, for the
// operations a run makes only as it begins), with a file of the user's at
// the save path and another user's file beside it. After the faulty run the
// disk is healed and the same download runs again: it ends done with the
// whole result at the save path and nothing beside it but that other file.
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "engine/download_kinds.h"
#include "engine/engine_download_test.h"
#include "media/engine_codes.h"
#include "support/failing_fs.h"
#include "support/media_fixtures.h"

namespace {

using testkit::FailingFs;

using testkit::DownloadKind;
using testkit::DownloadSource;
using Kind = DownloadKind;

// The kinds of download the application starts (its flags to downloadFile),
// each to a save path named as it would name it, and one to a name that
// says another container than the join writes.
const Kind kKinds[] = {
    {"HlsPlain", DownloadSource::HlsTs, 4, 720, "clip.mp4", 1, "aac", 4},
    {"HlsPlainToMkv", DownloadSource::HlsTs, 4, 720, "clip.mkv", 1, "aac", 4},
    {"HlsVideo", DownloadSource::HlsTs, 2 | 4, 720, "clip.mp4", 1, "aac", 4},
    {"HlsVideoAndAudio", DownloadSource::HlsTwoPlaylists, 2 | 4, 720, "clip.mp4", 1, "aac", 4},
    {"HlsMp3", DownloadSource::HlsAudio, 1 | 4, 128, "song.mp3", 0, "mp3", 4},
    {"DashVideo", DownloadSource::Dash, 2 | 8, 120, "clip.mp4", 1, "aac", 3},
    {"DashMp3", DownloadSource::Dash, 1 | 8, 128, "song.mp3", 0, "mp3", 2},
};

struct Operation {
  const char* name;
  // Made only as a run begins (its lock, its working folder): failed from
  // the start, as no last stage makes one, and refused as a target that
  // cannot be made ready.
  bool onlyAtTheStart;
};

const Operation kOperations[] = {
    {"create", false}, {"write", false}, {"fsync", false}, {"rename", false},   {"link", true},
    {"unlink", false}, {"mkdir", true},  {"rmdir", false}, {"fsyncdir", false},
};

const std::string kErrors[] = {"EIO", "ENOSPC"};

void PrintTo(const Operation& o, std::ostream* os) { *os << o.name; }

using SweepCase = std::tuple<Kind, Operation, std::string>;

std::string sweepCaseName(const ::testing::TestParamInfo<SweepCase>& info) {
  return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name + "_" +
         std::get<2>(info.param);
}

const std::string kUsersFile = "the user's own file\n";
const std::string kNeighbour = "notes.txt";
const std::string kNeighboursFile = "another user's notes\n";

using testkit::endsOf;
using testkit::entriesUnder;
using testkit::lockIsFree;

// Lets the held report go, whatever way the test leaves.
struct OpenGateAtExit {
  CallbackRecorder* recorder;
  ~OpenGateAtExit() { recorder->openGate(); }
};

class LastStageFaultSweepTest : public testkit::EngineDownloadTest,
                                public ::testing::WithParamInterface<SweepCase> {
 protected:
  const Kind& kind() const { return std::get<0>(GetParam()); }
  const Operation& operation() const { return std::get<1>(GetParam()); }
  const std::string& error() const { return std::get<2>(GetParam()); }

  // Serves the stream of the kind; returns the link downloadFile is given.
  // pieces: the paths of what a run fetches, each with a report of its own.
  std::string serve(std::vector<std::string>& pieces) {
    auto served = testkit::serveKind(server, kind());
    pieces = served.pieces;
    return served.links;
  }

  bool isDash() const { return testkit::isDash(kind()); }

  // The report a run makes as each piece is in: an HLS progress report of
  // the whole task, a DASH piece's own done report.
  static bool isPieceReport(const CallbackEvent& e, int id, bool dash) {
    if (e.id != id) return false;
    return dash ? e.kind == CallbackKind::DownloadDone && e.arg(0) != -1
                : e.kind == CallbackKind::Downloading && e.arg(0) == -1;
  }

  int start(const std::string& links, const std::string& target) {
    return downloadFile(links.c_str(), target.c_str(), 1, kind().flags, kind().quality, "");
  }

  // Starts the faulty run; -1 when it never got to where its disk turns
  // bad. A fault of the last stage is armed while the run's thread is held
  // at the report that its last piece is in.
  int startOn(FailingFs& disk, const std::string& links, const std::string& target,
              const std::vector<std::string>& piecePaths) {
    if (operation().onlyAtTheStart) return start(links, target);
    const int pieces = static_cast<int>(piecePaths.size());
    const bool dash = isDash();
    struct Count {
      std::map<size_t, bool> held;  // by the event's place: a report is asked again
      int pieces = 0;
    };
    auto count = std::make_shared<Count>();
    // The only download of the process: its id is not known before its
    // first reports may come.
    recorder->closeGate([count, dash, pieces](const CallbackEvent& e) {
      const auto known = count->held.find(e.seq);
      if (known != count->held.end()) return known->second;
      const bool hold = isPieceReport(e, e.id, dash) && ++count->pieces == pieces;
      count->held[e.seq] = hold;
      return hold;
    });
    const OpenGateAtExit gate{recorder};
    const int id = start(links, target);
    const bool allIn = recorder->waitFor(
        [&](const CallbackRecorder::Events& all) {
          return std::count_if(all.begin(), all.end(), [&](const CallbackEvent& e) {
                   return isPieceReport(e, id, dash);
                 }) >= pieces;
        },
        90s);
    if (!allIn) {
      ADD_FAILURE() << "the pieces never came in\n" << recorder->dump();
      return -1;
    }
    for (const auto& path : piecePaths) {
      if (requestsUnder(path) == 0) {
        ADD_FAILURE() << path << " was not fetched before the disk turned bad";
        return -1;
      }
    }
    disk.arm();
    return id;
  }

  // The run's end report, then a moment in which no second one comes.
  bool awaitTheEnd(int id) {
    if (!recorder->waitForEvent(testkit::isDownloadEnd(id, {200, 206}), 90s)) {
      ADD_FAILURE() << "no end report\n" << recorder->dump();
      return false;
    }
    recorder->waitFor([id](const CallbackRecorder::Events& all) { return endsOf(all, id) > 1; },
                      300ms);
    return true;
  }

  std::vector<int64_t> failureCodes(int id) const {
    std::vector<int64_t> codes;
    for (const int64_t code : beginCodes(id)) {
      if (code != 200 && code != 206) codes.push_back(code);
    }
    return codes;
  }

  void expectWholeResult(const std::string& path) { testkit::expectWholeResult(kind(), path); }
};

// Each stream's codec and the digests of its packets, in file order.
std::vector<std::string> packetsOf(const std::string& path) {
  std::vector<std::string> streams;
  for (const auto& stream : testkit::probeMedia(path).streams) {
    std::string line = stream.type + " " + stream.codec + ":";
    for (const auto& hash : stream.packetHashes) line += " " + hash;
    streams.push_back(line);
  }
  return streams;
}

TEST_P(LastStageFaultSweepTest, TheSavePathHoldsTheUsersFileOrTheWholeResult) {
  const Operation& op = operation();
  FailingFs disk({std::string(op.name) + ":*:" + error()}, FailingFs::OpenRemoval::AtOnce,
                 op.onlyAtTheStart ? FailingFs::Arming::AtOnce : FailingFs::Arming::Later);
  if (!disk.problem().empty()) GTEST_SKIP() << disk.problem();
  std::vector<std::string> piecePaths;
  const std::string links = serve(piecePaths);
  const std::string target = disk.file(kind().target);
  const std::string neighbour = disk.file(kNeighbour);
  testkit::writeFile(target, kUsersFile);
  testkit::writeFile(neighbour, kNeighboursFile);

  const int id = startOn(disk, links, target, piecePaths);
  if (id < 0 || !awaitTheEnd(id)) return;
  const auto calls = disk.calls();
  const bool fired = std::any_of(calls.begin(), calls.end(), [&](const FailingFs::Call& call) {
    return call.operation == op.name && call.outcome == error();
  });
  EXPECT_TRUE(fired) << "no " << op.name << " was refused: the fault never met the run";

  const auto events = recorder->events();
  EXPECT_EQ(endsOf(events, id), 1u) << recorder->dump();
  const std::vector<int64_t> failures = failureCodes(id);
  const bool done = doneCount(id) == 1;
  if (done) {
    EXPECT_TRUE(failures.empty()) << recorder->dump();
  } else {
    // A refused disk is a write failure, whatever part of the last stage
    // it met.
    const int64_t expected =
        op.onlyAtTheStart ? int64_t{kTargetFileNotOpened} : int64_t{CURLE_WRITE_ERROR};
    EXPECT_EQ(failures, std::vector<int64_t>{expected}) << recorder->dump();
  }
  // The user's file as it was, or (said done, or placed before a failure
  // to confirm it on the disk) the whole result. Compared whole, but not
  // printed: what replaced it would be media.
  const bool usersFileThere =
      fs::is_regular_file(fs::symlink_status(target)) && testkit::readFile(target) == kUsersFile;
  EXPECT_FALSE(done && usersFileThere) << "done, and the user's file is still at the save path";
  std::vector<std::string> result;
  if (!usersFileThere) {
    SCOPED_TRACE(done ? "the faulty run said done" : "the faulty run failed");
    expectWholeResult(target);
    result = packetsOf(target);
  }
  EXPECT_EQ(testkit::readFile(neighbour), kNeighboursFile);

  // The disk is sound again; the same download, once the failed run has
  // let go of the save path (a lock whose removal the disk refused stays,
  // and the next run takes it over).
  disk.heal();
  EXPECT_TRUE(testkit::waitFor([&] { return lockIsFree(target); }, 30s))
      << "the faulty run never let go of the save path";
  const int rerun = start(links, target);
  if (!awaitTheEnd(rerun)) return;
  EXPECT_EQ(doneCount(rerun), 1u) << recorder->dump();
  EXPECT_TRUE(failureCodes(rerun).empty()) << recorder->dump();
  {
    SCOPED_TRACE("the result of the healed run");
    expectWholeResult(target);
  }
  // A container may differ from run to run (Matroska's random ids); the
  // media in it may not.
  if (!result.empty()) {
    EXPECT_TRUE(result == packetsOf(target))
        << "the faulty run's media differs from the healed run's";
  }
  EXPECT_EQ(testkit::readFile(neighbour), kNeighboursFile);
  // A done run has cleaned up before it says so: nothing of either run is
  // left beside the result.
  std::vector<std::string> expected = {kind().target, kNeighbour};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(entriesUnder(disk.path()), expected);
}

INSTANTIATE_TEST_SUITE_P(Sweep, LastStageFaultSweepTest,
                         ::testing::Combine(::testing::ValuesIn(kKinds),
                                            ::testing::ValuesIn(kOperations),
                                            ::testing::ValuesIn(kErrors)),
                         sweepCaseName);

}  // namespace
