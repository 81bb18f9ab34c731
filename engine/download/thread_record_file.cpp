#include "download/thread_record_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "download/segment_plan.h"
#include "download/target_file.h"
#include "helper/engine_log.h"
#include "media/file_ops.h"

namespace {

void putLe(uint8_t* out, uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out[i] = static_cast<uint8_t>(value >> (8 * i));
}

// One slot as both tables hold it: key, four zero bytes, start, stop, claim.
void packSlot(uint8_t* out, const ThreadRecordFile::Slot& slot) {
  putLe(out, static_cast<uint32_t>(slot.key), 4);
  putLe(out + 4, 0, 4);
  putLe(out + 8, static_cast<uint64_t>(slot.start), 8);
  putLe(out + 16, static_cast<uint64_t>(slot.stop), 8);
  putLe(out + 24, static_cast<uint64_t>(slot.claimed), 8);
}

uint64_t getLe(const uint8_t* in, int bytes) {
  uint64_t value = 0;
  for (int i = 0; i < bytes; ++i) value |= static_cast<uint64_t>(in[i]) << (8 * i);
  return value;
}

// Piece keys start above every segment index, so that pieces and segments
// never share a slot; a reader looks at this many piece slots, no more, so
// that a damaged count of them costs no large read.
constexpr int32_t kFirstPieceKey = SegmentPlan::kMaxSegments;
constexpr int32_t kPieceSlots = 4096;

int64_t slotAt(int32_t key) {
  return 4 + static_cast<int64_t>(ThreadRecordFile::kRecordSize) * key;
}

bool isPieceKey(int32_t key) { return key >= kFirstPieceKey && key < kFirstPieceKey + kPieceSlots; }

// Where a table begins: the records written as blocks land, or the synced one.
int64_t tableAt(ThreadRecordFile::Claims from) {
  return from == ThreadRecordFile::Claims::Synced ? ThreadRecordFile::kSyncedAt : 0;
}

static_assert(4 + ThreadRecordFile::kRecordSize * static_cast<int64_t>(kFirstPieceKey + kPieceSlots) <=
                  ThreadRecordFile::kBootAt,
              "the boot mark lies past the last piece slot");

constexpr char kMark[8] = {'F', 'C', 'H', 'S', 'Y', 'N', 'C', '1'};
constexpr size_t kBootIdBytes = 40;
constexpr size_t kMarkBytes = sizeof kMark + kBootIdBytes;

// The id of the running boot: it changes when the machine restarts, so a
// record written under another one may claim bytes that never reached the
// disk. Empty when it cannot be read (then no boot matches).
const std::string& currentBootId() {
  static const std::string id = [] {
    download::FileHandle f(::open("/proc/sys/kernel/random/boot_id", O_RDONLY | O_CLOEXEC));
    char text[kBootIdBytes] = {};
    ssize_t n = -1;
    do n = f ? ::read(f.get(), text, sizeof text) : -1;
    while (n < 0 && errno == EINTR);
    std::string value(text, n > 0 ? static_cast<size_t>(n) : 0);
    while (!value.empty() && (value.back() == '\n' || value.back() == '\0')) value.pop_back();
    return value;
  }();
  return id;
}

// The last byte of segment i's own range: every segment but the last ends
// before the next one's start, which is that one's.
int64_t ownStopOf(int i, int n, int64_t size) {
  return SegmentPlan::stopOf(i, n, size) - (i < n - 1 ? 1 : 0);
}

}  // namespace

ThreadRecordFile::ThreadRecordFile(std::string target) : savePath(std::move(target)) {}

std::string ThreadRecordFile::path() const { return download::besideTarget(savePath, ".new1"); }

std::string ThreadRecordFile::validatorPath() const {
  return download::besideTarget(savePath, ".new1.validator");
}

bool ThreadRecordFile::open() {
  if (file) return true;
  bool made = false;
  file.reset(download::openTargetFile(path(), made));
  // A reopening after a pause finds the file this object made.
  created = created || made;
  return static_cast<bool>(file);
}

bool ThreadRecordFile::close() {
  if (!file) return true;
  const bool synced = file.sync();
  const bool closed = file.close();
  if (!synced || !closed) {
    common::helper::engineLog("ThreadsDownload: the record file did not reach the disk: ", path());
  }
  return synced && closed;
}

void ThreadRecordFile::dropIfCreated() {
  file.reset();
  if (created) media::removeFile(path());
  created = false;
}

void ThreadRecordFile::remove() {
  close();
  media::removeFile(path());
  media::removeFile(validatorPath());
}

void ThreadRecordFile::empty() {
  if (file && !file.truncate(0)) {
    common::helper::engineLog("ThreadsDownload: cannot empty the record file ", path());
  }
}

void ThreadRecordFile::writeCount(int32_t count) {
  if (!file) return;
  uint8_t bytes[4];
  putLe(bytes, static_cast<uint32_t>(count), 4);
  if (!file.writeAt(bytes, sizeof bytes, 0)) {
    common::helper::engineLog("ThreadsDownload: record file write failed");
  }
}

ThreadRecordFile::Slot ThreadRecordFile::slotOf(const ThreadDownloadRecord& rec) {
  const bool piece = rec.partOf.load() >= 0;
  // Read once: a block may land while the claim is made.
  const int64_t writed = rec.writed.load();
  Slot slot{rec.idx.load(), rec.start.load(), rec.stop.load(), writed};
  // A finished segment claims its whole inclusive range, as the layout
  // always has: its stop byte is the next segment's start. A piece claims
  // what it wrote, never more.
  const int64_t ownStop = slot.stop - (rec.sharesStop.load() ? 1 : 0);
  if (!piece && slot.stop > slot.start && slot.start + writed > ownStop) {
    slot.claimed = slot.stop - slot.start + 1;
  }
  return slot;
}

void ThreadRecordFile::write(const ThreadDownloadRecord& rec) {
  const int32_t key = rec.idx.load();
  if (!file || (rec.partOf.load() >= 0 && !isPieceKey(key))) return;
  writeSlotAt(slotAt(key), slotOf(rec));
}

void ThreadRecordFile::writeSlotAt(int64_t at, const Slot& slot) {
  uint8_t bytes[kRecordSize];
  packSlot(bytes, slot);
  if (!file.writeAt(bytes, sizeof bytes, at)) {
    common::helper::engineLog("ThreadsDownload: record file write failed");
  }
}

void ThreadRecordFile::clearPiece(int32_t key) {
  if (!file || !isPieceKey(key)) return;
  const uint8_t zeros[kRecordSize] = {};
  if (!file.writeAt(zeros, sizeof zeros, slotAt(key))) {
    common::helper::engineLog("ThreadsDownload: record file write failed");
  }
}

void ThreadRecordFile::dropPieces(int32_t count) {
  if (!file) return;
  const int64_t from = slotAt(count);
  const int64_t end = std::min(file.size(), slotAt(kFirstPieceKey + kPieceSlots));
  if (end <= from) return;
  if (file.size() <= kBootAt) {
    if (!file.truncate(from)) {
      common::helper::engineLog("ThreadsDownload: cannot drop the pieces of ", path());
    }
    return;
  }
  // The boot mark and the synced table follow: the slots are zeroed, not cut.
  const std::vector<uint8_t> zeros(static_cast<size_t>(end - from), 0);
  if (!file.writeAt(zeros.data(), zeros.size(), from)) {
    common::helper::engineLog("ThreadsDownload: cannot drop the pieces of ", path());
  }
}

void ThreadRecordFile::writeMark(const std::string& bootId) {
  if (!file) return;
  uint8_t bytes[kMarkBytes] = {};
  std::memcpy(bytes, kMark, sizeof kMark);
  std::memcpy(bytes + sizeof kMark, bootId.data(), std::min(bootId.size(), kBootIdBytes));
  if (!file.writeAt(bytes, sizeof bytes, kBootAt)) {
    common::helper::engineLog("ThreadsDownload: record file write failed");
  }
}

void ThreadRecordFile::stampBoot() { writeMark(currentBootId()); }

void ThreadRecordFile::distrustWritten() { writeMark(std::string()); }

void ThreadRecordFile::writeSynced(int32_t count, const std::vector<Slot>& slots) {
  if (!file || count < 1) return;
  int32_t last = count - 1;
  for (const auto& slot : slots) {
    if (slot.key < count || isPieceKey(slot.key)) last = std::max(last, slot.key);
  }
  // The whole table in one write: a slot left over from an earlier table
  // (a piece taken in since) reads zeros.
  std::vector<uint8_t> table(static_cast<size_t>(slotAt(last + 1)), 0);
  putLe(table.data(), static_cast<uint32_t>(count), 4);
  for (const auto& slot : slots) {
    if (slot.key < 0 || (slot.key >= count && !isPieceKey(slot.key))) continue;
    packSlot(table.data() + slotAt(slot.key), slot);
  }
  const int64_t end = kSyncedAt + static_cast<int64_t>(table.size());
  if (!file.writeAt(table.data(), table.size(), kSyncedAt) ||
      (file.size() > end && !file.truncate(end))) {
    common::helper::engineLog("ThreadsDownload: record file write failed");
  }
}

ThreadRecordFile::Claims ThreadRecordFile::trusted() const {
  uint8_t bytes[kMarkBytes] = {};
  if (!file || !file.readAt(bytes, sizeof bytes, kBootAt) ||
      std::memcmp(bytes, kMark, sizeof kMark) != 0) {
    // Written before records knew of syncs: read as they always were.
    return Claims::Written;
  }
  const char* id = reinterpret_cast<const char*>(bytes + sizeof kMark);
  const std::string stored(id, strnlen(id, kBootIdBytes));
  const std::string& now = currentBootId();
  return !stored.empty() && stored == now.substr(0, kBootIdBytes) ? Claims::Written
                                                                  : Claims::Synced;
}

bool ThreadRecordFile::loadTrusted(int64_t size, int n, int64_t dataSize,
                                   std::vector<std::shared_ptr<ThreadDownloadRecord>>& out,
                                   Claims from) const {
  if (!file || n < 1) return false;
  const int64_t table = tableAt(from);
  const int64_t needed = 4 + static_cast<int64_t>(kRecordSize) * n;
  if (file.size() < table + needed) return false;
  std::vector<uint8_t> bytes(static_cast<size_t>(needed));
  if (!file.readAt(bytes.data(), bytes.size(), table)) return false;
  if (static_cast<int32_t>(getLe(bytes.data(), 4)) != n) return false;

  int64_t claimed = 0;
  std::vector<std::shared_ptr<ThreadDownloadRecord>> loaded;
  for (int i = 0; i < n; ++i) {
    const uint8_t* r = bytes.data() + 4 + static_cast<size_t>(kRecordSize) * i;
    const auto idx = static_cast<int32_t>(getLe(r, 4));
    const auto start = static_cast<int64_t>(getLe(r + 8, 8));
    const auto stop = static_cast<int64_t>(getLe(r + 16, 8));
    const auto writed = static_cast<int64_t>(getLe(r + 24, 8));
    if (idx != i || start != SegmentPlan::startOf(i, n, size) ||
        stop != SegmentPlan::stopOf(i, n, size) || writed < 0 || writed > stop - start + 1) {
      return false;
    }
    // A finished segment claims its stop byte too, and earlier versions
    // fetched it; it is the next segment's first byte, which that segment
    // brings (or has brought).
    const int64_t own = ownStopOf(i, n, size) - start + 1;
    const int64_t mine = std::min(writed, own);
    if (mine > 0) claimed = std::max(claimed, start + mine);
    auto rec = std::make_shared<ThreadDownloadRecord>();
    rec->idx.store(idx);
    rec->writed.store(mine);
    loaded.push_back(rec);
  }
  if (dataSize < claimed) return false;
  out = std::move(loaded);
  return true;
}

std::vector<std::shared_ptr<ThreadDownloadRecord>> ThreadRecordFile::loadPieces(
    int64_t size, int64_t dataSize,
    const std::vector<std::shared_ptr<ThreadDownloadRecord>>& segments, Claims claims) const {
  std::vector<std::shared_ptr<ThreadDownloadRecord>> found;
  const int n = static_cast<int>(segments.size());
  if (!file || n < 1) return found;
  const int64_t table = tableAt(claims);
  const int64_t from = table + slotAt(kFirstPieceKey);
  const int64_t end = std::min(file.size(), table + slotAt(kFirstPieceKey + kPieceSlots));
  if (end - from < kRecordSize) return found;
  std::vector<uint8_t> bytes(static_cast<size_t>(end - from));
  if (!file.readAt(bytes.data(), bytes.size(), from)) return found;

  for (size_t at = 0; at + kRecordSize <= bytes.size(); at += kRecordSize) {
    const uint8_t* r = bytes.data() + at;
    const auto key = static_cast<int32_t>(kFirstPieceKey + at / kRecordSize);
    if (static_cast<int32_t>(getLe(r, 4)) != key) continue;
    const auto start = static_cast<int64_t>(getLe(r + 8, 8));
    const auto stop = static_cast<int64_t>(getLe(r + 16, 8));
    const auto writed = static_cast<int64_t>(getLe(r + 24, 8));
    int seg = -1;
    for (int i = 0; i < n && seg < 0; ++i) {
      if (start > SegmentPlan::startOf(i, n, size) && start <= ownStopOf(i, n, size)) seg = i;
    }
    if (seg < 0) continue;
    // Only bytes past what the segment's own connection brought, in a
    // segment that is not complete.
    const int64_t segStop = ownStopOf(seg, n, size);
    const int64_t claimed =
        SegmentPlan::startOf(seg, n, size) + segments[static_cast<size_t>(seg)]->writed.load();
    if (claimed > segStop || start < claimed) continue;
    if (stop < start || stop > segStop || writed < 0 || writed > stop - start + 1 ||
        start + writed > dataSize) {
      continue;
    }
    auto piece = std::make_shared<ThreadDownloadRecord>();
    piece->idx.store(key);
    piece->partOf.store(seg);
    piece->start.store(start);
    piece->stop.store(stop);
    piece->writed.store(writed);
    found.push_back(piece);
  }
  // Segments lie in the order of their starts, so one order serves all.
  std::stable_sort(found.begin(), found.end(), [](const auto& a, const auto& b) {
    return a->start.load() < b->start.load();
  });
  std::vector<std::shared_ptr<ThreadDownloadRecord>> kept;
  for (const auto& piece : found) {
    if (!kept.empty()) {
      const auto& before = *kept.back();
      // A piece that begins inside what the one before claims (or where
      // it begins) overlaps it.
      const int64_t claimEnd = before.start.load() + std::max<int64_t>(before.writed.load(), 1);
      if (before.partOf.load() == piece->partOf.load() && piece->start.load() < claimEnd) continue;
    }
    kept.push_back(piece);
  }
  for (size_t i = 0; i < kept.size(); ++i) {
    const int seg = kept[i]->partOf.load();
    const bool firstOfSegment = i == 0 || kept[i - 1]->partOf.load() != seg;
    const bool lastOfSegment = i + 1 == kept.size() || kept[i + 1]->partOf.load() != seg;
    if (firstOfSegment) segments[static_cast<size_t>(seg)]->cut.store(kept[i]->start.load() - 1);
    kept[i]->stop.store(lastOfSegment ? ownStopOf(seg, n, size) : kept[i + 1]->start.load() - 1);
  }
  return kept;
}

std::string ThreadRecordFile::readValidator() const {
  download::FileHandle stored(download::openTargetFileForReading(validatorPath()));
  if (!stored) return std::string();
  char buffer[1024];
  ssize_t n = -1;
  do {
    n = ::pread(stored.get(), buffer, sizeof buffer, 0);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) return std::string();
  std::string value(buffer, static_cast<size_t>(n));
  // Only a value that can be sent back as one header line.
  if (value.find_first_of("\r\n") != std::string::npos) return std::string();
  return value;
}

void ThreadRecordFile::writeValidator(const std::string& value) const {
  const std::string at = validatorPath();
  if (value.empty()) {
    media::removeFile(at);
    return;
  }
  bool made = false;
  download::FileHandle stored(download::openTargetFile(at, made));
  if (!stored || !stored.truncate(0) || !stored.writeAt(value.data(), value.size(), 0)) {
    common::helper::engineLog("ThreadsDownload: cannot store the validator in ", at);
  }
}
