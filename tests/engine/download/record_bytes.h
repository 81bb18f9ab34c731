#pragma once
// Record files byte for byte, as the tests of the segmented download write
// and expect them: int32 count, then 32 bytes per segment (idx, reserved,
// start, stop, writed), little-endian.
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "download/thread_record_file.h"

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

// A table of count segments starting at `at` of a record file, as a reader
// sees it: the segments' slots and the pieces' after them; cleared slots at
// its end read as nothing. Empty when the file holds no table there.
inline std::string tableAt(const std::string& file, size_t at, size_t end, int32_t count) {
  if (file.size() <= at) return std::string();
  std::string table = file.substr(at, std::min(file.size(), end) - at);
  const size_t segments = 4 + 32 * static_cast<size_t>(count);
  while (table.size() > segments && table.back() == '\0') table.pop_back();
  return table;
}

// The records written as the blocks came, up to the boot mark.
inline std::string writtenTable(const std::string& file, int32_t count) {
  return tableAt(file, 0, ThreadRecordFile::kBootAt, count);
}

// The records that a sync of the data covered, after the boot mark.
inline std::string syncedTable(const std::string& file, int32_t count) {
  return tableAt(file, ThreadRecordFile::kSyncedAt, file.size(), count);
}
