// HLS downloads whose last stage meets a disk that refuses it: a sync of
// the output while it is still joined, the renames of a full disk (the one
// that would put the output at the save path among them), or a folder of
// the user's that took that name meanwhile. Each ends
// with one write failure (23) and no done report, nothing of the download
// at the save path, and the lock the run took beside it gone with the run.
// The disk faults come from the FUSE layer, which picks the calls by
// operation and file name: the output goes by the save path's name while it
// is joined and when it is put in place, whatever folder it is in.
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "engine/engine_download_test.h"
#include "support/failing_fs.h"
#include "support/hls_fixtures.h"

namespace {

constexpr int kHlsVideo = 2 | 4;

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
};

struct FaultCase {
  const char* name;
  Fault fault;
  testkit::HlsFixture fixture;
};

void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }

// The FUSE layer's rules for a fault; none: the test runs on the local disk.
std::vector<std::string> rulesFor(Fault fault) {
  switch (fault) {
    case Fault::BackgroundSyncFails:
      return {"fsync:clip.mp4:EIO:1", "write:clip.mp4:pass"};
    case Fault::RenamesFailForWantOfSpace:
      return {"rename:*:ENOSPC"};
    case Fault::UsersFolderAtTheSavePath:
      return {};
  }
  return {};
}

class HlsFinalStageFaultTest : public testkit::EngineDownloadTest,
                               public ::testing::WithParamInterface<FaultCase> {
 protected:
  size_t requestsOf(const std::string& path) const {
    size_t n = 0;
    for (const auto& r : server.requests()) n += r.path == path;
    return n;
  }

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

TEST_P(HlsFinalStageFaultTest, EndsWithAWriteFailureAndNothingAtTheNameNorALock) {
  const FaultCase& c = GetParam();
  const std::vector<std::string> rules = rulesFor(c.fault);
  std::unique_ptr<testkit::FailingFs> disk;
  std::string folder = dir.path().string();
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
  const std::string out = folder + "/clip.mp4";
  const std::string sixth = "/v/" + stream.pieces[5].name;
  if (c.fault == Fault::UsersFolderAtTheSavePath) {
    FaultPlan hold;
    hold.holdAfter = 0;
    hold.times = 1;
    server.setFaults(sixth, hold);
  }

  const int id =
      downloadFile(server.url("/v/index.m3u8").c_str(), out.c_str(), 1, kHlsVideo, 720, "");
  if (c.fault == Fault::UsersFolderAtTheSavePath) {
    ASSERT_TRUE(testkit::waitFor([&] { return requestsOf(sixth) == 1; }, 30s));
    ASSERT_TRUE(fs::exists(out + ".lock"));
    fs::create_directory(out);
    testkit::writeFile(out + "/mine.txt", "mine");
    server.releaseHeld();
  }
  ASSERT_TRUE(recorder->waitForEvent(testkit::isDownloadEnd(id, {200}), 90s).has_value())
      << recorder->dump();
  // The failure report is the last word on the run.
  EXPECT_FALSE(saysMoreAfterTheFailure(id)) << recorder->dump();
  EXPECT_EQ(failureCodes(id), std::vector<int64_t>{CURLE_WRITE_ERROR}) << recorder->dump();
  EXPECT_EQ(doneCount(id), 0u) << recorder->dump();
  EXPECT_FALSE(fs::exists(fs::symlink_status(out + ".lock"))) << "the lock stayed after the failure";
  if (c.fault == Fault::UsersFolderAtTheSavePath) {
    EXPECT_EQ(testkit::readFile(out + "/mine.txt"), "mine");
  } else {
    EXPECT_FALSE(fs::exists(fs::symlink_status(out))) << "something of the download is at its name";
  }
  // Nor anything else of the run beside the save path (the working folder
  // aside): no working name of its lock either.
  std::vector<std::string> beside;
  for (const auto& e : fs::directory_iterator(folder)) {
    const std::string name = e.path().filename();
    if (name.rfind("clip.mp4", 0) == 0 && name != "clip.mp4" && name != "clip.mp4.parts") {
      beside.push_back(name);
    }
  }
  EXPECT_TRUE(beside.empty()) << ::testing::PrintToString(beside);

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
  }
}

const FaultCase kFaultCases[] = {
    {"BackgroundSyncFails", Fault::BackgroundSyncFails, testkit::HlsFixture::NoiseTs8},
    {"RenamesFailForWantOfSpace", Fault::RenamesFailForWantOfSpace, testkit::HlsFixture::Ts12},
    {"UsersFolderAtTheSavePath", Fault::UsersFolderAtTheSavePath, testkit::HlsFixture::Ts12},
};

INSTANTIATE_TEST_SUITE_P(Faults, HlsFinalStageFaultTest, ::testing::ValuesIn(kFaultCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
