#include "core/file_replace.h"

#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <cerrno>
#include <fcntl.h>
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

int writeBeside(int dir, const QByteArray& name, const QByteArray& content, bool sync) {
  QByteArray working;
  int fd = -1;
  for (int attempt = 0; attempt < kNameAttempts && fd < 0; ++attempt) {
    working = name + kWorkingEnding + randomSuffix();
    fd = ::openat(dir, working.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0 && errno != EEXIST) return errno;
  }
  if (fd < 0) return EEXIST;
  FileDescriptor out(fd);
  int error = out.writeAll(content.constData(), size_t(content.size()));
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
