#pragma once
// Why a statement on the library failed, from SQLite's code and what the
// file system says: SQLite names a full disk or a read-only file only on
// some paths. Used on the window's thread and on the library's worker.
#include <QString>

class SqliteCause {
 public:
  // SQLite's primary result codes, as the driver reports them.
  static constexpr int kBusy = 5;
  static constexpr int kLocked = 6;
  static constexpr int kReadOnly = 8;
  static constexpr int kIoErr = 10;
  static constexpr int kCorrupt = 11;
  static constexpr int kFull = 13;
  static constexpr int kCantOpen = 14;
  static constexpr int kNotADatabase = 26;
  // Below this much room on the library's disk a start warns: every write
  // needs a few pages of the file and of its write-ahead log.
  static constexpr qint64 kLeastRoom = 1024 * 1024;

  // The SQLite code that says why a statement on the library at `path`
  // failed: for an open or I/O failure, read-only or full when the file
  // system says so.
  static int at(const QString& path, int sqliteCode);
  // Failures that end on their own (another program's lock, a full disk).
  static bool isPassingAt(const QString& path, int sqliteCode);
  // An existing file or folder that this process may not write (its mode, a
  // read-only mount); the effective user counts, as for the writes themselves.
  static bool refusesWrites(const QString& path);
};
