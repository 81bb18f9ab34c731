#include "core/file_replace.h"

#include <QFile>
#include <QFileInfo>
#include <QDir>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/file_descriptor.h"

namespace {

// Names taken between our look and our create (another of our writes).
constexpr int kNameAttempts = 100;
constexpr char kWorkingEnding[] = ".write-";

QByteArray randomSuffix() {
  static const char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  QByteArray suffix(6, '0');
  for (char& c : suffix) c = kChars[QRandomGenerator::global()->bounded(int(sizeof kChars) - 1)];
  return suffix;
}

// The permissions of the file now at `name`, which the new one keeps (a
// user's chmod 600 stays private); -1 when no plain file is there.
int modeToKeep(int dir, const QByteArray& name) {
  struct stat st {};
  if (::fstatat(dir, name.constData(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) return -1;
  return int(st.st_mode & 0777);
}

int writeBeside(int dir, const QByteArray& name, const QByteArray& content, bool sync) {
  const int kept = modeToKeep(dir, name);
  QByteArray working;
  int fd = -1;
  for (int attempt = 0; attempt < kNameAttempts && fd < 0; ++attempt) {
    working = name + kWorkingEnding + randomSuffix();
    // Never more open than the file it replaces, even before the content.
    fd = ::openat(dir, working.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                  kept >= 0 ? mode_t(kept) : mode_t(0666));
    if (fd < 0 && errno != EEXIST) return errno;
  }
  if (fd < 0) return EEXIST;
  FileDescriptor out(fd);
  // The umask narrowed the mode given at creation; the kept one is whole.
  int error = kept >= 0 && ::fchmod(out.get(), mode_t(kept)) != 0 ? errno : 0;
  if (error == 0) error = out.writeAll(content.constData(), size_t(content.size()));
  if (error == 0 && sync && ::fsync(out.get()) != 0) error = errno;
  const int closed = out.close();
  if (error == 0) error = closed;
  // rename(2) replaces the directory entry itself: a link there goes, what
  // it led to stays as it was.
  if (error == 0 && ::renameat(dir, working.constData(), dir, name.constData()) != 0) error = errno;
  if (error != 0) {
    ::unlinkat(dir, working.constData(), 0);
    return error;
  }
  if (sync) ::fsync(dir);
  return 0;
}

}  // namespace

bool FileReplace::write(const QString& path, const QByteArray& content, Durability durability, int* error) {
  const QFileInfo info(path);
  const QByteArray name = QFile::encodeName(info.fileName());
  int result = EINVAL;
  if (!name.isEmpty()) {
    const FileDescriptor dir(
        ::open(QFile::encodeName(info.absolutePath()).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    result = dir.isOpen() ? writeBeside(dir.get(), name, content, durability == Durability::Synced) : errno;
  }
  if (error) *error = result;
  return result == 0;
}

QString FileReplace::workingEndingPattern() {
  return QRegularExpression::escape(QLatin1String(kWorkingEnding)) + QStringLiteral("[A-Za-z0-9]{6}");
}

void FileReplace::removeWorkingFiles(const QString& path) {
  const QFileInfo info(path);
  const QRegularExpression working(QRegularExpression::anchoredPattern(QRegularExpression::escape(info.fileName()) +
                                                                        workingEndingPattern()));
  const FileDescriptor dir(
      ::open(QFile::encodeName(info.absolutePath()).constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir.isOpen()) return;
  const QStringList names =
      QDir(info.absolutePath()).entryList(QDir::AllEntries | QDir::System | QDir::Hidden | QDir::NoDotAndDotDot);
  for (const QString& name : names) {
    if (!working.match(name).hasMatch()) continue;
    const QByteArray encoded = QFile::encodeName(name);
    struct stat st {};
    // Only a plain file of that name: lstat, never through a link.
    if (::fstatat(dir.get(), encoded.constData(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode))
      ::unlinkat(dir.get(), encoded.constData(), 0);
  }
}
