#pragma once
// Helpers of the tests of shared ranges: a server plan under which a
// segmented download of three segments comes to share a running range, and
// the GET requests that a server saw.
#include <cstdint>
#include <string>
#include <vector>

#include "support/http_server.h"

// The first segment comes at a capped rate, slowly enough for the other two
// to start; every later request is held after `held` bytes until the server
// releases it. The first connection, once done, finds only held ranges and
// must take half of one as a piece.
inline testkit::FaultPlan firstSegmentThenHeld(std::uint64_t held) {
  testkit::FaultPlan faults;
  faults.bytesPerSecond = 500000;
  faults.holdAfter = held;
  faults.holdFrom = 2;  // after the probe and the first segment's request
  return faults;
}

// The GET requests to path (any path when empty), in arrival order.
inline std::vector<testkit::RequestRecord> getRequests(const testkit::HttpServer& server,
                                                       const std::string& path = std::string()) {
  std::vector<testkit::RequestRecord> out;
  for (const auto& r : server.requests()) {
    if (r.method == "GET" && (path.empty() || r.path == path)) out.push_back(r);
  }
  return out;
}
