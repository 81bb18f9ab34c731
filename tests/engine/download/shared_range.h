#pragma once
// Helpers of the tests of shared ranges: a server plan under which a
// segmented download of three segments comes to share a running range, and
// the GET requests that a server saw.
#include <cstdint>
#include <string>
#include <vector>

#include "support/http_server.h"

// The first segment comes at a capped rate, slowly enough for the other two
// to start; every request for a range from byte `heldFrom` on (the second
// segment's start) is held after `held` bytes until the server releases it.
// The first connection, once done, finds only held ranges and must take a
// part of one as a piece.
inline testkit::FaultPlan firstSegmentThenHeld(std::uint64_t held, std::uint64_t heldFrom) {
  testkit::FaultPlan faults;
  faults.bytesPerSecond = 500000;
  faults.holdAfter = held;
  faults.holdRangesFrom = heldFrom;
  return faults;
}

// The first byte a GET asked for ("bytes=<first>-<last>").
inline std::int64_t rangeFirst(const testkit::RequestRecord& r) {
  return std::stoll(r.range.substr(6));
}
inline std::int64_t rangeLast(const testkit::RequestRecord& r) {
  return std::stoll(r.range.substr(r.range.find('-') + 1));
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
