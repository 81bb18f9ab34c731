/*
 * Describes one change to the library table as a value that can be run as SQL or kept as JSON and
 * read back. The factories fill named values or row ids; sql() picks the statement for the kind
 * and bindTo() fills its placeholders, so the two must agree. toJson() and fromJson() share the
 * table in forms(), which leaves out free SQL statements. fromJson() checks only the shape and
 * ranges of the values, while refusal() weighs a write against the row it would change.
 */
#include "core/library_write.h"

#include <QJsonArray>
#include <QSqlQuery>
#include <QStringList>
#include <algorithm>
#include <climits>
#include <cmath>

#include "core/library_item.h"

namespace {

// Titles, links, paths and the tags' JSON text; far more than any of them.
constexpr int kMostTextChars = 256 * 1024;
// Sizes and write numbers travel as JSON numbers: doubles, whose whole
// numbers are exact only up to 2^53 - 1 (2^53 + 1 reads back as 2^53).
constexpr double kMostExact = double(LibraryWrite::kMostNumber);
const QString kNumberField = QStringLiteral("number");

// Decides what valueOf accepts and what the variant holds: a QString for Text, a qint64 for Size,
// an int for the others.
enum class Type { Text, Id, MediaType, Size, Code };

struct Field {
  const char* name;
  Type type;
};

// The values each kind that outlives its run sets, by the names the file
// form gives them (the bound names without their ':').
struct Form {
  LibraryWrite::Kind kind;
  const char* name;
  QVector<Field> fields;
  bool hasIds;
};

// Columns and placeholders pair up by position, so both lists must change together. Columns left
// out, such as createtm and filestate, take the table's defaults.
const QString& insertStatement() {
  static const QString statement = QStringLiteral(
      "INSERT INTO library(title,filesize,format,duration,quality,meta,media_type,downloadUrl,"
      "sourceUrl,temp_filename,filepath,thumbnail) values( :title,:filesize,:format,:duration,"
      ":quality,:meta,:media_type,:downloadUrl,:sourceUrl,:temp_filename,:filepath,:thumbnail)");
  return statement;
}

// The field names must equal the names the factories bind, without the colon: toJson writes the
// bound names and fromJson looks these up. Renaming a field or a kind makes JSON written earlier
// unreadable. Statement has no entry, so such a write has no JSON form.
const QVector<Form>& forms() {
  static const QVector<Form> all = {
      {LibraryWrite::Insert,
       "insert",
       {{"title", Type::Text},
        {"filesize", Type::Size},
        {"format", Type::Text},
        {"duration", Type::Text},
        {"quality", Type::Text},
        {"meta", Type::Text},
        {"media_type", Type::MediaType},
        {"downloadUrl", Type::Text},
        {"sourceUrl", Type::Text},
        {"temp_filename", Type::Text},
        {"filepath", Type::Text},
        {"thumbnail", Type::Text}},
       false},
      {LibraryWrite::DownloadInfo,
       "downloadInfo",
       {{"meta", Type::Text},
        {"duration", Type::Text},
        {"quality", Type::Text},
        {"downloadUrl", Type::Text},
        {"temp_filename", Type::Text},
        {"media_type", Type::MediaType},
        {"fileId", Type::Id}},
       false},
      {LibraryWrite::FileInfo,
       "fileInfo",
       {{"filesize", Type::Size}, {"media_type", Type::MediaType}, {"duration", Type::Text}, {"fileId", Type::Id}},
       false},
      {LibraryWrite::FileInfoAndPath,
       "fileInfoAndPath",
       {{"filesize", Type::Size},
        {"media_type", Type::MediaType},
        {"duration", Type::Text},
        {"filepath", Type::Text},
        {"fileId", Type::Id}},
       false},
      {LibraryWrite::ErrorCode, "errorCode", {{"code", Type::Code}, {"fileId", Type::Id}}, false},
      {LibraryWrite::Remove, "remove", {}, true},
      {LibraryWrite::ClearFinished, "clearFinished", {}, true},
  };
  return all;
}

// Null for Statement. The pointer goes into a static constant list, so it stays valid while the
// program runs.
const Form* formOf(LibraryWrite::Kind kind) {
  for (const Form& form : forms())
    if (form.kind == kind) return &form;
  return nullptr;
}

// An integral JSON number within [least, most].
std::optional<double> wholeNumber(const QJsonValue& value, double least, double most) {
  if (!value.isDouble()) return {};
  const double number = value.toDouble();
  // 2.5 differs from its floor 2 and is refused; both limits are themselves allowed.
  if (number != std::floor(number) || number < least || number > most) return {};
  return number;
}

// Empty when the value is malformed. A missing field arrives as an undefined value, which is
// neither a string nor a number, so it is refused here too.
std::optional<QVariant> valueOf(const QJsonValue& value, Type type) {
  switch (type) {
    case Type::Text:
      if (!value.isString() || value.toString().size() > kMostTextChars) return {};
      return QVariant(value.toString());
    case Type::Id:
      if (const auto id = wholeNumber(value, 1, INT_MAX)) return QVariant(int(*id));
      return {};
    case Type::MediaType:
      // 0xff is the sum of the eight MEDIA_TYPE bits (1 + 2 + 4 + ... + 128 = 255); a new bit
      // needs a higher limit.
      if (const auto mediaType = wholeNumber(value, 0, 0xff)) return QVariant(int(*mediaType));
      return {};
    case Type::Size:
      if (const auto size = wholeNumber(value, 0, kMostExact)) return QVariant(qint64(*size));
      return {};
    case Type::Code:
      if (const auto code = wholeNumber(value, INT_MIN, INT_MAX)) return QVariant(int(*code));
      return {};
  }
  return {};
}

// Why a row's working names (';' between them) are not ours; empty when
// they are.
QString tempNamesRefusal(const QString& tempNames) {
  // Splitting keeps empty pieces: "a;" gives "a" and an empty name, and an empty text gives one
  // empty name. Each piece has to pass isTempName.
  for (const QString& name : tempNames.split(';'))
    if (!LibraryItem::isTempName(name)) return QStringLiteral("%1 is not a working name of ours").arg(name);
  return QString();
}

// One placeholder per id: 3 gives "?,?,?". For 0 the text is empty, and SQLite takes "in ()" as a
// list that matches nothing.
QString marks(int count) {
  QStringList marks;
  for (int i = 0; i < count; ++i) marks.append(QStringLiteral("?"));
  return marks.join(',');
}

}  // namespace

LibraryWrite::LibraryWrite(Kind kind, QString sql, QVector<QPair<QString, QVariant>> named)
    : kind_(kind), sql_(std::move(sql)), named_(std::move(named)) {}

LibraryWrite LibraryWrite::statement(const QString& sql, QVector<QPair<QString, QVariant>> named) {
  return LibraryWrite(Statement, sql, std::move(named));
}

// The SQL text stays empty because sql() chooses it by kind. Values are bound by name, so their
// order here does not matter, but a changed name must also change in the statement and, without
// its colon, in forms().
LibraryWrite LibraryWrite::insert(const QString& title, qint64 filesize, const QString& format,
                                  const QString& duration, const QString& quality, const QString& meta,
                                  const QString& tempNames, const QString& filepath, const QString& downloadUrl,
                                  const QString& sourceUrl, const QString& thumbnail, int mediaType) {
  return LibraryWrite(Insert, QString(),
                      {{QStringLiteral(":title"), title},
                       {QStringLiteral(":filesize"), filesize},
                       {QStringLiteral(":format"), format},
                       {QStringLiteral(":duration"), duration},
                       {QStringLiteral(":quality"), quality},
                       {QStringLiteral(":meta"), meta},
                       {QStringLiteral(":media_type"), mediaType},
                       {QStringLiteral(":downloadUrl"), downloadUrl},
                       {QStringLiteral(":sourceUrl"), sourceUrl},
                       {QStringLiteral(":temp_filename"), tempNames},
                       {QStringLiteral(":filepath"), filepath},
                       {QStringLiteral(":thumbnail"), thumbnail}});
}

LibraryWrite LibraryWrite::downloadInfo(int fileId, int mediaType, const QString& meta, const QString& duration,
                                        const QString& quality, const QString& downloadUrl,
                                        const QString& tempNames) {
  return LibraryWrite(DownloadInfo, QString(),
                      {{QStringLiteral(":meta"), meta},
                       {QStringLiteral(":duration"), duration},
                       {QStringLiteral(":quality"), quality},
                       {QStringLiteral(":downloadUrl"), downloadUrl},
                       {QStringLiteral(":temp_filename"), tempNames},
                       {QStringLiteral(":media_type"), mediaType},
                       {QStringLiteral(":fileId"), fileId}});
}

// For a row that is still downloading: refusal() wants the downloading bit in mediaType, and
// filepath is left as it was.
LibraryWrite LibraryWrite::fileInfo(int fileId, qint64 filesize, int mediaType, const QString& duration) {
  return LibraryWrite(FileInfo, QString(),
                      {{QStringLiteral(":filesize"), filesize},
                       {QStringLiteral(":media_type"), mediaType},
                       {QStringLiteral(":duration"), duration},
                       {QStringLiteral(":fileId"), fileId}});
}

// The write that completes a row: refusal() accepts only the media type the row has once its
// download bits are cleared.
LibraryWrite LibraryWrite::fileInfoAndPath(int fileId, qint64 filesize, int mediaType, const QString& duration,
                                           const QString& filepath) {
  return LibraryWrite(FileInfoAndPath, QString(),
                      {{QStringLiteral(":filesize"), filesize},
                       {QStringLiteral(":media_type"), mediaType},
                       {QStringLiteral(":duration"), duration},
                       {QStringLiteral(":filepath"), filepath},
                       {QStringLiteral(":fileId"), fileId}});
}

// Code 0 clears a failure, since a row read back with errorcode 0 is not put in FILE_ERROR.
LibraryWrite LibraryWrite::errorCode(int fileId, int code) {
  return LibraryWrite(ErrorCode, QString(), {{QStringLiteral(":code"), code}, {QStringLiteral(":fileId"), fileId}});
}

LibraryWrite LibraryWrite::remove(const QVector<int>& ids) {
  LibraryWrite write(Remove, QString(), {});
  write.ids_ = ids;
  return write;
}

LibraryWrite LibraryWrite::clearFinished(QVector<int> keep) {
  // std::unique drops only neighbouring duplicates, so the sort comes first: {7, 3, 7} becomes {3,
  // 7, 7}, then {3, 7}. clearKeeps also relies on this order for its binary search.
  std::sort(keep.begin(), keep.end());
  keep.erase(std::unique(keep.begin(), keep.end()), keep.end());
  LibraryWrite write(ClearFinished, QString(), {});
  write.ids_ = std::move(keep);
  return write;
}

QString LibraryWrite::sql() const {
  switch (kind_) {
    case Statement:
      return sql_;
    case Insert:
      return insertStatement();
    case DownloadInfo:
      return QStringLiteral(
          "UPDATE library SET meta = :meta, duration = :duration, quality = :quality, downloadUrl = :downloadUrl, "
          "temp_filename = :temp_filename, media_type = :media_type WHERE fileId = :fileId");
    case FileInfo:
      return QStringLiteral(
          "UPDATE library SET filesize = :filesize, media_type = :media_type, duration = :duration WHERE fileId = "
          ":fileId");
    case FileInfoAndPath:
      return QStringLiteral(
          "UPDATE library SET filesize = :filesize, media_type = :media_type, duration = :duration, filepath = "
          ":filepath WHERE fileId = :fileId");
    case ErrorCode:
      return QStringLiteral("UPDATE library SET errorcode = :code WHERE fileId = :fileId");
    case Remove:
      // Removed rows stay in the table: filestate 2 is what LibraryRows::selectStatement filters
      // out.
      return QStringLiteral("UPDATE library SET filestate = 2 WHERE fileId in (%1);").arg(marks(ids_.size()));
    // Bit 16 marks an unfinished row: type 18 (16 + 2) gives 16 and stays, type 2 gives 0 and is
    // cleared. The ids to keep must be in the temporary table on this same connection before the
    // statement runs; with that table empty, no finished row is kept.
    case ClearFinished:
      // The rows it keeps are any number, more than SQLite binds in one
      // statement: they wait in a table of the connection's own (see
      // keptTable).
      return QStringLiteral(
                 "UPDATE library SET filestate = 2 WHERE filestate != 2 AND (media_type & %1) = 0 AND fileId NOT IN "
                 "(SELECT id FROM temp.%2)")
          .arg(int(MEDIA_DOWNLOADING))
          .arg(QLatin1String(kKeptTable));
  }
  return QString();
}

// The query must already be prepared with the text from sql(). Remove has ids and no named values,
// so its ids fill the placeholders from the first one on.
void LibraryWrite::bindTo(QSqlQuery& query) const {
  for (const auto& [name, value] : named_) query.bindValue(name, value);
  // These ids have no placeholders in the statement, so binding them would give the query more
  // values than parameters.
  if (kind_ == ClearFinished) return;
  for (int id : ids_) query.addBindValue(id);
}

// `name` includes the colon. An unknown name gives an invalid variant, which callers read as 0 or
// an empty string.
QVariant LibraryWrite::value(const QString& name) const {
  for (const auto& [bound, value] : named_)
    if (bound == name) return value;
  return QVariant();
}

// A member added to the class does not travel with the copy unless it is copied here as well.
LibraryWrite LibraryWrite::detached() const {
  LibraryWrite copy(kind_, sql_, named_);
  copy.ids_ = ids_;
  copy.readBack_ = readBack_;
  copy.number_ = number_;
  return copy;
}

// 0 for the kinds that bind no ":fileId", such as Insert and Remove; LibraryRows::row finds
// nothing for 0.
int LibraryWrite::fileId() const { return value(QStringLiteral(":fileId")).toInt(); }

// Gives for a row in memory the same answer as the ClearFinished statement, so the two conditions
// must change together. With ids {3, 7}, finished row 5 is not kept, while row 7 and a running
// download are. The ids must be sorted.
bool LibraryWrite::clearKeeps(const LibraryItem& row) const {
  return row.isDownloading() || std::binary_search(ids_.cbegin(), ids_.cend(), row.fileId);
}

QJsonObject LibraryWrite::toJson() const {
  const Form* form = formOf(kind_);
  if (!form) return QJsonObject();
  QJsonObject json{{QStringLiteral("kind"), QLatin1String(form->name)}};
  // A write without a number leaves the field out, because fromJson accepts numbers from 1 up.
  if (number_ > 0) json.insert(kNumberField, double(number_));
  for (const auto& [name, value] : named_) json.insert(name.mid(1), QJsonValue::fromVariant(value));
  // Written even when the list is empty: fromJson counts this member and wants an array.
  if (form->hasIds) {
    QJsonArray ids;
    for (int id : ids_) ids.append(id);
    json.insert(QStringLiteral("ids"), ids);
  }
  return json;
}

std::optional<LibraryWrite> LibraryWrite::fromJson(const QJsonObject& json, QString* why) {
  const auto refuse = [why](const QString& reason) {
    if (why) *why = reason;
    return std::nullopt;
  };
  const QString kindName = json.value(QStringLiteral("kind")).toString();
  const Form* form = nullptr;
  for (const Form& candidate : forms())
    if (kindName == QLatin1String(candidate.name)) form = &candidate;
  if (!form) return refuse(QStringLiteral("no such kind of write"));
  // A file of an older version carries no numbers.
  const bool numbered = json.contains(kNumberField);
  // The exact count, together with the check of each expected field below, rules out unknown
  // members. A numbered errorCode has 2 fields plus kind and number, so 4; an unnumbered remove
  // has kind and ids, so 2.
  if (json.size() != form->fields.size() + (form->hasIds ? 2 : 1) + (numbered ? 1 : 0))
    return refuse(QStringLiteral("fields missing or unknown"));
  LibraryWrite write(form->kind, QString(), {});
  write.readBack_ = true;
  if (numbered) {
    const auto number = wholeNumber(json.value(kNumberField), 1, kMostExact);
    if (!number) return refuse(QStringLiteral("number malformed"));
    write.number_ = qint64(*number);
  }
  for (const Field& field : form->fields) {
    const std::optional<QVariant> value = valueOf(json.value(QLatin1String(field.name)), field.type);
    if (!value) return refuse(QStringLiteral("%1 missing or malformed").arg(QLatin1String(field.name)));
    write.named_.append({QLatin1Char(':') + QLatin1String(field.name), *value});
  }
  if (form->hasIds) {
    const QJsonValue ids = json.value(QStringLiteral("ids"));
    // Each id of a Remove takes a placeholder in its statement, while kept ids go through a table,
    // so the limits differ. An empty Remove is refused; an empty ClearFinished is valid and keeps
    // no finished row.
    const int most = form->kind == Remove ? kMostIdsPerWrite : kMostKeptIds;
    if (!ids.isArray() || ids.toArray().size() > most || (form->kind == Remove && ids.toArray().isEmpty()))
      return refuse(QStringLiteral("ids missing or too many"));
    for (const QJsonValue& id : ids.toArray()) {
      const std::optional<QVariant> value = valueOf(id, Type::Id);
      if (!value) return refuse(QStringLiteral("an id is malformed"));
      write.ids_.append(value->toInt());
    }
    // In the order clearKeeps looks them up in.
    std::sort(write.ids_.begin(), write.ids_.end());
  }
  return write;
}

// An empty text means the write may go ahead. `row` is the library's present row for fileId(), and
// may be null for the kinds handled before it is first used.
QString LibraryWrite::refusal(const LibraryItemPtr& row) const {
  if (kind_ == Remove || kind_ == ClearFinished) return QString();
  if (kind_ == Insert) return insertRefusal();
  if (!row) return QStringLiteral("row %1 is not in the library").arg(fileId());
  // Completing a row clears its downloading bit, so a second completion of the same row, or a late
  // error code, stops here.
  if (!row->isDownloading()) return QStringLiteral("row %1 is finished").arg(fileId());
  const int mediaType = value(QStringLiteral(":media_type")).toInt();
  switch (kind_) {
    case DownloadInfo:
      if (!(mediaType & MEDIA_DOWNLOADING)) return QStringLiteral("type %1 is not a download's").arg(mediaType);
      return tempNamesRefusal(value(QStringLiteral(":temp_filename")).toString());
    case FileInfo:
      return (mediaType & MEDIA_DOWNLOADING) ? QString() : QStringLiteral("type %1 is not a download's").arg(mediaType);
    case FileInfoAndPath:
      // A row of type 0x32 (downloading, M3U8, video) becomes 0x02, so a write with 0x02 passes
      // and one with 0x12 does not.
      if (mediaType != LibraryItem::finishedType(row->media_type))
        return QStringLiteral("type %1 is not what the row becomes").arg(mediaType);
      return row->targetRefusal(value(QStringLiteral(":filepath")).toString());
    default:
      return QString();
  }
}

QString LibraryWrite::insertRefusal() const {
  // A download the user asked for: unfinished, its working names ours (or
  // none yet), its target a plain path outside the program's folders.
  const int mediaType = value(QStringLiteral(":media_type")).toInt();
  if (!(mediaType & MEDIA_DOWNLOADING)) return QStringLiteral("type %1 is not a download's").arg(mediaType);
  const QString tempNames = value(QStringLiteral(":temp_filename")).toString();
  // An empty text would split into one empty name, so a row without working names has to skip the
  // check.
  if (!tempNames.isEmpty()) {
    const QString why = tempNamesRefusal(tempNames);
    if (!why.isEmpty()) return why;
  }
  // No stored row exists yet, so a temporary item built from the write's own values takes its
  // place, and the path is judged with itself as the row's target.
  LibraryItem row;
  row.title = value(QStringLiteral(":title")).toString();
  row.filepath = value(QStringLiteral(":filepath")).toString();
  row.temp_filename = tempNames;
  return row.targetRefusal(row.filepath);
}
