/*
 * Turns rows of the library table into LibraryItem objects through SQLite's C API. A one-off read
 * prepares, binds, steps and finalizes a statement, while Lookup keeps one prepared and resets it
 * after a lookup. Both meet in stepRows, which maps column names to positions once and then builds
 * an item per row. The connection is borrowed from Qt's driver.
 */
#include "core/library_rows.h"

#include <sqlite3.h>

#include <QByteArray>
#include <QDebug>
#include <QHash>
#include <QSqlDriver>
#include <QVariant>

namespace {

// The createtm column holds SQLite's datetime('now', 'localtime') form,
// "2024-05-01 12:30:00"; items show LibraryItem::kCreateTimeFormat,
// "2024/05/01 12:30". Other texts are shown as stored.
QString displayTime(const QString& stored) {
  const bool sqliteForm = stored.size() == 19 && stored[4] == '-' && stored[7] == '-' && stored[10] == ' ' &&
                          stored[13] == ':' && stored[16] == ':';
  if (!sqliteForm) return stored;
  // The first 16 characters leave out the seconds: "2024-05-01 12:30:00" becomes "2024-05-01
  // 12:30", then "2024/05/01 12:30".
  QString shown = stored.left(16);
  shown[4] = '/';
  shown[7] = '/';
  return shown;
}

// Reads from whatever row the statement stands on, so one object serves a whole run of steps. It
// does not own the statement.
class Row {
 public:
  explicit Row(sqlite3_stmt* statement) : statement_(statement) {}
  QString text(int column) const {
    // The text call must come before the byte count: it may convert the value to UTF-8, and the
    // count then belongs to that form. A NULL column gives a null QString.
    const auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(statement_, column));
    return bytes ? QString::fromUtf8(bytes, sqlite3_column_bytes(statement_, column)) : QString();
  }
  qint64 number(int column) const { return sqlite3_column_int64(statement_, column); }

 private:
  sqlite3_stmt* statement_;
};

// Column positions of the SELECT, looked up once per query: a lookup by name
// on every value costs more than reading the rows.
struct Columns {
  explicit Columns(sqlite3_stmt* statement) {
    QHash<QByteArray, int> at;
    for (int i = 0; i < sqlite3_column_count(statement); ++i) at.insert(sqlite3_column_name(statement, i), i);
    // A name the SELECT does not return maps to -1, so a new field here needs its column in
    // selectStatement too.
    const auto of = [&at](const char* name) { return at.value(name, -1); };
    fileId = of("fileId"), title = of("title"), filesize = of("filesize"), format = of("format");
    duration = of("duration"), quality = of("quality"), meta = of("meta"), createtm = of("createtm");
    media_type = of("media_type"), sourceUrl = of("sourceUrl"), filepath = of("filepath");
    thumbnail = of("thumbnail"), downloadUrl = of("downloadUrl"), temp_filename = of("temp_filename");
    errorcode = of("errorcode");
  }
  int fileId, title, filesize, format, duration, quality, meta, createtm, media_type, sourceUrl, filepath, thumbnail,
      downloadUrl, temp_filename, errorcode;
};

LibraryItemPtr itemFromRow(const Row& row, const Columns& c) {
  LibraryItemPtr item = LibraryItemPtr::create(displayTime(row.text(c.createtm)));
  item->fileId = int(row.number(c.fileId));
  item->title = row.text(c.title);
  item->filesize = row.number(c.filesize);
  item->format = row.text(c.format);
  item->duration = row.text(c.duration);
  item->quality = row.text(c.quality);
  item->meta = row.text(c.meta);
  item->media_type = int(row.number(c.media_type));
  item->sourceUrl = row.text(c.sourceUrl);
  item->filepath = row.text(c.filepath);
  item->thumbnail = row.text(c.thumbnail);
  // media_type must be set by now, because isDownloading reads its 0x10 bit. A finished row leaves
  // both fields below empty.
  if (item->isDownloading()) {
    item->downloadUrl = row.text(c.downloadUrl);
    item->temp_filename = row.text(c.temp_filename);
    // A download that had failed is still failed, with its code.
    const int failure = int(row.number(c.errorcode));
    // 0, which a NULL column also reads as, means no failure: the item keeps its default code 200
    // and FILE_DOWNLOADED.
    if (failure != 0) {
      item->setHttpCode(failure);
      item->state_ = FILE_ERROR;
    }
  }
  return item;
}

// Steps `query` to its end, the rows into `items`; SQLite's last status.
int stepRows(sqlite3_stmt* query, QVector<LibraryItemPtr>* items) {
  const Columns columns(query);
  const Row row(query);
  int status;
  while ((status = sqlite3_step(query)) == SQLITE_ROW) items->append(itemFromRow(row, columns));
  return status;
}

const QString& byIdStatement() {
  static const QString statement = LibraryRows::selectStatement() + QStringLiteral(" AND fileId = ?");
  return statement;
}

}  // namespace

const QString& LibraryRows::selectStatement() {
  static const QString statement = QStringLiteral(
      "SELECT fileId, title, filesize, downloadUrl, sourceUrl, format, media_type, duration, createtm, "
      "filepath, temp_filename, filestate, quality, meta, thumbnail, errorcode  FROM library WHERE filestate != 2");
  return statement;
}

QVector<LibraryItemPtr> LibraryRows::select(sqlite3* connection, const QString& statement, const QVector<int>& values,
                                            bool* complete) {
  QVector<LibraryItemPtr> items;
  if (complete) *complete = false;
  if (!connection) return items;
  sqlite3_stmt* query = nullptr;
  const QByteArray sql = statement.toUtf8();
  int status = sqlite3_prepare_v2(connection, sql.constData(), int(sql.size()), &query, nullptr);
  // Bind positions start at 1, the vector at 0. The loop ends at the first failure, and its status
  // then skips the stepping.
  for (int i = 0; status == SQLITE_OK && i < values.size(); ++i) status = sqlite3_bind_int(query, i + 1, values[i]);
  if (status == SQLITE_OK) status = stepRows(query, &items);
  // A full read ends in SQLITE_DONE; another status comes from preparing, binding or stepping.
  // Rows read before a failure are still returned, so a caller that needs them all must look at
  // `complete`.
  if (status != SQLITE_DONE)
    qWarning().noquote() << "Database::exec failed" << statement << sqlite3_errmsg(connection);
  else if (complete)
    *complete = true;
  sqlite3_finalize(query);
  return items;
}

LibraryItemPtr LibraryRows::row(sqlite3* connection, int fileId) {
  if (fileId <= 0) return LibraryItemPtr();
  const QVector<LibraryItemPtr> rows = select(connection, byIdStatement(), {fileId});
  return rows.isEmpty() ? LibraryItemPtr() : rows.first();
}

// When preparing fails, statement_ stays null and row() prepares a fresh statement for each lookup
// instead.
LibraryRows::Lookup::Lookup(sqlite3* connection) : connection_(connection) {
  const QByteArray sql = byIdStatement().toUtf8();
  if (connection_ &&
      sqlite3_prepare_v2(connection_, sql.constData(), int(sql.size()), &statement_, nullptr) != SQLITE_OK)
    statement_ = nullptr;
}

LibraryRows::Lookup::~Lookup() { sqlite3_finalize(statement_); }

LibraryItemPtr LibraryRows::Lookup::row(int fileId) {
  if (fileId <= 0) return LibraryItemPtr();
  if (!statement_) return LibraryRows::row(connection_, fileId);
  QVector<LibraryItemPtr> rows;
  const int status = sqlite3_bind_int(statement_, 1, fileId) == SQLITE_OK ? stepRows(statement_, &rows) : SQLITE_ERROR;
  if (status != SQLITE_DONE)
    qWarning().noquote() << "Database::exec failed" << byIdStatement() << sqlite3_errmsg(connection_);
  // SQLite refuses to bind to a statement that has been stepped and not reset, so without this the
  // next lookup would fail.
  sqlite3_reset(statement_);
  return rows.isEmpty() ? LibraryItemPtr() : rows.first();
}

sqlite3* LibraryRows::handleOf(const QSqlDatabase& db) {
  const QVariant handle = db.driver() ? db.driver()->handle() : QVariant();
  // The variant can hold another driver's handle, so its type name is checked before the cast.
  // constData points at the stored pointer, hence the dereference; the driver goes on owning the
  // connection.
  if (!handle.isValid() || qstrcmp(handle.typeName(), "sqlite3*") != 0) return nullptr;
  return *static_cast<sqlite3* const*>(handle.constData());
}
