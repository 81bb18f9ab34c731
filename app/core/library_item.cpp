#include "core/library_item.h"

#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <sys/stat.h>
#include <unistd.h>

#include "core/file_move.h"
#include "core/file_replace.h"
#include "core/storage_path.h"

const QString LibraryItem::kCreateTimeFormat = QStringLiteral("yyyy/MM/dd hh:mm");

LibraryItem::LibraryItem() : LibraryItem(QDateTime::currentDateTime().toString(kCreateTimeFormat)) {}

LibraryItem::LibraryItem(const QString& createdAt) : createtm(createdAt) {}

void LibraryItem::setRequestId(int id) {
  requestId = id;
  callbackId_ = -1;
}

int LibraryItem::progress() const {
  if (progress_ >= 0) return progress_;
  if (downloadedSize == 0 || totalSize == 0) return 0;
  const qint64 divisor = filesize > 0 ? filesize : totalSize;
  return static_cast<int>(static_cast<double>(downloadedSize) * 100.0 / static_cast<double>(divisor));
}

QString LibraryItem::speedText() const { return StoragePath::sizeText(speed, false) + QStringLiteral("/s"); }

QString LibraryItem::sizeText() const {
  if ((state_ & (FILE_CONVERTING | FILE_MERGING)) || !isDownloading())
    return StoragePath::sizeText(filesize, false);
  return StoragePath::sizeText(downloadedSize, false) + '/' + StoragePath::sizeText(filesize, speed > 0);
}

void LibraryItem::setTotalSize(qint64 bytes) {
  if (bytes > totalSize) totalSize = bytes;
}

void LibraryItem::setFileSize(qint64 bytes) {
  // A recording of an HLS video keeps its first size while bytes are still
  // below it; later playlist reports must not shrink the bar's scale.
  const bool hlsVideo = (media_type & MEDIA_M3U8) && (media_type & MEDIA_VIDEO);
  if (hlsVideo && !isHttpLive && filesize != 0 && downloadedSize < filesize) return;
  filesize = bytes;
  totalSize = bytes;
}

int LibraryItem::qualityNumber() {
  if (qualityNumber_ > 0) return qualityNumber_;
  QString text = quality;
  if (text.endsWith('k', Qt::CaseInsensitive) || text.endsWith('p', Qt::CaseInsensitive)) text.chop(1);
  bool ok = false;
  const int number = text.toInt(&ok, 10);
  qualityNumber_ = ok ? number : 0;
  return qualityNumber_;
}

QString LibraryItem::firstTempFile() const { return firstTempFile(temp_filename); }

QString LibraryItem::firstTempFile(const QString& tempNames) {
  const int last = tempNames.lastIndexOf(';');
  return last < 0 ? tempNames : tempNames.left(last);
}

namespace {

// The engine's segment record beside a temporary file ("<name>.new1"): a
// 32-bit count, then per segment 32 bytes whose last 8 are the bytes
// written from the segment's start, all little-endian.
constexpr int kRecordSize = 32;
constexpr qint64 kMostSegments = 4096;

qint64 littleEndian(const QByteArray& bytes, int at, int size) {
  quint64 value = 0;
  for (int i = size - 1; i >= 0; --i) value = (value << 8) | quint8(bytes[at + i]);
  return qint64(value);
}

qint64 recordedBytes(const QString& name) {
  const qint64 fileSize = QFileInfo(name).size();
  QFile record(name + QStringLiteral(".new1"));
  if (!record.open(QIODevice::ReadOnly) || record.size() < 4) return fileSize;
  const qint64 count = littleEndian(record.read(4), 0, 4);
  if (count <= 0 || count > kMostSegments || record.size() < 4 + count * kRecordSize) return fileSize;
  const QByteArray records = record.read(count * kRecordSize);
  qint64 total = 0;
  for (qint64 i = 0; i < count; ++i) {
    const qint64 written = littleEndian(records, int(i * kRecordSize + 24), 8);
    // A record that claims more than the file holds is not to be believed.
    if (written < 0 || written > fileSize - total) return fileSize;
    total += written;
  }
  return total;
}

QString finishedMark(const QString& file) { return file + QStringLiteral(".done"); }

QString stemOf(const QString& name) { return name.section(QLatin1Char('.'), 0, 0); }

void removePlainFile(const QString& path) {
  if (StoragePath::isPlainFile(path)) QFile::remove(path);
}

// The engine's piece folder: its own files, one level, never what a link
// leads to; the folder goes only once it is empty.
void removePieceFolder(const QString& path) {
  struct stat st {};
  const QByteArray folder = QFile::encodeName(path);
  if (::lstat(folder.constData(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
  QDirIterator pieces(path, QDir::Files | QDir::Hidden | QDir::System);
  while (pieces.hasNext()) removePlainFile(pieces.next());
  ::rmdir(folder.constData());
}

// Mostly the name is already gone (moved, never made): a look costs less
// than a removal, which locks the folder against the engine's new files.
void removeIfThere(const QString& path) {
  struct stat st {};
  if (::lstat(QFile::encodeName(path).constData(), &st) == 0) QFile::remove(path);
}

}  // namespace

qint64 LibraryItem::bytesOnDisk() const {
  qint64 total = 0;
  for (const QString& name : temp_filename.split(';', Qt::SkipEmptyParts)) total += recordedBytes(name);
  return total;
}

QStringList LibraryItem::workStems() const { return workStems(temp_filename); }

QStringList LibraryItem::workStems(const QString& tempNames) {
  const QString ours = StoragePath::downloadingDir();
  QStringList stems;
  if (ours.isEmpty()) return stems;
  for (const QString& name : tempNames.split(';', Qt::SkipEmptyParts)) {
    // Only names inside our own folder lead to engine leftovers we may
    // delete; a stored path elsewhere is not followed.
    if (!name.startsWith(ours) || name.mid(ours.size()).contains('/')) continue;
    const QString stem = stemOf(name.mid(ours.size()));
    if (!stem.isEmpty() && !stems.contains(stem)) stems << stem;
  }
  return stems;
}

void LibraryItem::removeWorkFilesIf(const std::function<bool(const QString& stem)>& remove, const QString& keep) {
  const QString ours = StoragePath::downloadingDir();
  if (ours.isEmpty()) return;
  // Names first, unsorted: every finished download looks through the folder,
  // and only the few entries picked are looked at more closely.
  QStringList picked;
  QDirIterator names(ours, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
  while (names.hasNext()) {
    names.next();
    const QString name = names.fileName();
    if (isWorkName(name) && remove(stemOf(name)) && ours + name != keep) picked << ours + name;
  }
  for (const QString& path : qAsConst(picked)) {
    if (path.endsWith(QLatin1String(".parts")))
      removePieceFolder(path);
    else
      removePlainFile(path);
  }
}

namespace {

// A temporary name of tempFileNames, without its folder: "{uuid}.ext".
const QString& temporaryNamePattern() {
  static const QString pattern = QStringLiteral(
      "\\{[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}\\}\\.([A-Za-z0-9]{1,8})");
  return pattern;
}

}  // namespace

bool LibraryItem::isTempName(const QString& path) {
  static const QRegularExpression temporary(QStringLiteral("^%1$").arg(temporaryNamePattern()));
  const QString ours = StoragePath::downloadingDir();
  return !ours.isEmpty() && path.startsWith(ours) && temporary.match(path.mid(ours.size())).hasMatch();
}

QString LibraryItem::targetRefusal(const QString& path) const {
  // Only the name the user chose, or the numbered name the move gives it
  // when that one is taken, in the same folder.
  if (path.isEmpty() || QDir::isRelativePath(path) || QDir::cleanPath(path) != path)
    return QStringLiteral("not a plain absolute path");
  const bool ownName = StoragePath::isNameOrNumberedForm(path, filepath) ||
                       StoragePath::isNameOrNumberedForm(path, StoragePath::numberingBase(filepath, title));
  if (!ownName) return QStringLiteral("not the row's target name");
  // Never our own files: the library, the working files, the scripts.
  if (StoragePath::isDataFolder(QFileInfo(path).absolutePath()) || temp_filename.split(';').contains(path))
    return QStringLiteral("names a file of the program's own");
  return QString();
}

bool LibraryItem::isWorkName(const QString& name) {
  // A temporary name S of tempFileNames ("{uuid}.ext"), then exactly what
  // the engine or this program puts beside S, and nothing that merely
  // looks like it.
  const QString& temporary = temporaryNamePattern();
  static const QStringList endings = {
      // the segment record and its validator; the HLS and DASH runs' lock;
      // the piece folder of segmented, HLS and DASH downloads (the lock's
      // working file is made in there, never beside S)
      QStringLiteral("\\.new1"), QStringLiteral("\\.new1\\.validator"), QStringLiteral("\\.lock"),
      QStringLiteral("\\.parts"),
      // our finished mark and completion record, and their new files
      QStringLiteral("\\.(done|moved)(%1)?").arg(FileReplace::workingEndingPattern()),
      // an HLS playlist's second stream and the outputs named after the
      // streams a merge found in it
      QStringLiteral("\\.mp3"), QStringLiteral("\\.mp3\\.aac"), QStringLiteral("\\.aac"), QStringLiteral("\\.mp4"),
      // DASH: the merged video and audio, the audio before its rename
      QStringLiteral("\\.video\\.mp4"), QStringLiteral("\\.m4a"), QStringLiteral("\\.m4a\\.aac"),
      // the join of video and audio, and an audio conversion of S, of
      // the HLS second stream or of the DASH audio (mkstemps names)
      QStringLiteral("\\.join-[A-Za-z0-9]{6}\\.mp4"),
      QStringLiteral("(\\.mp3|\\.m4a)?\\.conv-[A-Za-z0-9]{6}\\.(mp3|aac)"),
      // tags being written: S's own extension again, or a number (1 to
      // 99) and that extension when the first is taken
      QStringLiteral("(\\.[1-9][0-9]?)?\\.\\1"),
  };
  static const QRegularExpression work(
      QStringLiteral("^%1(%2)?$").arg(temporary, endings.join(QLatin1Char('|'))));
  return work.match(name).hasMatch();
}

void LibraryItem::removeTempFiles() const { removeTempFiles(temp_filename, filepath); }

void LibraryItem::removeTempFiles(const QString& tempNames, const QString& filepath, const QString& keep) {
  const QString targetFolder = filepath.isEmpty() ? QString() : QFileInfo(filepath).absolutePath() + '/';
  for (const QString& name : tempNames.split(';', Qt::SkipEmptyParts)) {
    removeIfThere(name);
    // A copy to another file system that a killed run left beside the
    // target; its hidden name is made from our temporary name.
    if (!targetFolder.isEmpty()) removeIfThere(targetFolder + FileMove::partialName(name));
  }
  const QStringList stems = workStems(tempNames);
  if (!stems.isEmpty()) removeWorkFilesIf([&stems](const QString& stem) { return stems.contains(stem); }, keep);
}

void LibraryItem::removeFiles() const {
  removeTempFiles();
  if (!filepath.isEmpty()) QFile::remove(filepath);
}

bool LibraryItem::hasFinishedFile() const { return hasFinishedFile(firstTempFile()); }

bool LibraryItem::hasFinishedFile(const QString& file) {
  if (file.isEmpty()) return false;
  QFile mark(finishedMark(file));
  if (!mark.open(QIODevice::ReadOnly)) return false;
  bool number = false;
  const qint64 size = mark.read(32).trimmed().toLongLong(&number);
  return number && size > 0 && QFileInfo(file).size() == size;
}

void LibraryItem::markFileFinished(const QString& file) {
  FileReplace::write(finishedMark(file), QByteArray::number(QFileInfo(file).size()));
}
