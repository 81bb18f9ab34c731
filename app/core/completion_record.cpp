/*
 * Keeps a small JSON file beside a download's temporary file and turns it back into a record.
 * save, load and remove all find it through pathFor, so they must be given the same temporary
 * names. load reads the fields first and then lets refusal compare them with the row and the disk,
 * returning a record only if no reason against it is found.
 */
#include "core/completion_record.h"

#include <QDebug>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <cmath>

#include "core/file_replace.h"
#include "core/library_item.h"

namespace {
// A few hundred bytes are written; anything much larger is not ours.
constexpr qint64 kMostRecordBytes = 64 * 1024;

// An integral JSON number that fits an int; nothing else is a type.
std::optional<int> intOf(const QJsonValue& value) {
  if (!value.isDouble()) return {};
  const double number = value.toDouble();
  // 3.0 gives 3, while 2.5, -1 and 256 give nothing. The range is tested before the cast because
  // converting a double that does not fit an int is undefined.
  if (number != std::floor(number) || number < 0 || number > 0xff) return {};
  return int(number);
}
}  // namespace

QString CompletionRecord::pathFor(const QString& tempNames) {
  const QString first = LibraryItem::firstTempFile(tempNames);
  // An empty path means there is no name to attach a record to, and each caller tests for it. A
  // first name of a.part gives a.part.moved.
  return first.isEmpty() ? QString() : first + QStringLiteral(".moved");
}

bool CompletionRecord::save(const QString& tempNames) const {
  const QString path = pathFor(tempNames);
  if (path.isEmpty()) return false;
  // The size travels as text because a JSON number read as a double is exact only up to 2^53. load
  // expects that text and refuses a plain number.
  const QJsonObject fields{{QStringLiteral("filepath"), filepath},
                           {QStringLiteral("filesize"), QString::number(filesize)},
                           {QStringLiteral("media_type"), media_type},
                           {QStringLiteral("duration"), duration}};
  return FileReplace::write(path, QJsonDocument(fields).toJson());
}

std::optional<CompletionRecord> CompletionRecord::load(const LibraryItem& row) {
  if (!row.isDownloading()) return {};
  QFile file(pathFor(row.temp_filename));
  // Having no record is the ordinary case, so it returns without a log line.
  if (file.fileName().isEmpty() || !file.exists()) return {};
  const auto refuse = [&file, &row](const QString& why) {
    qWarning().noquote() << "completion record" << file.fileName() << "of row" << row.fileId << "not taken:" << why;
    return std::nullopt;
  };
  if (!file.open(QIODevice::ReadOnly) || file.size() > kMostRecordBytes) return refuse(QStringLiteral("unreadable"));
  // Text that is not JSON gives an empty object, whose missing size then fails the number check
  // below.
  const QJsonObject fields = QJsonDocument::fromJson(file.readAll()).object();
  CompletionRecord record;
  record.filepath = fields.value(QStringLiteral("filepath")).toString();
  bool number = false;
  record.filesize = fields.value(QStringLiteral("filesize")).toString().toLongLong(&number);
  const std::optional<int> type = intOf(fields.value(QStringLiteral("media_type")));
  record.duration = fields.value(QStringLiteral("duration")).toString();
  if (!number || record.filesize < 0 || !type) return refuse(QStringLiteral("fields missing or malformed"));
  record.media_type = *type;
  // refusal reads the record's own fields, so media_type has to be set before this call.
  const QString why = record.refusal(row);
  if (!why.isEmpty()) return refuse(why);
  return record;
}

QString CompletionRecord::refusal(const LibraryItem& row) const {
  if (media_type != LibraryItem::finishedType(row.media_type))
    return QStringLiteral("type %1 is not what the row becomes").arg(media_type);
  // The path comes from the file, so it is held against the row before the disk is asked about it.
  const QString why = row.targetRefusal(filepath);
  if (!why.isEmpty()) return why;
  const QFileInfo target(filepath);
  // A file that has gone or changed since is not what the row would name;
  // a link there is not a file we put there.
  if (target.isSymLink() || !target.isFile() || target.size() != filesize)
    return QStringLiteral("the file is not there whole");
  return QString();
}

void CompletionRecord::remove(const QString& tempNames) {
  const QString path = pathFor(tempNames);
  if (!path.isEmpty()) QFile::remove(path);
}
