#pragma once
// Small helpers shared by the application's tests.
#include <QFile>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QColor>
#include <QtGlobal>
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <mutex>
#include <ostream>
#include <sys/mount.h>

// Qt texts in GoogleTest messages read as text.
inline void PrintTo(const QString& text, std::ostream* os) { *os << '"' << text.toStdString() << '"'; }
inline void PrintTo(const QByteArray& bytes, std::ostream* os) { *os << '"' << bytes.toStdString() << '"'; }

namespace apptest {

// The contrast ratio of two colours (1 to 21), as the web's accessibility
// guidelines measure it.
inline double contrastRatio(QRgb a, QRgb b) {
  const auto luminance = [](QRgb c) {
    const auto channel = [](int v) {
      const double s = v / 255.0;
      return s <= 0.03928 ? s / 12.92 : std::pow((s + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * channel(qRed(c)) + 0.7152 * channel(qGreen(c)) + 0.0722 * channel(qBlue(c));
  };
  const double la = luminance(a), lb = luminance(b);
  return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// Collects Qt's debug output while it lives (one test at a time). Lines
// come from any thread; the lock is the C library's, which ThreadSanitizer
// sees, so reading them on the test's thread is never taken for a race
// (whose report, only to be suppressed inside Qt, stalls the thread that
// meets it for a second).
class MessageCapture {
 public:
  MessageCapture() : previous_(qInstallMessageHandler(&MessageCapture::handle)) { current() = this; }
  ~MessageCapture() {
    qInstallMessageHandler(previous_);
    current() = nullptr;
  }
  MessageCapture(const MessageCapture&) = delete;
  MessageCapture& operator=(const MessageCapture&) = delete;

  QStringList lines() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }
  QString joined() const { return lines().join('\n'); }

 private:
  static MessageCapture*& current() {
    static MessageCapture* capture = nullptr;
    return capture;
  }
  static void handle(QtMsgType, const QMessageLogContext&, const QString& message) {
    if (MessageCapture* capture = current()) {
      std::lock_guard<std::mutex> lock(capture->mutex_);
      capture->lines_.append(message);
    }
  }

  QtMessageHandler previous_;
  mutable std::mutex mutex_;
  QStringList lines_;
};

// Another program holding a library file the way an SQLite browser or a
// backup does: an exclusive lock that even readers wait for, until release.
// With `writesOnly`, a transaction begun with BEGIN EXCLUSIVE and left open
// beside a program that has the library open: its writes wait, its reads
// of a write-ahead-logged library go on.
class LibraryHolder {
 public:
  explicit LibraryHolder(const QString& path, bool writesOnly = false) {
    QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), kName);
    db.setDatabaseName(path);
    if (!db.open()) return;
    QSqlQuery query(db);
    if (writesOnly) {
      holds_ = query.exec(QStringLiteral("BEGIN EXCLUSIVE"));
      return;
    }
    holds_ = query.exec(QStringLiteral("PRAGMA locking_mode=EXCLUSIVE")) &&
             query.exec(QStringLiteral("BEGIN EXCLUSIVE")) &&
             query.exec(QStringLiteral("CREATE TABLE IF NOT EXISTS holder_mark (a)")) &&
             query.exec(QStringLiteral("COMMIT"));
  }
  ~LibraryHolder() { release(); }
  LibraryHolder(const LibraryHolder&) = delete;
  LibraryHolder& operator=(const LibraryHolder&) = delete;

  bool holds() const { return holds_; }
  void release() {
    if (!QSqlDatabase::contains(kName)) return;
    QSqlDatabase::database(kName, false).close();
    QSqlDatabase::removeDatabase(kName);
    holds_ = false;
  }

 private:
  static constexpr const char* kName = "library-holder";
  bool holds_ = false;
};

// A small tmpfs of its own, mounted over a fresh folder for as long as it
// lives: another file system than the downloading folder's, whose size the
// test chooses. Mounting needs root (CI runs the tests as root); elsewhere
// problem() says why it is missing and the test skips.
class SmallTmpfs {
 public:
  // At a temporary folder of its own, or over the existing folder `over`
  // (which shows its own files again once the tmpfs goes).
  explicit SmallTmpfs(qint64 bytes, const QString& over = QString()) : path_(over) {
    if (path_.isEmpty()) {
      if (!dir_.isValid()) {
        problem_ = QStringLiteral("no temporary folder");
        return;
      }
      path_ = dir_.path();
    }
    const QByteArray options = "size=" + QByteArray::number(bytes) + ",mode=0755";
    if (::mount("tmpfs", QFile::encodeName(path_).constData(), "tmpfs", 0, options.constData()) != 0)
      problem_ = QStringLiteral("cannot mount a tmpfs (%1); the test needs root").arg(QString::fromLocal8Bit(std::strerror(errno)));
    else
      mounted_ = true;
  }
  ~SmallTmpfs() {
    if (mounted_) ::umount2(QFile::encodeName(path_).constData(), MNT_DETACH);
  }
  SmallTmpfs(const SmallTmpfs&) = delete;
  SmallTmpfs& operator=(const SmallTmpfs&) = delete;

  // Mounted again read-only, as a disk the system found faulty; false when
  // that failed.
  bool makeReadOnly() {
    return mounted_ && ::mount("tmpfs", QFile::encodeName(path_).constData(), "tmpfs", MS_REMOUNT | MS_RDONLY,
                               nullptr) == 0;
  }
  // Mounted read-write again, as a disk the user mended.
  bool makeWritable() {
    return mounted_ && ::mount("tmpfs", QFile::encodeName(path_).constData(), "tmpfs", MS_REMOUNT, nullptr) == 0;
  }
  // Fills the file system up to its last byte with one file of that name.
  void fill(const QString& name) {
    QFile filler(filePath(name));
    if (!filler.open(QIODevice::WriteOnly | QIODevice::Unbuffered)) return;
    const QByteArray block(64 * 1024, 'f');
    while (filler.write(block) == block.size()) {
    }
    while (filler.write("f", 1) == 1) {
    }
  }

  QString problem() const { return problem_; }
  QString path() const { return path_; }
  QString filePath(const QString& name) const { return path_ + '/' + name; }

 private:
  QTemporaryDir dir_;
  QString path_;
  QString problem_;
  bool mounted_ = false;
};

// The folder seen through a read-only bind mount of itself while it lives
// (a read-only disk, or a folder the user may not write: root writes
// whatever a mode says, not to a read-only mount); writable again after
// release().
class ReadOnlyFolder {
 public:
  explicit ReadOnlyFolder(const QString& folder) : path_(QFile::encodeName(folder)) {
    if (::mount(path_.constData(), path_.constData(), nullptr, MS_BIND, nullptr) != 0) {
      problem_ = QStringLiteral("cannot bind-mount %1 (%2); the test needs root")
                     .arg(folder, QString::fromLocal8Bit(std::strerror(errno)));
      return;
    }
    mounted_ = true;
    if (::mount(nullptr, path_.constData(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0)
      problem_ = QStringLiteral("cannot make %1 read-only (%2)").arg(folder, QString::fromLocal8Bit(std::strerror(errno)));
  }
  ~ReadOnlyFolder() { release(); }
  ReadOnlyFolder(const ReadOnlyFolder&) = delete;
  ReadOnlyFolder& operator=(const ReadOnlyFolder&) = delete;

  QString problem() const { return problem_; }
  void release() {
    if (mounted_) ::umount2(path_.constData(), MNT_DETACH);
    mounted_ = false;
  }

 private:
  QByteArray path_;
  QString problem_;
  bool mounted_ = false;
};

}  // namespace apptest

