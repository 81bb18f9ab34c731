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
  // Flushes and closes it.
  void close();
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

  // Reads the records of count segments of a file of size when every check
  // holds: the count, each record's bounds as the plan makes them, no more
  // written than the segment holds, and a data file of dataSize holding
  // what they claim. Only idx and writed are filled in. False, and nothing
  // read, otherwise.
  bool loadTrusted(int64_t size, int count, int64_t dataSize,
                   std::vector<std::shared_ptr<ThreadDownloadRecord>>& out) const;
  // The pieces recorded beside the segments that loadTrusted returned, in
  // the order of their starts. A piece is kept only when it starts past
  // what its unfinished segment's own record claims, inside that segment's
  // own range, claims no byte past dataSize and none of a piece kept before
  // it; a doubtful one is left out (its bytes are fetched again). Each kept
  // piece runs to the next one's start, the last to its segment's own end,
  // and a segment with pieces is cut before the first of them.
  std::vector<std::shared_ptr<ThreadDownloadRecord>> loadPieces(
      int64_t size, int64_t dataSize,
      const std::vector<std::shared_ptr<ThreadDownloadRecord>>& segments) const;

  // The stored validator; empty when there is none or it cannot be sent
  // back as one header line.
  std::string readValidator() const;
  // Stores the validator; an empty one removes the file.
  void writeValidator(const std::string& value) const;

 private:
  const std::string savePath;
  download::FileHandle file;
  bool created = false;
};
