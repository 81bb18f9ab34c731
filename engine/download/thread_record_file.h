#pragma once
// The record file of a segmented download, "<target>.new1", and the
// validator kept beside it. The record file tells a later download of the
// same target how far each segment got, so that it resumes instead of
// starting over; the validator (the ETag or Last-Modified of the file the
// records describe) tells whether the server still has that version.
//
// Record file, little-endian: int32 count, then per segment 32 bytes at
// 4 + 32 * idx: int32 idx, int32 reserved (0), int64 start, int64 stop
// (inclusive), int64 writed.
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
  // A piece (a record with partOf set) has no place in the file: its
  // segment's record speaks for it once the whole segment is in.
  void write(const ThreadDownloadRecord& rec);

  // Reads the records of count segments of a file of size when every check
  // holds: the count, each record's bounds as the plan makes them, no more
  // written than the segment holds, and a data file of dataSize holding
  // what they claim. Only idx and writed are filled in. False, and nothing
  // read, otherwise.
  bool loadTrusted(int64_t size, int count, int64_t dataSize,
                   std::vector<std::shared_ptr<ThreadDownloadRecord>>& out) const;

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
