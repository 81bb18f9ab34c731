/*
 * Checks that debug lines reach an installed sink unchanged and in order, that an empty sink ends
 * the delivery, and that standard error gets a line once FETCHORA_DEBUG is 1.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "platform/debug_output.h"

namespace {

TEST(DebugOutput, SinkReceivesEveryLineWholeAndCanBeRemoved) {
  std::vector<std::string> lines;
  platform::setDebugSink([&](const std::string& l) { lines.push_back(l); });
  platform::debugOutput("first\r\n");
  platform::debugOutput("second\r\n");
  // An empty function takes the sink out, so the lambda, which refers to the local lines, is not
  // called again.
  platform::setDebugSink({});
  testing::internal::CaptureStderr();
  platform::debugOutput("third\r\n");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << "silent unless FETCHORA_DEBUG=1";
  EXPECT_EQ(lines, (std::vector<std::string>{"first\r\n", "second\r\n"}));
}

TEST(DebugOutput, WritesToStandardErrorWhenDebugIsOn) {
  // Each test runs in its own process, so the switch is read fresh here.
  ::setenv("FETCHORA_DEBUG", "1", 1);
  testing::internal::CaptureStderr();
  platform::debugOutput("engine line\r\n");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "engine line\r\n");
}

}  // namespace
