#pragma once
// The result record of a client's current or last transfer. Written by the
// transfer's thread, read by owners on other threads.
#include <atomic>
#include <cstdint>

struct DownUpInfo {
  std::atomic<int> speed{0};
  std::atomic<int64_t> totalBytes{0};
  std::atomic<int64_t> nowBytes{0};
  // HTTP status when libcurl finished the transfer, else the CURLcode.
  // 300 until a transfer has recorded a result.
  std::atomic<int> code{300};
};
