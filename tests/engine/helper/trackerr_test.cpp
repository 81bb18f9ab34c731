/*
 * Fixes the exact text of the helpers' diagnostics: the exception message, the log line, the
 * assertion report and the printed call stack. Output is compared as whole strings, with stdout
 * captured where the helper prints, so a change of one space or separator fails here.
 */
#include <gtest/gtest.h>

#include <string>

#include "helper/call_stack.h"
#include "helper/helper_log.h"
#include "helper/trackerr.h"

namespace {

TEST(Trackerr, FormatsFunctionFileLineMessageAndCode) {
  global::trackerr e("F", "P", 101, "M", 5);
  EXPECT_STREQ(e.what(), "F P@[101]: M; error_code=5");
  EXPECT_EQ(e.code(), 5);
  EXPECT_EQ(e.function(), "F");
  EXPECT_EQ(e.file(), "P");
  EXPECT_EQ(e.line(), 101);
}

// The code is wider than 32 bits: 0x100000005 is 4294967296 + 5, so a narrowed value would print
// as 5. The copy must carry its own text and code.
TEST(Trackerr, KeepsPercentSignsAndLargeCodesVerbatim) {
  // Messages are never used as a format pattern.
  global::trackerr e("a::b", "x.cpp", 7, "100% %s %d", 0x1'0000'0005LL);
  EXPECT_STREQ(e.what(), "a::b x.cpp@[7]: 100% %s %d; error_code=4294967301");
  global::trackerr copy = e;
  EXPECT_STREQ(copy.what(), e.what());
  EXPECT_EQ(copy.code(), e.code());
}

// 0 to 7 have names; the rows 8 and -1 check both sides of that range.
TEST(HelperLog, LevelNames) {
  const struct {
    int level;
    const char* name;
  } cases[] = {{0, "EMG"}, {1, "ALT"}, {2, "CRT"}, {3, "ERR"},      {4, "WRN"},
               {5, "NTC"}, {6, "INF"}, {7, "DBG"}, {8, "BADVALUE"}, {-1, "BADVALUE"}};
  for (const auto& c : cases) EXPECT_STREQ(common::helper::logLevelName(c.level), c.name) << c.level;
}

// Level, function, file and line are passed but must not show in the output.
TEST(HelperLog, WritesExactlyTheBareMessageLine) {
  testing::internal::CaptureStdout();
  common::helper::writeHelperLog(common::helper::ERR, "lock order broken", "fn", "file.cpp", 88);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "lock order broken\n");
}

// The handler has to return for the test to reach its comparison at all.
TEST(HelperLog, AssertionHandlerReportsFiveLinesAndReturns) {
  testing::internal::CaptureStdout();
  common::helper::assertionFailedHandler("x > 0", "void f()", "f.cpp", 42);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "断言失败\n表达式:x > 0\n调用函数:void f()\n失败文件:f.cpp\n文件行数:42\n");
}

// walker.cpp and xthread.cpp are the two skipped frames. The frame without a source file then ends
// the text, so h in c.cpp is not reached even though it has a source.
TEST(CallStack, SkipsTwoSourceFramesAndStopsAtFirstFrameWithoutSource) {
  using stacktrace::entry;
  const std::vector<entry> walked = {
      {"walker.cpp", 10, "capture"}, {"xthread.cpp", 88, "unlock"}, {"a.cpp", 1, "f"},
      {"b.cpp", 2, "g"},          {"", 0, "??"},                 {"c.cpp", 3, "h"}};
  EXPECT_EQ(stacktrace::call_stack::fromWalk(walked).to_string(), "a.cpp (1): f; b.cpp (2): g; ");
}

// The walk ends at its very first frame, before anything is skipped or printed. A
// default-constructed stack gives the same empty text.
TEST(CallStack, InnermostFrameWithoutSourceGivesEmptyText) {
  const std::vector<stacktrace::entry> walked = {{"", 0, "??"}, {"a.cpp", 1, "f"}, {"b.cpp", 2, "g"},
                                                 {"c.cpp", 3, "h"}};
  EXPECT_EQ(stacktrace::call_stack::fromWalk(walked).to_string(), "");
  EXPECT_EQ(stacktrace::call_stack().to_string(), "");
}

// An empty text is accepted, since a build without debug information may name no source files.
TEST(CallStack, CaptureOfARealStackFollowsTheFrameFormat) {
  const std::string text = stacktrace::call_stack::capture().to_string();
  // Whatever the debug information offers, every frame ends in "; ".
  if (!text.empty()) {
    EXPECT_EQ(text.substr(text.size() - 2), "; ");
    EXPECT_NE(text.find(" ("), std::string::npos);
  }
}

}  // namespace
