// FFmpeg's own messages of a media job reach the engine's log, never
// standard error directly.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "engine/media/media_tools_support.h"
#include "media/merge_videos.h"
#include "platform/debug_output.h"
#include "support/temp_dir.h"

namespace {

using mediatools::PieceSet;

TEST(FfmpegLog, AJoinWritesItsOutputHeaderToTheEngineLogAndNothingToStandardError) {
  const auto pieces = mediatools::pieces(PieceSet::AudioVideo);
  ASSERT_FALSE(pieces.empty());
  testkit::TempDir dir;
  std::mutex linesMutex;
  std::vector<std::string> lines;
  platform::setDebugSink([&](const std::string& line) {
    std::lock_guard<std::mutex> guard(linesMutex);
    lines.push_back(line);
  });

  testing::internal::CaptureStderr();
  {
    // A terminal escape in the name, as a downloaded file's name or tags
    // may carry, is not passed on.
    MergeVideos job(-1, dir.file("movie\x1b[2J.ts"), 0);
    for (const auto& piece : pieces) EXPECT_TRUE(job.appendFile(piece));
    EXPECT_TRUE(job.finish(false));
  }
  const std::string written = testing::internal::GetCapturedStderr();
  platform::setDebugSink({});

  EXPECT_EQ(written, "");
  std::lock_guard<std::mutex> guard(linesMutex);
  bool header = false;
  for (const auto& line : lines) {
    if (line.find("Output #0") != std::string::npos) header = true;
    EXPECT_EQ(line.find('\n'), line.size() - 1) << "one whole line per entry: " << line;
    EXPECT_EQ(line.find('\x1b'), std::string::npos) << line;
  }
  EXPECT_TRUE(header) << "the output header is in the engine's log";
}

}  // namespace
