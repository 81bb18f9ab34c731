#pragma once
// The record file of a segmented download, "<target>.new1", and the
// validator kept beside it. The record file tells a later download of the
// same target how far each segment got, so that it resumes instead of
// starting over; the validator (the ETag or Last-Modified of the file the
// records describe) tells whether the server still has that version.
//
// Record file, little-endian: int32 count, then per segment 32 bytes at
// 4 + 32 * idx: int32 idx, int32 reserved (0), int64 start, int64 stop
// (inclusive), int64 writed. The pieces of shared segments follow in the
// same layout at the same rule, their keys above every segment index: a
// reader that takes `count` records never sees them, and a kill while
// pieces run keeps what they wrote. A slot whose idx is not its own number
// (a cleared one reads zeros) holds no piece.
//
// These records are written as blocks land in the page cache, ahead of the
// disk: they serve a restart of the process, whose page cache survives.
// After the piece slots come what a crash of the machine may trust: the
// boot the records were written in (48 bytes at kBootAt: "FCHSYNC1" and the
// boot id text), then a second table in the same layout (a count, then the
// same slots) at kSyncedAt, written only after a sync of the data file
// succeeded and claiming only what that sync covered. A start in another
// boot, or after a sync failed, trusts that table; a file without the boot
// mark (an older one) is read as it always was.
//
// Not locked: the download that owns it writes it under its file lock.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "download/file_handle.h"
#include "download/thread_download_record.h"

class ThreadRecordFile {
 public:
  static constexpr int kRecordSize = 32;
  // Past the last piece slot, at a page of its own.
  static constexpr int64_t kBootAt = 143360;
  // The synced table's slots start on a sector boundary, so that no slot
  // is torn across two sectors.
  static constexpr int64_t kSyncedAt = kBootAt + 512 - 4;

  // One record as a table holds it: the claim is what the record file says
  // was written (a finished segment claims its stop byte too).
  struct Slot {
    int32_t key;
    int64_t start;
    int64_t stop;
    int64_t claimed;
  };
  static Slot slotOf(const ThreadDownloadRecord& rec);

  // Which table a start may trust.
  enum class Claims { Written, Synced };

  explicit ThreadRecordFile(std::string savePath);

  // "<target>.new1", or a hashed name beside the target when that would be
  // too long a name.
  std::string path() const;
  // Beside the record file. A resume trusts the records only when the probe
  // names the same version, and sends it as If-Range, so that no download
  // mixes two versions of the file.
  std::string validatorPath() const;

  // Opens (creates) the file without following a link at its name; false
  // when it cannot be had.
  bool open();
  bool isOpen() const { return static_cast<bool>(file); }
  // Flushes and closes it; false when either failed.
  bool close();
  // Closes it and deletes it when this object created it: an earlier
  // download's records stay for a later try.
  void dropIfCreated();
  // Closes it and deletes both the records and the validator.
  void remove();
  // Empties it (a new plan).
  void empty();

  void writeCount(int32_t count);
  // A segment or a piece, at its own slot. A piece whose key lies past the
  // slots a reader looks at is not written: it is fetched again on resume.
  void write(const ThreadDownloadRecord& rec);
  // Once a segment's record claims its pieces' bytes: their slots go.
  void clearPiece(int32_t key);
  // Drops every piece slot, leaving the records of count segments.
  void dropPieces(int32_t count);

  // Marks the records as written in this boot: from now on a restart of the
  // process alone trusts them. Only once they describe what this run keeps.
  void stampBoot();
  // A sync of the data failed: whatever the records claim past the synced
  // table may be lost, so no start trusts more than that table.
  void distrustWritten();
  // The synced table: the claims that a sync of the data, which succeeded
  // just before, covered; count segments and the pieces among slots.
  void writeSynced(int32_t count, const std::vector<Slot>& slots);
  // The records written in this boot, or the synced table (a file of
  // another boot, or one whose data failed to sync).
  Claims trusted() const;

  // Reads the records of count segments of a file of size when every check
  // holds: the count, each record's bounds as the plan makes them, no more
  // written than the segment holds, and a data file of dataSize holding
  // what they claim. Only idx and writed are filled in. False, and nothing
  // read, otherwise.
  bool loadTrusted(int64_t size, int count, int64_t dataSize,
                   std::vector<std::shared_ptr<ThreadDownloadRecord>>& out,
                   Claims from = Claims::Written) const;
  // The pieces recorded beside the segments that loadTrusted returned, in
  // the order of their starts. A piece is kept only when it starts past
  // what its unfinished segment's own record claims, inside that segment's
  // own range, claims no byte past dataSize and none of a piece kept before
  // it; a doubtful one is left out (its bytes are fetched again). Each kept
  // piece runs to the next one's start, the last to its segment's own end,
  // and a segment with pieces is cut before the first of them.
  std::vector<std::shared_ptr<ThreadDownloadRecord>> loadPieces(
      int64_t size, int64_t dataSize,
      const std::vector<std::shared_ptr<ThreadDownloadRecord>>& segments,
      Claims from = Claims::Written) const;

  // The stored validator; empty when there is none or it cannot be sent
  // back as one header line.
  std::string readValidator() const;
  // Stores the validator; an empty one removes the file.
  void writeValidator(const std::string& value) const;

 private:
  void writeSlotAt(int64_t at, const Slot& slot);
  void writeMark(const std::string& bootId);

  const std::string savePath;
  download::FileHandle file;
  bool created = false;
};
