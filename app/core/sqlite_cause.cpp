/*
 * Narrows an SQLite failure to its cause. A code that already names one passes through; for the
 * others the folder, the file and the free room are asked, and isPassingAt judges the answer
 * instead of the raw code.
 */
#include "core/sqlite_cause.h"

#include <fcntl.h>
#include <unistd.h>

#include <QFile>
#include <QFileInfo>
#include <QStorageInfo>
#include <cerrno>

bool SqliteCause::refusesWrites(const QString& path) {
  if (::faccessat(AT_FDCWD, QFile::encodeName(path).constData(), W_OK, AT_EACCESS) == 0) return false;
  return errno == EACCES || errno == EROFS || errno == EPERM;
}

int SqliteCause::at(const QString& path, int sqliteCode) {
  // The low byte is the primary code: 266, a failed read, gives 266 & 0xff = 10, kIoErr.
  const int code = sqliteCode & 0xff;
  if (code == kBusy || code == kLocked || code == kFull || code == kReadOnly || code == kCorrupt ||
      code == kNotADatabase)
    return code;
  const QString folder = QFileInfo(path).absolutePath();
  const QStorageInfo disk(folder);
  if (refusesWrites(folder) || (QFileInfo::exists(path) && refusesWrites(path)) || disk.isReadOnly()) return kReadOnly;
  if (disk.isValid() && disk.bytesAvailable() < kLeastRoom) return kFull;
  return code;
}

bool SqliteCause::isPassingAt(const QString& path, int sqliteCode) {
  const int code = at(path, sqliteCode);
  return code == kBusy || code == kLocked || code == kFull || code == kReadOnly || code == kIoErr;
}
