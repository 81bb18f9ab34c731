// The engine object: start-up, ids, the download task choice, proxy
// settings and the log line.
#include "core/work_implement.h"

#include <gtest/gtest.h>

#include <atomic>
#include <locale>
#include <string>
#include <thread>
#include <vector>

#include "engine/core/engine_threads.h"
#include "platform/debug_output.h"
#include "support/wait_for.h"

namespace {

using Kind = WorkImplement::DownloadTaskKind;

TEST(WorkImplement, FlagsSelectTheTaskClass) {
  const struct {
    int flags;
    Kind kind;
  } rows[] = {
      {0, Kind::FastDownload},  // the application's pictures and subtitles
      {1, Kind::MultiFile},     // audio
      {2, Kind::MultiFile},     // video
      {3, Kind::MultiFile},     // audio and video, no playlist bit
      {4, Kind::M3u8},          // HLS playlist
      {5, Kind::M3u8},          // audio from a playlist
      {6, Kind::M3u8},          // video from a playlist
      {8, Kind::Mpd},           // DASH manifest
      {9, Kind::Mpd},           // audio from a manifest
      {10, Kind::Mpd},          // video from a manifest
      {12, Kind::M3u8},         // HLS is tested before DASH
      {16, Kind::MultiFile},    // an unknown bit alone is not a plain file
  };
  for (const auto& row : rows) {
    EXPECT_EQ(WorkImplement::chooseDownloadTask(row.flags), row.kind) << "flags " << row.flags;
  }
}

TEST(WorkImplement, OnlyTheLowByteOfAnIntFlagCounts) {
  const struct {
    int value;
    bool set;
  } rows[] = {{0, false},  {1, true},     {255, true}, {256, false},
              {257, true}, {-256, false}, {-1, true}};
  for (const auto& row : rows) {
    EXPECT_EQ(WorkImplement::lowByteFlag(row.value), row.set) << "value " << row.value;
  }
}

TEST(WorkImplement, StartUpRunsOnceWhenTwoThreadsComeFirstAtOnce) {
  ASSERT_EQ(coretest::queryWorkers(), 0);
  std::atomic<int> waiting{2};
  std::shared_ptr<WorkImplement> seen[2];
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) {
    threads.emplace_back([&, i] {
      waiting.fetch_sub(1);
      while (waiting.load() != 0) std::this_thread::yield();
      seen[i] = WorkImplement::instance();
    });
  }
  for (auto& t : threads) t.join();
  ASSERT_NE(seen[0], nullptr);
  EXPECT_EQ(seen[0], seen[1]);
  EXPECT_EQ(coretest::queryWorkers(), 1);
  EXPECT_TRUE(seen[0]->running());
  EXPECT_EQ(seen[0]->nextId(), 1);  // the start-up takes no id
  EXPECT_EQ(WorkImplement::instance()->nextId(), 2);
  EXPECT_EQ(coretest::queryWorkers(), 1);
}

TEST(WorkImplement, ProxyTextsAreReplacedAndReadTogether) {
  auto engine = WorkImplement::instance();
  EXPECT_EQ(engine->proxySettings().proxy, "");
  EXPECT_EQ(engine->proxySettings().proxyUserPwd, "");

  std::atomic<bool> done{false};
  std::atomic<int> mixed{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&] {
      while (!done.load()) {
        const auto s = engine->proxySettings();
        const bool consistent = (s.proxy.empty() && s.proxyUserPwd.empty()) ||
                                (s.proxy == "127.0.0.1:3128" && s.proxyUserPwd == "ann:pw1") ||
                                (s.proxy == "10.0.0.2" && s.proxyUserPwd.empty());
        if (!consistent) mixed.fetch_add(1);
      }
    });
  }
  for (int i = 0; i < 2000; ++i) {
    engine->setProxyServer("127.0.0.1:3128", "ann:pw1");
    engine->setProxyServer("10.0.0.2", "");
  }
  done.store(true);
  for (auto& t : readers) t.join();
  EXPECT_EQ(mixed.load(), 0);
  EXPECT_EQ(engine->proxySettings().proxy, "10.0.0.2");
}

// A locale whose numbers read 1.234.567,5: a log line must not follow it.
struct CommaDecimals : std::numpunct<char> {
  char do_decimal_point() const override { return ','; }
  char do_thousands_sep() const override { return '.'; }
  std::string do_grouping() const override { return "\3"; }
};

TEST(WorkImplement, DebugLogAppendsCrLfAndIgnoresTheProcessLocale) {
  std::vector<std::string> lines;
  platform::setDebugSink([&](const std::string& line) { lines.push_back(line); });
  const std::locale previous =
      std::locale::global(std::locale(std::locale::classic(), new CommaDecimals));

  WorkImplement::debugLog("plain text");
  WorkImplement::debugLog("id=", 1234567, " ratio=", 1.5, ' ', std::string("done"));

  std::locale::global(previous);
  platform::setDebugSink({});
  EXPECT_EQ(lines, (std::vector<std::string>{"plain text\r\n", "id=1234567 ratio=1.5 done\r\n"}));
  EXPECT_EQ(coretest::queryWorkers(), 0);  // logging does not start the engine
}

TEST(WorkImplement, AfterTerminationAllTheEngineStaysStopped) {
  auto engine = WorkImplement::instance();
  ASSERT_TRUE(engine->running());
  engine->stopRunning();
  engine->terminationAll();
  EXPECT_FALSE(engine->running());
  // Joined; the kernel may list the ended thread a moment longer.
  EXPECT_TRUE(testkit::waitFor([] { return coretest::queryWorkers() == 0; }));
  engine->terminationAll();
  // instance() does not start anything again; ids go on.
  EXPECT_EQ(WorkImplement::instance(), engine);
  EXPECT_FALSE(engine->running());
  EXPECT_EQ(coretest::queryWorkers(), 0);
  EXPECT_EQ(engine->queryFileDownloadedInformation("x"), 1);
}

}  // namespace
