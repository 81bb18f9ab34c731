#pragma once
// Record files byte for byte, as the tests of the segmented download write
// and expect them: int32 count, then 32 bytes per segment (idx, reserved,
// start, stop, writed), little-endian.
#include <cstdint>
#include <string>
#include <vector>

struct Rec {
  int32_t idx;
  int64_t start;
  int64_t stop;
  int64_t writed;
};

inline std::string le(uint64_t value, int bytes) {
  std::string out;
  for (int i = 0; i < bytes; ++i) out += static_cast<char>((value >> (8 * i)) & 0xff);
  return out;
}

inline std::string recordFileBytes(int32_t count, const std::vector<Rec>& recs) {
  std::string out = le(static_cast<uint32_t>(count), 4);
  for (const auto& r : recs) {
    out += le(static_cast<uint32_t>(r.idx), 4) + le(0, 4) + le(static_cast<uint64_t>(r.start), 8) +
           le(static_cast<uint64_t>(r.stop), 8) + le(static_cast<uint64_t>(r.writed), 8);
  }
  return out;
}

// The plan a size gets, as the records say it: every segment's start and
// stop, neighbours sharing one byte, the last one ending at size - 1.
inline std::vector<Rec> planFor(int64_t size, int n) {
  std::vector<Rec> out;
  const int64_t chunk = size / n;
  int64_t pos = 0;
  for (int i = 0; i < n; ++i) {
    const int64_t stop = i == n - 1 ? size - 1 : pos + chunk;
    out.push_back({i, pos, stop, 0});
    pos = stop;
  }
  return out;
}

// Piece records after the segments of a record file: each at its slot's
// place, 4 + 32 * slot, whatever its idx says; the gap reads zeros.
struct PieceSlot {
  int32_t slot;
  Rec rec;
};

inline std::string withPieces(std::string file, const std::vector<PieceSlot>& slots) {
  for (const auto& s : slots) {
    const size_t at = 4 + 32 * static_cast<size_t>(s.slot);
    if (file.size() < at + 32) file.resize(at + 32, '\0');
    file.replace(at, 32, recordFileBytes(0, {s.rec}).substr(4));
  }
  return file;
}

// The little-endian number of `bytes` bytes at `at` of a record file's text.
inline uint64_t leAt(const std::string& file, size_t at, int bytes) {
  uint64_t value = 0;
  for (int i = 0; i < bytes; ++i) {
    value |= static_cast<uint64_t>(static_cast<unsigned char>(file[at + i])) << (8 * i);
  }
  return value;
}
