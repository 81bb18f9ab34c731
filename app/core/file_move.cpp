#include "core/file_move.h"

#include <QDebug>
#include <QFile>
#include <QFileInfo>
#include <QThread>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "core/file_descriptor.h"
#include "core/storage_path.h"

namespace {

// Names taken by someone else between our look and our rename.
constexpr int kNameAttempts = 100;
// Small enough that a stop is seen within a moment on a slow disk.
constexpr size_t kCopyBlock = 256 * 1024;

std::atomic<qint64> copyRateLimit{0};

QByteArray native(const QString& path) { return QFile::encodeName(path); }

// rename(2) that fails with EEXIST instead of replacing what is there.
int renameNoReplace(int fromDir, const char* from, int toDir, const char* to) {
  if (::renameat2(fromDir, from, toDir, to, RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return errno;
  // A file system without the flag: hold the name with an empty file of our
  // own (never through a link), then replace only that.
  const int held = ::openat(toDir, to, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (held < 0) return errno;
  ::close(held);
  if (::renameat(fromDir, from, toDir, to) == 0) return 0;
  const int error = errno;
  ::unlinkat(toDir, to, 0);
  return error;
}

bool stopped(const std::atomic<bool>* stop) { return stop && stop->load(); }

// Holds the copy back to the rate limit; false once a stop is asked for.
bool keepPace(qint64 copied, std::chrono::steady_clock::time_point started, const std::atomic<bool>* stop) {
  const qint64 limit = copyRateLimit.load();
  if (limit > 0) {
    const auto due = started + std::chrono::milliseconds(copied * 1000 / limit);
    while (!stopped(stop) && std::chrono::steady_clock::now() < due) QThread::msleep(10);
  }
  return !stopped(stop);
}

int copyAll(int in, const FileDescriptor& out, const std::atomic<bool>* stop) {
  std::vector<char> block(kCopyBlock);
  const auto started = std::chrono::steady_clock::now();
  qint64 copied = 0;
  for (;;) {
    if (!keepPace(copied, started, stop)) return ECANCELED;
    const ssize_t n = ::read(in, block.data(), block.size());
    if (n == 0) return 0;
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (const int error = out.writeAll(block.data(), static_cast<size_t>(n))) return error;
    copied += n;
  }
}

// Renames `from` (in fromDir) to the first free name for `target`, which
// lies in toDir. 0 and the name's path in *placed, or errno.
int renameToFreeName(int fromDir, const QByteArray& from, int toDir, const QString& target, const QString& numberFrom,
                     const FileMove::Steps& steps, QString* placed) {
  int error = EEXIST;
  for (int attempt = 0; attempt < kNameAttempts && error == EEXIST; ++attempt) {
    const QString candidate = StoragePath::instance()->uniqueFileName(target, numberFrom);
    if (steps.beforeName) steps.beforeName(candidate);
    error = renameNoReplace(fromDir, from.constData(), toDir, native(QFileInfo(candidate).fileName()).constData());
    if (error == 0) *placed = candidate;
  }
  return error;
}

// The copy to another file system, complete and on disk under the hidden
// name; 0 or errno, with nothing left behind on failure.
int copyToPartial(const QString& source, int dir, const QByteArray& partial, const std::atomic<bool>* stop) {
  FileDescriptor in(::open(native(source).constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  struct stat sourceStat {};
  if (in.get() < 0 || ::fstat(in.get(), &sourceStat) != 0) return errno;
  // A copy that a killed run left is ours (named after our source); a
  // directory of that name is not, and makes the open below fail.
  ::unlinkat(dir, partial.constData(), 0);
  FileDescriptor out(::openat(dir, partial.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (out.get() < 0) return errno;
  int error = copyAll(in.get(), out, stop);
  if (error == 0 && ::fsync(out.get()) != 0) error = errno;
  struct stat copied {};
  if (error == 0 && ::fstat(out.get(), &copied) != 0) error = errno;
  if (error == 0 && copied.st_size != sourceStat.st_size) error = EIO;
  const int closed = out.close();
  if (error == 0) error = closed;
  if (error != 0) ::unlinkat(dir, partial.constData(), 0);
  return error;
}

}  // namespace

QString FileMove::Result::errorText() const {
  return error == 0 ? QString() : QString::fromLocal8Bit(std::strerror(error));
}

QString FileMove::partialName(const QString& source) {
  return QLatin1Char('.') + QFileInfo(source).fileName() + QStringLiteral(".part");
}

void FileMove::setCopyRateLimit(qint64 bytesPerSecond) { copyRateLimit.store(qMax<qint64>(0, bytesPerSecond)); }

FileMove::Result FileMove::toFreeName(const QString& source, const QString& target, const Steps& steps,
                                      const QString& numberFrom) {
  Result result;
  const QFileInfo targetInfo(target);
  const QString absoluteTarget = targetInfo.absoluteFilePath();
  FileDescriptor dir(::open(native(targetInfo.absolutePath()).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) {
    result.error = errno;
    return result;
  }

  result.error =
      renameToFreeName(AT_FDCWD, native(source), dir.get(), absoluteTarget, numberFrom, steps, &result.path);
  if (result.error == 0) {
    ::fsync(dir.get());
    return result;
  }
  if (result.error != EXDEV) return result;

  if (steps.beforeCopy) steps.beforeCopy();
  const QByteArray partial = native(partialName(source));
  result.error = copyToPartial(source, dir.get(), partial, steps.stop);
  if (result.error != 0) return result;
  result.error = renameToFreeName(dir.get(), partial, dir.get(), absoluteTarget, numberFrom, steps, &result.path);
  if (result.error != 0) {
    ::unlinkat(dir.get(), partial.constData(), 0);
    result.path.clear();
    return result;
  }
  // The copy's name must be on disk before the only other copy goes.
  ::fsync(dir.get());
  if (!QFile::remove(source)) qWarning() << "moved download could not be removed from the downloading folder";
  return result;
}
