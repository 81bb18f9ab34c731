/*
 * Opens the program's SQLite library, makes its tables and turns the callers' requests into
 * statements. Row writes and settings become LibraryWrite objects handed to queue_, while reads go
 * straight to the connection. setUp() decides in what condition the file is and leaves the verdict
 * in usable_, busy_, takesNoWrites_, problem_ and openCode_, which the later calls consult.
 * ready() runs it again after a foreign lock, reopenIfRefused() after other refusals. The queue
 * works on this object's connection, so it starts after setUp() and ends before the connection
 * closes.
 */
#include "core/database.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSqlDriver>
#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QStorageInfo>
#include <QVariant>
#include <cerrno>
#include <utility>

#include "core/app_config.h"
#include "core/build_settings.h"
#include "core/library_rows.h"
#include "core/sqlite_cause.h"
#include "core/storage_path.h"

namespace {

// The schema, created on every start so that a file left without tables (a
// crash between creating the file and its tables) is repaired.
const QString kCreateLibrary = QStringLiteral(
    "CREATE TABLE IF NOT EXISTS library (fileId\t\t\tINTEGER PRIMARY KEY AUTOINCREMENT NOT NULL,"
    "title\t\t\tTEXT,filesize\t\t\tINTEGER,format\t\t\tTEXT,duration\t\t\tTEXT,quality\t\t\tTEXT,"
    "meta\t\t\t\tTEXT,createtm\t\t\tTIMESTAMP default (datetime('now', 'localtime')),"
    "media_type\t\tINTEGER,filestate\t\tINTEGER default 1 not null,downloadUrl\t\tTEXT,"
    "sourceUrl\t\tTEXT,filepath\t\t\tTEXT,thumbnail\t\tTEXT,temp_filename\tTEXT,errorcode\t\tINTEGER default 0)");
// param carries no unique constraint, so the table itself would accept two rows of one name;
// setConfig looks for the row first and updates it when there is one.
const QString kCreateConfig = QStringLiteral(
    "CREATE TABLE IF NOT EXISTS config ( id  INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL, param  TEXT NOT "
    "NULL, value  TEXT NOT NULL)");

// A write held up by another program is kept and tried again (see
// LibraryWriteQueue): it never waits here, on the window's thread.
constexpr int kBusyTimeoutMs = 0;

// SQLite puts the primary code in the low byte of an extended one: SQLITE_BUSY_SNAPSHOT is 517,
// and 517 & 0xff is 5, plain SQLITE_BUSY. Without the mask such a lock would pass for a lasting
// failure and ready() would not try again.
bool isBusy(const QSqlError& error) {
  const int code = error.nativeErrorCode().toInt() & 0xff;
  return code == SqliteCause::kBusy || code == SqliteCause::kLocked;
}

}  // namespace

namespace {

// The program's library, from its first use to the quit.
QSharedPointer<Database> g_program;
// Set once and not reset here: an empty g_program alone could mean "not made yet", and instance()
// would then open the library a second time during the shutdown.
bool g_programEnded = false;

}  // namespace

// Makes the library at the first call and returns null once endInstance() has run, so a caller
// that may run late in the shutdown has to check the pointer.
QSharedPointer<Database> Database::instance() {
  if (!g_program && !g_programEnded) {
    g_program.reset(new Database(StoragePath::databaseFile(libraryName())));
    // A program that never quits its model ends it with the application
    // object, before the statics it uses are gone.
    qAddPostRoutine(&Database::endInstance);
  }
  if (!g_program) qWarning() << "Database: the library is asked for after the quit";
  return g_program;
}

// The flag is set and g_program emptied before quit() runs, so code that quit() reaches gets null
// from instance() instead of the library that is ending. A second call finds nothing to exchange
// and does nothing, which matters because the post routine may follow an explicit call.
void Database::endInstance() {
  g_programEnded = true;
  if (const QSharedPointer<Database> library = std::exchange(g_program, nullptr)) library->quit();
}

QString Database::libraryName() {
  // Fixed, never taken from the configuration: a missing or damaged
  // configuration must not open a second, empty library beside the user's.
  return QStringLiteral("Fetchora");
}

// addDatabase gets no connection name, so this is Qt's default connection. A second Database alive
// at the same time would replace it, hence one at a time.
Database::Database(const QString& path) : path_(path), queue_(*this) {
  db_ = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"));
  db_.setDatabaseName(path);
  db_.setUserName(QStringLiteral("root"));
  db_.setPassword(buildsettings::databasePassword());
  // Another program holding the file (a backup, an SQLite browser) makes a
  // statement fail at once, not wait SQLite's default of five seconds.
  db_.setConnectOptions(QStringLiteral("QSQLITE_BUSY_TIMEOUT=%1").arg(kBusyTimeoutMs));
  // Runs before the queue starts, since the queue's writes need the tables and the verdict on the
  // file. A failure here does not stop the construction: it stays in usable_ and problem_.
  setUp();
  // What the last run could not make is read and made first, on the
  // worker: the window does not wait for it.
  queue_.start();
}

// Judges the file afresh and resets each verdict field, so it can be called again after a failure.
// Usable means opened with its tables in place; a usable library may still take no writes, and
// then it is shown while problem_ says why. If it is not usable, the causes are tested from the
// most specific to the general, and the first match words the message.
void Database::setUp() {
  QString reason;
  busy_ = false;
  if (path_.isEmpty()) {
    // Without a path there is nothing to open; the reason comes from the search for the data
    // folder.
    reason = StoragePath::dataRootProblem();
  } else if (!db_.isOpen() && !db_.open()) {
    reason = db_.lastError().text();
  } else if (!useWriteAheadLog() || !createTables()) {
    // SQLite reads the file only when a statement needs it, so a lock or a file that is no
    // database shows up in these first statements rather than in open().
    busy_ = isBusy(setUpError_);
    reason = setUpError_.text();
  }
  usable_ = reason.isEmpty();
  problem_.clear();
  openCode_ = 0;
  takesNoWrites_ = false;
  if (usable_) {
    // The tables could be set up, yet a later write may still fail for want of rights or room.
    // Such a library stays usable for reading, and only takesNoWrites_ and problem_ tell the
    // difference.
    problem_ = writeRisk();
    takesNoWrites_ = !problem_.isEmpty();
    if (!problem_.isEmpty()) qWarning().noquote() << "Database::open:" << path_ << problem_;
    return;
  }
  const QString name = QFileInfo(path_).fileName();
  const int code = setUpError_.nativeErrorCode().toInt() & 0xff;
  openCode_ = causeOf(code);
  if (busy_) {
    problem_ = QStringLiteral(
                   "Fetchora's library database %1 is in use by another program. New downloads wait until it "
                   "is free.")
                   .arg(name);
  } else if (code == SqliteCause::kCorrupt || code == SqliteCause::kNotADatabase) {
    problem_ = QStringLiteral(
                   "Fetchora's library database %1 is damaged or is not a Fetchora library (%2). It is left "
                   "as it is, and new downloads are turned off.")
                   .arg(name, reason);
  } else if (causeOf(code) == SqliteCause::kReadOnly || causeOf(code) == SqliteCause::kFull) {
    takesNoWrites_ = true;
    problem_ = causeText(code, reason) + QStringLiteral(" New downloads are turned off until it can be written.");
  } else if (const QString cause = openCause(); !cause.isEmpty()) {
    problem_ = cause + QStringLiteral(" New downloads are turned off until the file can be opened.");
  } else {
    problem_ = QStringLiteral(
                   "Fetchora could not open its library database %1 (%2). New downloads are turned "
                   "off until the file can be opened.")
                   .arg(name, reason);
  }
  qWarning().noquote() << "Database::open failed:" << path_ << reason;
}

// Finds what SQLite's own error text leaves unclear, a loop of links or a folder at the file's
// name. stat follows links, so a loop fails with ELOOP. An empty answer means neither was found,
// and setUp() then falls back to its general message.
QString Database::openCause() const {
  struct stat info {};
  if (::stat(QFile::encodeName(path_).constData(), &info) != 0) {
    if (errno == ELOOP)
      return QStringLiteral(
                 "Fetchora's library database %1 cannot be opened: its name is a link that leads round in a "
                 "loop and never reaches a file.")
          .arg(path_);
    return QString();
  }
  if (S_ISDIR(info.st_mode))
    return QStringLiteral("Fetchora's library database %1 cannot be opened: a folder stands at its name.").arg(path_);
  return QString();
}

int Database::causeOf(int sqliteCode) const { return SqliteCause::at(path_, sqliteCode); }

// Words a failure for the user by its cause as judged at this path, not by the bare code. The
// detail appears only in the last case, where no known cause explains the failure.
QString Database::causeText(int sqliteCode, const QString& detail) const {
  const QString name = QFileInfo(path_).fileName();
  const QString folder = QFileInfo(path_).absolutePath();
  switch (causeOf(sqliteCode)) {
    case SqliteCause::kBusy:
    case SqliteCause::kLocked:
      return QStringLiteral("Fetchora's library database %1 is in use by another program.").arg(name);
    case SqliteCause::kReadOnly:
      return QStringLiteral("Fetchora's library database %1 is read-only: the file or its folder %2 cannot be written.")
          .arg(name, folder);
    case SqliteCause::kFull:
      // Names the root of the mounted volume, because that is where room has to be made: for a
      // library under /home on its own partition the text says /home.
      return QStringLiteral("The disk holding Fetchora's library database %1 (%2) is full.")
          .arg(name, QStorageInfo(folder).rootPath());
    default:
      if (detail.isEmpty()) return QStringLiteral("Fetchora's library database %1 could not be written.").arg(name);
      return QStringLiteral("Fetchora's library database %1 could not be written (%2).").arg(name, detail);
  }
}

// Looks for trouble before the first write meets it; an empty answer means none was found.
// Read-only is tested before full, since free room would not help a file that cannot be written.
// sqlite3_db_readonly gives 1 for read-only, 0 for writable and -1 for an unknown name, so only 1
// counts.
QString Database::writeRisk() {
  const QString folder = QFileInfo(path_).absolutePath();
  sqlite3* handle = connection();
  if ((handle && sqlite3_db_readonly(handle, "main") == 1) || SqliteCause::refusesWrites(path_) ||
      SqliteCause::refusesWrites(folder) || QStorageInfo(folder).isReadOnly())
    return causeText(SqliteCause::kReadOnly, QString()) +
           QStringLiteral(" The library is shown, but new downloads are refused until it can be written.");
  const QStorageInfo disk(folder);
  if (disk.isValid() && disk.bytesAvailable() < SqliteCause::kLeastRoom)
    return causeText(SqliteCause::kFull, QString()) +
           QStringLiteral(" New downloads cannot be added, nor finished ones recorded, until there is room.");
  return QString();
}

// Every read of rows and every direct query passes here, so a library that was locked at the start
// comes into use at the first call after the lock has gone. With the busy timeout at 0 a try that
// fails returns at once.
bool Database::ready() {
  // Only a lock of another program is worth another try: it ends on its
  // own, while a damaged file stays damaged.
  if (!usable_ && busy_) setUp();
  return usable_;
}

Database::~Database() {
  // The queue's last try uses this connection: it ends first.
  queue_.finish();
  // Prepared queries belong to the connection and have to go before it closes. The name is read
  // while db_ is still valid, and db_ is then emptied, because removeDatabase expects that no
  // QSqlDatabase copy or query still uses the connection.
  kept_.clear();
  const QString name = db_.connectionName();
  db_.close();
  db_ = QSqlDatabase();
  QSqlDatabase::removeDatabase(name);
}

// Keeps the error of the failed statement in setUpError_, from which setUp() takes both the cause
// and the text.
bool Database::setUpStep(const QString& statement) {
  QSqlQuery query(db_);
  if (query.exec(statement)) return true;
  setUpError_ = query.lastError();
  return false;
}

// The journal mode is stored in the file, but synchronous holds for this connection only, so both
// are set at each set-up.
bool Database::useWriteAheadLog() {
  // Every download writes its row several times (start, size, finish): with
  // a write-ahead log a commit needs no sync of its own, and a crash of the
  // program still loses nothing that was committed.
  return setUpStep(QStringLiteral("PRAGMA journal_mode=WAL")) && setUpStep(QStringLiteral("PRAGMA synchronous=NORMAL"));
}

// Can run on a new, an old or a half-made file: each step changes only what is not there yet. The
// order counts, as the column check needs the library table and the version check the config
// table.
bool Database::createTables() {
  if (!setUpStep(kCreateLibrary) || !setUpStep(kCreateConfig)) return false;
  // Libraries made before failures were kept get the column on first open.
  if (db_.record(QStringLiteral("library")).indexOf(QStringLiteral("errorcode")) < 0 &&
      !setUpStep(QStringLiteral("ALTER TABLE library ADD COLUMN errorcode INTEGER default 0")))
    return false;
  QSqlQuery version = prepared(QStringLiteral("SELECT value FROM config WHERE param = 'dbversion'"), {});
  if (!version.exec()) {
    setUpError_ = version.lastError();
    return false;
  }
  // A version row already there is left as it is; only a library without one gets '1'.
  if (version.next()) return true;
  return setUpStep(QStringLiteral("INSERT INTO config(param, value) VALUES('dbversion', '1')"));
}

// Tells the queue when the library cannot be opened, so that the problem is known there as well
// and not just to the caller that gets false.
bool Database::readyToWrite() {
  if (ready()) return true;
  queue_.noteOpenProblem();
  return false;
}

bool Database::run(QSqlQuery& query) {
  if (!readyToWrite()) return false;
  if (query.exec()) {
    queue_.clearWriteProblem();
    return true;
  }
  qWarning().noquote() << "Database::exec failed" << query.lastQuery() << query.lastError().text();
  queue_.noteWriteFailure(query.lastError());
  return false;
}

void Database::exec(const QString& statement) { queue_.write(LibraryWrite::statement(statement)); }

sqlite3* Database::connection() const { return LibraryRows::handleOf(db_); }

// complete is set to false before anything is read, so a caller that passes it does not take a
// failed read for an empty library. The callers hold mutex_ already; it is not taken here.
QVector<LibraryItemPtr> Database::selectItems(const QString& statement, const QVector<int>& values, bool* complete) {
  if (complete) *complete = false;
  return LibraryRows::select(ready() ? connection() : nullptr, statement, values, complete);
}

QVector<LibraryItemPtr> Database::selectLibraryItems(bool* complete) {
  QMutexLocker lock(&mutex_);
  return selectItems(LibraryRows::selectStatement(), {}, complete);
}

// Pages by id instead of by offset: if one piece ends at fileId 312, the next asks for ids above
// 312, and rows added or removed meanwhile shift nothing. The appended AND relies on
// selectStatement() ending inside a WHERE clause.
QVector<LibraryItemPtr> Database::selectLibraryItems(int afterFileId, int limit, bool* complete) {
  QMutexLocker lock(&mutex_);
  return selectItems(LibraryRows::selectStatement() + QStringLiteral(" AND fileId > ? ORDER BY fileId LIMIT ?"),
                     {afterFileId, limit}, complete);
}

LibraryItemPtr Database::selectLibraryItem(int fileId) {
  QMutexLocker lock(&mutex_);
  // Library ids start at 1. The model gives new rows provisional ids below -1 until they are
  // stored, and those have no row to look for.
  if (fileId <= 0) return LibraryItemPtr();
  return LibraryRows::row(ready() ? connection() : nullptr, fileId);
}

void Database::bind(QSqlQuery& query, Bindings values) {
  for (const auto& [name, value] : values) query.bindValue(QLatin1String(name), value);
}

QSqlQuery Database::prepared(const QString& statement, Bindings values) {
  QSqlQuery query(db_);
  query.setForwardOnly(true);
  query.prepare(statement);
  bind(query, values);
  return query;
}

bool Database::isPassing(int sqliteCode) const { return SqliteCause::isPassingAt(path_, sqliteCode); }

// Makes one write on the connection at once. On failure it returns false with the reason in error;
// insertId is filled only after a success and may be null.
bool Database::writeNow(const LibraryWrite& pending, QSqlError* error, int* insertId) {
  const QString statement = pending.sql();
  QSqlQuery fresh(db_);
  QSqlQuery* query = &fresh;
  // The statements every download makes are prepared once; a removal's
  // differs with its number of ids.
  const bool keepPrepared = pending.ids().isEmpty();
  // Looked up by the SQL text itself, so writes of the same kind share one prepared query and
  // differ only in their bound values. A removal of three ids and one of four have different
  // texts, and keeping each would let the store grow.
  auto kept = keepPrepared ? kept_.find(statement) : kept_.end();
  if (keepPrepared && kept != kept_.end()) {
    query = &kept.value();
  } else {
    fresh.setForwardOnly(true);
    if (!fresh.prepare(statement)) {
      *error = fresh.lastError();
      return false;
    }
    // From here on the pointer means the stored query, which the next write with this text finds
    // again.
    if (keepPrepared) query = &kept_.insert(statement, fresh).value();
  }
  pending.bindTo(*query);
  const bool done = query->exec();
  if (!done) *error = query->lastError();
  if (done && insertId) *insertId = query->lastInsertId().toInt();
  // Resets the statement so that a kept query holds no lock between writes. It comes last, because
  // the error and the insert id have to be read while the query is still active.
  query->finish();
  return done;
}

// Gives a refused library a fresh connection. It goes on in two cases: the library is usable but
// its connection is read-only, or it could not be used for a reason other than a lock.
void Database::reopenIfRefused() {
  // A lock of another program is tried again by ready(); a file that was
  // opened read-only stays so however its folder changes.
  sqlite3* handle = usable_ ? connection() : nullptr;
  const bool readOnly = handle && sqlite3_db_readonly(handle, "main") == 1;
  if (path_.isEmpty() || (usable_ && !readOnly) || (!usable_ && busy_)) return;
  // The kept queries were prepared on the old connection and would be useless on the new one;
  // writeNow prepares them again as they are needed.
  kept_.clear();
  db_.close();
  // The library's own folder under the data root could not be made then.
  const QString folder = QFileInfo(path_).absolutePath() + '/';
  // Only the program's own database folder is created; a library at a path of the caller's choice
  // gets no folders made for it.
  if (folder == StoragePath::databaseDir()) QDir().mkpath(folder);
  setUp();
}

int Database::libraryInsert(const QString& title, qint64 filesize, const QString& format, const QString& duration,
                            const QString& quality, const QString& meta, const QString& temp_filename,
                            const QString& filepath, const QString& downloadUrl, const QString& sourceUrl,
                            const QString& thumbnail, int media_type) {
  return queue_.insertNow(LibraryWrite::insert(title, filesize, format, duration, quality, meta, temp_filename,
                                               filepath, downloadUrl, sourceUrl, thumbnail, media_type));
}

// Returns the write's ticket, while taken is attached to the write before the queue gets it. No
// fileId is passed, since the table assigns it, so the caller's item has no library id until then.
Database::Write Database::insertLibraryItem(const LibraryItem& item, Settled taken) {
  LibraryWrite pending = LibraryWrite::insert(item.title, item.filesize, item.format, item.duration, item.quality,
                                              item.meta, item.temp_filename, item.filepath, item.downloadUrl,
                                              item.sourceUrl, item.thumbnail, item.media_type);
  pending.settled = std::move(taken);
  return queue_.insert(std::move(pending));
}

void Database::removeLibraryItem(int fileId) { removeLibraryItems({fileId}); }

// keep lists the rows that have to survive although they may count as finished. settled and waits
// travel with the write, so the caller can tell a clearing that is over from one that is held up.
void Database::clearFinishedRows(const QList<int>& keep, Settled settled, std::function<void()> waits) {
  LibraryWrite clearing = LibraryWrite::clearFinished(QVector<int>(keep.cbegin(), keep.cend()));
  clearing.settled = std::move(settled);
  clearing.waits = std::move(waits);
  queue_.write(std::move(clearing));
}

void Database::updateDownloadInfo(int fileId, int media_type, const QString& meta, const QString& duration,
                                  const QString& quality, const QString& downloadUrl, const QString& temp_filename) {
  queue_.write(LibraryWrite::downloadInfo(fileId, media_type, meta, duration, quality, downloadUrl, temp_filename));
}

Database::Write Database::updateFileInfoAndPath(int fileId, qint64 filesize, int media_type, const QString& duration,
                                                const QString& filepath, Settled settled) {
  LibraryWrite pending = LibraryWrite::fileInfoAndPath(fileId, filesize, media_type, duration, filepath);
  pending.settled = std::move(settled);
  return queue_.write(std::move(pending));
}

void Database::updateFileInfo(int fileId, qint64 filesize, int media_type, const QString& duration) {
  queue_.write(LibraryWrite::fileInfo(fileId, filesize, media_type, duration));
}

void Database::updateErrorCode(int fileId, int code) { queue_.write(LibraryWrite::errorCode(fileId, code)); }

bool Database::hasConfig(const QString& param) {
  QSqlQuery query = prepared(QStringLiteral("SELECT value FROM config WHERE param = :param;"), {{":param", param}});
  return run(query) && query.next();
}

void Database::setConfig(const QString& param, const QString& value) {
  // The statement is chosen now and run by the queue; both forms bind the same two names, so one
  // set of values serves either.
  const QString statement = hasConfig(param)
                                ? QStringLiteral("UPDATE config SET value = :value WHERE param = :param")
                                : QStringLiteral("INSERT INTO config(param, value) VALUES(:param, :value)");
  queue_.write(
      LibraryWrite::statement(statement, {{QStringLiteral(":param"), param}, {QStringLiteral(":value"), value}}));
}

// Tells three outcomes apart: no value when the library is not usable or the query fails, an empty
// string when the parameter has no row, else its text. error is written only when the query fails.
// It looks at usable_ and not at ready(), so asking for a setting does not set up a locked library
// again.
std::optional<QString> Database::config(const QString& param, QSqlError* error) {
  if (!usable_) return std::nullopt;
  QSqlQuery query = prepared(QStringLiteral("SELECT value FROM config WHERE param = :param"), {{":param", param}});
  if (!query.exec()) {
    *error = query.lastError();
    return std::nullopt;
  }
  return query.next() ? query.value(0).toString() : QString();
}
