#pragma once
// The two ways a piece server stalls, as a table for parameterised tests:
// it accepts and never answers, or it trickles a byte a second.
#include <gtest/gtest.h>

#include <chrono>
#include <ostream>
#include <string>

#include "support/http_server.h"

namespace testkit {

struct StallCase {
  const char* name;
  bool neverAnswers;
};

inline void PrintTo(const StallCase& c, std::ostream* os) { *os << c.name; }

inline FaultPlan stallPlan(const StallCase& c) {
  FaultPlan plan;
  if (c.neverAnswers) {
    plan.stallBeforeHead = true;
    plan.stallFor = std::chrono::seconds(120);
  } else {
    plan.bytesPerSecond = 1;
  }
  return plan;
}

inline const StallCase kStallCases[] = {{"AcceptsAndNeverAnswers", true},
                                        {"TricklesAByteASecond", false}};

inline std::string stallCaseName(const ::testing::TestParamInfo<StallCase>& info) {
  return info.param.name;
}

}  // namespace testkit
