#include "core/completion_record.h"

#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>

#include "core/library_item.h"

namespace {
// A few hundred bytes are written; anything much larger is not ours.
constexpr qint64 kMostRecordBytes = 64 * 1024;
}  // namespace

QString CompletionRecord::pathFor(const QString& tempNames) {
  const QString first = LibraryItem::firstTempFile(tempNames);
  return first.isEmpty() ? QString() : first + QStringLiteral(".moved");
}

bool CompletionRecord::save(const QString& tempNames) const {
  const QString path = pathFor(tempNames);
  if (path.isEmpty()) return false;
  const QJsonObject fields{{QStringLiteral("filepath"), filepath},
                           {QStringLiteral("filesize"), QString::number(filesize)},
                           {QStringLiteral("media_type"), media_type},
                           {QStringLiteral("duration"), duration}};
  QSaveFile file(path);
  return file.open(QIODevice::WriteOnly) && file.write(QJsonDocument(fields).toJson()) > 0 && file.commit();
}

std::optional<CompletionRecord> CompletionRecord::load(const QString& tempNames) {
  QFile file(pathFor(tempNames));
  if (file.fileName().isEmpty() || !file.open(QIODevice::ReadOnly) || file.size() > kMostRecordBytes) return {};
  const QJsonObject fields = QJsonDocument::fromJson(file.readAll()).object();
  CompletionRecord record;
  record.filepath = fields.value(QStringLiteral("filepath")).toString();
  bool number = false;
  record.filesize = fields.value(QStringLiteral("filesize")).toString().toLongLong(&number);
  record.media_type = fields.value(QStringLiteral("media_type")).toInt();
  record.duration = fields.value(QStringLiteral("duration")).toString();
  // A file that has gone or changed since is not what the row would name.
  const QFileInfo target(record.filepath);
  if (!number || record.filepath.isEmpty() || !target.isFile() || target.size() != record.filesize) return {};
  return record;
}

void CompletionRecord::remove(const QString& tempNames) {
  const QString path = pathFor(tempNames);
  if (!path.isEmpty()) QFile::remove(path);
}
