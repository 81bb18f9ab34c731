#include "core/database.h"

#include <QDebug>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QMutexLocker>
#include <QSqlError>
#include <QSqlQuery>
#include <QSqlDriver>
#include <QSqlRecord>
#include <QStorageInfo>
#include <QVariant>
#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include "core/app_config.h"
#include "core/build_settings.h"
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
const QString kCreateConfig = QStringLiteral(
    "CREATE TABLE IF NOT EXISTS config ( id  INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL, param  TEXT NOT "
    "NULL, value  TEXT NOT NULL)");
const QString kSelectItems = QStringLiteral(
    "SELECT fileId, title, filesize, downloadUrl, sourceUrl, format, media_type, duration, createtm, "
    "filepath, temp_filename, filestate, quality, meta, thumbnail, errorcode  FROM library WHERE filestate != 2");
// The createtm column holds SQLite's datetime('now', 'localtime') form,
// "2024-05-01 12:30:00"; items show LibraryItem::kCreateTimeFormat,
// "2024/05/01 12:30". Other texts are shown as stored.
QString displayTime(const QString& stored) {
  const bool sqliteForm = stored.size() == 19 && stored[4] == '-' && stored[7] == '-' && stored[10] == ' ' &&
                          stored[13] == ':' && stored[16] == ':';
  if (!sqliteForm) return stored;
  QString shown = stored.left(16);
  shown[4] = '/';
  shown[7] = '/';
  return shown;
}
// Ids per removal statement, well below SQLite's limit of bound values.
constexpr int kIdsPerStatement = 500;

// A write held up by another program is kept and tried again (see
// retryPending): it never waits here, on the window's thread.
constexpr int kBusyTimeoutMs = 0;
// Kept writes are tried for about five minutes: a program holding the
// library (a backup, a browser) mostly lets go within that time, and a
// full or read-only disk that stays so is not tried for ever.
constexpr int kRetryIntervalMs = 2000;
constexpr int kRetryAttempts = 150;
// A worker's own connection may wait for another program's lock.
constexpr int kWorkerBusyTimeoutMs = 30000;
constexpr int kLockPollMs = 20;
// SQLite's primary result codes, as the driver reports them.
constexpr int kSqliteBusy = 5;
constexpr int kSqliteLocked = 6;
constexpr int kSqliteReadOnly = 8;
constexpr int kSqliteIoErr = 10;
constexpr int kSqliteCorrupt = 11;
constexpr int kSqliteFull = 13;
constexpr int kSqliteNotADatabase = 26;
// Below this much room on the library's disk a start warns: every write
// needs a few pages of the file and of its write-ahead log.
constexpr qint64 kLeastRoom = 1024 * 1024;

// An existing file or folder that this process may not write (its mode, a
// read-only mount); the effective user counts, as for the writes themselves.
bool refusesWrites(const QString& path) {
  if (::faccessat(AT_FDCWD, QFile::encodeName(path).constData(), W_OK, AT_EACCESS) == 0) return false;
  return errno == EACCES || errno == EROFS || errno == EPERM;
}

sqlite3* handleOf(const QSqlDatabase& db) {
  const QVariant handle = db.driver() ? db.driver()->handle() : QVariant();
  if (!handle.isValid() || qstrcmp(handle.typeName(), "sqlite3*") != 0) return nullptr;
  return *static_cast<sqlite3* const*>(handle.constData());
}

// A worker's connection waits for another program's lock as SQLite's busy
// timeout would, and says once that it waits.
struct LockWait {
  QString path;
  QElapsedTimer waited;
};

int waitForLock(void* data, int tries) {
  auto* wait = static_cast<LockWait*>(data);
  if (!wait->waited.isValid()) {
    wait->waited.start();
    qInfo().noquote() << "Database::removeFinishedRows waits for another program's lock on" << wait->path;
  }
  if (tries > 0 && wait->waited.elapsed() >= kWorkerBusyTimeoutMs) return 0;
  sqlite3_sleep(kLockPollMs);
  return 1;
}

bool isBusy(const QSqlError& error) {
  const int code = error.nativeErrorCode().toInt() & 0xff;
  return code == kSqliteBusy || code == kSqliteLocked;
}

// The rows straight from SQLite: Qt's driver fetches every value of every
// row as UTF-16, a conversion SQLite makes character by character and that
// costs more than all the rest of the read.
class Row {
 public:
  explicit Row(sqlite3_stmt* statement) : statement_(statement) {}
  QString text(int column) const {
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
    const auto of = [&at](const char* name) { return at.value(name, -1); };
    fileId = of("fileId"), title = of("title"), filesize = of("filesize"), format = of("format");
    duration = of("duration"), quality = of("quality"), meta = of("meta"), createtm = of("createtm");
    media_type = of("media_type"), sourceUrl = of("sourceUrl"), filepath = of("filepath");
    thumbnail = of("thumbnail"), downloadUrl = of("downloadUrl"), temp_filename = of("temp_filename");
    errorcode = of("errorcode");
  }
  int fileId, title, filesize, format, duration, quality, meta, createtm, media_type, sourceUrl, filepath,
      thumbnail, downloadUrl, temp_filename, errorcode;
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
  if (item->isDownloading()) {
    item->downloadUrl = row.text(c.downloadUrl);
    item->temp_filename = row.text(c.temp_filename);
    // A download that had failed is still failed, with its code.
    const int failure = int(row.number(c.errorcode));
    if (failure != 0) {
      item->setHttpCode(failure);
      item->state_ = FILE_ERROR;
    }
  }
  return item;
}

}  // namespace

QSharedPointer<Database> Database::instance() {
  static QSharedPointer<Database> self(new Database(StoragePath::databaseFile(libraryName())));
  return self;
}

QString Database::libraryName() {
  // Fixed, never taken from the configuration: a missing or damaged
  // configuration must not open a second, empty library beside the user's.
  return QStringLiteral("Fetchora");
}

Database::Database(const QString& path) : retryAttempts_(kRetryAttempts), path_(path) {
  db_ = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"));
  db_.setDatabaseName(path);
  db_.setUserName(QStringLiteral("root"));
  db_.setPassword(buildsettings::databasePassword());
  // Another program holding the file (a backup, an SQLite browser) makes a
  // statement fail at once, not wait SQLite's default of five seconds.
  db_.setConnectOptions(QStringLiteral("QSQLITE_BUSY_TIMEOUT=%1").arg(kBusyTimeoutMs));
  retryTimer_.setInterval(kRetryIntervalMs);
  QObject::connect(&retryTimer_, &QTimer::timeout, [this] { retryPending(); });
  setUp();
}

void Database::setUp() {
  QString reason;
  busy_ = false;
  if (path_.isEmpty()) {
    reason = StoragePath::dataRootProblem();
  } else if (!db_.isOpen() && !db_.open()) {
    reason = db_.lastError().text();
  } else if (!useWriteAheadLog() || !createTables()) {
    busy_ = isBusy(setUpError_);
    reason = setUpError_.text();
  }
  usable_ = reason.isEmpty();
  problem_.clear();
  takesNoWrites_ = false;
  if (usable_) {
    problem_ = writeRisk();
    takesNoWrites_ = !problem_.isEmpty();
    if (!problem_.isEmpty()) qWarning().noquote() << "Database::open:" << path_ << problem_;
    return;
  }
  const QString name = QFileInfo(path_).fileName();
  const int code = setUpError_.nativeErrorCode().toInt() & 0xff;
  if (busy_) {
    problem_ = QStringLiteral(
                   "Fetchora's library database %1 is in use by another program. New downloads are "
                   "refused until it is free; Fetchora tries again with the next one.")
                   .arg(name);
  } else if (code == kSqliteCorrupt || code == kSqliteNotADatabase) {
    problem_ = QStringLiteral(
                   "Fetchora's library database %1 is damaged or is not a Fetchora library (%2). It is left "
                   "as it is, and new downloads are turned off.")
                   .arg(name, reason);
  } else if (causeOf(code) == kSqliteReadOnly || causeOf(code) == kSqliteFull) {
    takesNoWrites_ = true;
    problem_ = causeText(code, reason) + QStringLiteral(" New downloads are turned off until it can be written.");
  } else {
    problem_ = QStringLiteral(
                   "Fetchora could not open its library database %1 (%2). New downloads are turned "
                   "off until the file can be opened.")
                   .arg(name, reason);
  }
  qWarning().noquote() << "Database::open failed:" << path_ << reason;
}

int Database::causeOf(int sqliteCode) const {
  const int code = sqliteCode & 0xff;
  // SQLite names a full disk or a read-only file only on some paths; an
  // open or I/O failure is told by what the file system says.
  if (code == kSqliteBusy || code == kSqliteLocked || code == kSqliteFull || code == kSqliteReadOnly ||
      code == kSqliteCorrupt || code == kSqliteNotADatabase)
    return code;
  const QString folder = QFileInfo(path_).absolutePath();
  const QStorageInfo disk(folder);
  if (refusesWrites(folder) || (QFileInfo::exists(path_) && refusesWrites(path_)) || disk.isReadOnly())
    return kSqliteReadOnly;
  if (disk.isValid() && disk.bytesAvailable() < kLeastRoom) return kSqliteFull;
  return code;
}

QString Database::causeText(int sqliteCode, const QString& detail) const {
  const QString name = QFileInfo(path_).fileName();
  const QString folder = QFileInfo(path_).absolutePath();
  switch (causeOf(sqliteCode)) {
    case kSqliteBusy:
    case kSqliteLocked:
      return QStringLiteral("Fetchora's library database %1 is in use by another program.").arg(name);
    case kSqliteReadOnly:
      return QStringLiteral("Fetchora's library database %1 is read-only: the file or its folder %2 cannot be written.")
          .arg(name, folder);
    case kSqliteFull:
      return QStringLiteral("The disk holding Fetchora's library database %1 (%2) is full.")
          .arg(name, QStorageInfo(folder).rootPath());
    default:
      return QStringLiteral("Fetchora's library database %1 could not be written (%2).").arg(name, detail);
  }
}

QString Database::writeRisk() {
  const QString folder = QFileInfo(path_).absolutePath();
  sqlite3* handle = connection();
  if ((handle && sqlite3_db_readonly(handle, "main") == 1) || refusesWrites(path_) || refusesWrites(folder) ||
      QStorageInfo(folder).isReadOnly())
    return causeText(kSqliteReadOnly, QString()) +
           QStringLiteral(" The library is shown, but new downloads are refused until it can be written.");
  const QStorageInfo disk(folder);
  if (disk.isValid() && disk.bytesAvailable() < kLeastRoom)
    return causeText(kSqliteFull, QString()) +
           QStringLiteral(" New downloads cannot be added, nor finished ones recorded, until there is room.");
  return QString();
}

void Database::noteWriteFailure(const QSqlError& error) {
  writeProblem_ = causeText(error.nativeErrorCode().toInt(), error.text());
}

bool Database::ready() {
  // Only a lock of another program is worth another try: it ends on its
  // own, while a damaged file stays damaged.
  if (!usable_ && busy_) setUp();
  return usable_;
}

Database::~Database() {
  // A last try; what the library still refuses is lost with the program,
  // as a completion is kept by its record.
  ownWork_ = 0;
  if (!retryPending()) {
    qWarning().noquote() << "Database: library writes not made at exit:" << pending_.size();
    giveUp();
  }
  retryTimer_.stop();
  kept_.clear();
  const QString name = db_.connectionName();
  db_.close();
  db_ = QSqlDatabase();
  QSqlDatabase::removeDatabase(name);
}

bool Database::setUpStep(const QString& statement) {
  QSqlQuery query(db_);
  if (query.exec(statement)) return true;
  setUpError_ = query.lastError();
  return false;
}

bool Database::useWriteAheadLog() {
  // Every download writes its row several times (start, size, finish): with
  // a write-ahead log a commit needs no sync of its own, and a crash of the
  // program still loses nothing that was committed.
  return setUpStep(QStringLiteral("PRAGMA journal_mode=WAL")) && setUpStep(QStringLiteral("PRAGMA synchronous=NORMAL"));
}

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
  if (version.next()) return true;
  return setUpStep(QStringLiteral("INSERT INTO config(param, value) VALUES('dbversion', '1')"));
}

bool Database::readyToWrite() {
  if (ready()) return true;
  writeProblem_ = problem_;
  return false;
}

bool Database::run(QSqlQuery& query) {
  if (!readyToWrite()) return false;
  if (query.exec()) {
    writeProblem_.clear();
    return true;
  }
  qWarning().noquote() << "Database::exec failed" << query.lastQuery() << query.lastError().text();
  noteWriteFailure(query.lastError());
  return false;
}

void Database::exec(const QString& statement) {
  PendingWrite pending;
  pending.statement = statement;
  write(std::move(pending));
}

sqlite3* Database::connection() const { return handleOf(db_); }

QVector<LibraryItemPtr> Database::selectItems(const QString& statement, const QVector<int>& values, bool* complete) {
  QVector<LibraryItemPtr> items;
  if (complete) *complete = false;
  sqlite3* connection = ready() ? this->connection() : nullptr;
  if (!connection) return items;
  sqlite3_stmt* query = nullptr;
  const QByteArray sql = statement.toUtf8();
  int status = sqlite3_prepare_v2(connection, sql.constData(), int(sql.size()), &query, nullptr);
  for (int i = 0; status == SQLITE_OK && i < values.size(); ++i) status = sqlite3_bind_int(query, i + 1, values[i]);
  if (status == SQLITE_OK) {
    const Columns columns(query);
    const Row row(query);
    while ((status = sqlite3_step(query)) == SQLITE_ROW) items.append(itemFromRow(row, columns));
  }
  if (status != SQLITE_DONE)
    qWarning().noquote() << "Database::exec failed" << statement << sqlite3_errmsg(connection);
  else if (complete)
    *complete = true;
  sqlite3_finalize(query);
  return items;
}

QVector<LibraryItemPtr> Database::selectLibraryItems(bool* complete) {
  QMutexLocker lock(&mutex_);
  return selectItems(kSelectItems, {}, complete);
}

QVector<LibraryItemPtr> Database::selectLibraryItems(int afterFileId, int limit, bool* complete) {
  QMutexLocker lock(&mutex_);
  return selectItems(kSelectItems + QStringLiteral(" AND fileId > ? ORDER BY fileId LIMIT ?"), {afterFileId, limit},
                     complete);
}

LibraryItemPtr Database::selectLibraryItem(int fileId) {
  QMutexLocker lock(&mutex_);
  if (fileId <= 0) return LibraryItemPtr();
  const QVector<LibraryItemPtr> items = selectItems(kSelectItems + QStringLiteral(" AND fileId = ?"), {fileId});
  return items.isEmpty() ? LibraryItemPtr() : items.first();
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

bool Database::isPassing(const QSqlError& error) const {
  const int code = causeOf(error.nativeErrorCode().toInt());
  return code == kSqliteBusy || code == kSqliteLocked || code == kSqliteFull || code == kSqliteReadOnly ||
         code == kSqliteIoErr;
}

bool Database::runWrite(const PendingWrite& pending, QSqlError* error, int* insertId) {
  QSqlQuery fresh(db_);
  QSqlQuery* query = &fresh;
  if (!pending.named.isEmpty()) {
    auto kept = kept_.find(pending.statement);
    if (kept == kept_.end()) {
      QSqlQuery made(db_);
      made.setForwardOnly(true);
      if (!made.prepare(pending.statement)) {
        *error = made.lastError();
        return false;
      }
      kept = kept_.insert(pending.statement, made);
    }
    query = &kept.value();
    for (const auto& [name, value] : pending.named) query->bindValue(name, value);
  } else {
    fresh.setForwardOnly(true);
    if (!fresh.prepare(pending.statement)) {
      *error = fresh.lastError();
      return false;
    }
    for (const QVariant& value : pending.positional) fresh.addBindValue(value);
  }
  const bool done = query->exec();
  if (!done) *error = query->lastError();
  if (done && insertId) *insertId = query->lastInsertId().toInt();
  query->finish();
  return done;
}

Database::Write Database::write(const QString& statement, Bindings values, Settled settled) {
  PendingWrite pending;
  pending.statement = statement;
  pending.settled = std::move(settled);
  for (const auto& [name, value] : values) pending.named.append({QLatin1String(name), value});
  return write(std::move(pending));
}

Database::Write Database::write(PendingWrite pending) {
  // Behind a waiting write, a later one waits too: it must not land first.
  // Behind the program's own work it waits as well, rather than meet the
  // lock that work holds.
  if (pending_.isEmpty() && ownWork_ == 0) {
    QSqlError error;
    if (ready() && runWrite(pending, &error)) {
      writeProblem_.clear();
      settle(pending, true);
      return kWritten;
    }
    if (!usable_) {
      writeProblem_ = problem_;
      if (!busy_) {
        settle(pending, false);
        return kFailed;
      }
    } else {
      qWarning().noquote() << "Database::exec failed" << pending.statement << error.text();
      noteWriteFailure(error);
      if (!isPassing(error)) {
        settle(pending, false);
        return kFailed;
      }
    }
  }
  return keep(std::move(pending));
}

Database::Write Database::keep(PendingWrite pending) {
  if (pending_.size() >= kMostPendingWrites) {
    if (refusedForRoom_++ == 0)
      qWarning().noquote() << "Database:" << pending_.size() << "writes wait for the library; later ones are not made";
    settle(pending, false);
    return kFailed;
  }
  pending_.append(std::move(pending));
  if (!retryTimer_.isActive() && ownWork_ == 0) retryTimer_.start();
  return ++lastTicket_;
}

void Database::settle(const PendingWrite& pending, bool written, int insertId) {
  if (pending.settled) pending.settled(written, insertId);
}

bool Database::retryPending() {
  if (ownWork_ > 0) return pending_.isEmpty();
  bool closed = false;
  while (!pending_.isEmpty()) {
    if (!ready()) {
      writeProblem_ = problem_;
      closed = true;
      break;
    }
    QSqlError error;
    int insertId = 0;
    if (runWrite(pending_.first(), &error, &insertId)) {
      writeProblem_.clear();
      failedTries_ = 0;
      settle(pending_.takeFirst(), true, insertId);
      continue;
    }
    noteWriteFailure(error);
    if (isPassing(error)) {
      closed = true;
      break;
    }
    // Refused for good (a constraint, a damaged page): it is not made, and
    // its caller learns so; the writes behind it go on.
    qWarning().noquote() << "Database::exec failed" << pending_.first().statement << error.text();
    settle(pending_.takeFirst(), false);
  }
  if (closed && ++failedTries_ >= retryAttempts_) giveUp();
  if (pending_.isEmpty()) {
    retryTimer_.stop();
    failedTries_ = 0;
    if (refusedForRoom_ > 0)
      qWarning().noquote() << "Database:" << refusedForRoom_ << "writes were not made: too many waited";
    refusedForRoom_ = 0;
  }
  return pending_.isEmpty();
}

void Database::giveUp() {
  if (pending_.isEmpty()) return;
  qWarning().noquote() << "Database: the library stayed closed;" << pending_.size()
                       << "waiting writes are not made:" << writeProblem_;
  retryTimer_.stop();
  failedTries_ = 0;
  const QList<PendingWrite> lost = std::move(pending_);
  pending_.clear();
  for (const PendingWrite& pending : lost) settle(pending, false);
}

void Database::setRetryLimit(int attempts, int intervalMs) {
  retryAttempts_ = qMax(1, attempts);
  retryTimer_.setInterval(intervalMs);
}

void Database::ownWorkBegins() {
  ++ownWork_;
  retryTimer_.stop();
}

void Database::ownWorkEnded() {
  if (ownWork_ == 0 || --ownWork_ > 0) return;
  if (!retryPending() && !retryTimer_.isActive()) retryTimer_.start();
}

void Database::reopenIfRefused() {
  // A lock of another program is tried again by ready(); a file that was
  // opened read-only stays so however its folder changes.
  sqlite3* handle = usable_ ? connection() : nullptr;
  const bool readOnly = handle && sqlite3_db_readonly(handle, "main") == 1;
  if (path_.isEmpty() || (usable_ && !readOnly) || (!usable_ && busy_)) return;
  kept_.clear();
  db_.close();
  // The library's own folder under the data root could not be made then.
  const QString folder = QFileInfo(path_).absolutePath() + '/';
  if (folder == StoragePath::databaseDir()) QDir().mkpath(folder);
  setUp();
}

Database::PendingWrite Database::insertWrite(const QString& title, qint64 filesize, const QString& format,
                                             const QString& duration, const QString& quality, const QString& meta,
                                             const QString& temp_filename, const QString& filepath,
                                             const QString& downloadUrl, const QString& sourceUrl,
                                             const QString& thumbnail, int media_type) {
  PendingWrite pending;
  pending.statement =
      QStringLiteral("INSERT INTO library(title,filesize,format,duration,quality,meta,media_type,downloadUrl,"
                     "sourceUrl,temp_filename,filepath,thumbnail) values( :title,:filesize,:format,:duration,"
                     ":quality,:meta,:media_type,:downloadUrl,:sourceUrl,:temp_filename,:filepath,:thumbnail)");
  pending.named = {{QStringLiteral(":title"), title},
                   {QStringLiteral(":filesize"), filesize},
                   {QStringLiteral(":format"), format},
                   {QStringLiteral(":duration"), duration},
                   {QStringLiteral(":quality"), quality},
                   {QStringLiteral(":meta"), meta},
                   {QStringLiteral(":media_type"), media_type},
                   {QStringLiteral(":downloadUrl"), downloadUrl},
                   {QStringLiteral(":sourceUrl"), sourceUrl},
                   {QStringLiteral(":temp_filename"), temp_filename},
                   {QStringLiteral(":filepath"), filepath},
                   {QStringLiteral(":thumbnail"), thumbnail}};
  return pending;
}

int Database::insertNow(const PendingWrite& pending) {
  if (!readyToWrite()) return 0;
  QSqlError error;
  int fileId = 0;
  if (runWrite(pending, &error, &fileId) && fileId > 0) {
    writeProblem_.clear();
    return fileId;
  }
  qWarning().noquote() << pending.statement;
  qWarning().noquote() << "Database::libraryInsert SQL exec Error:" << error.text();
  noteWriteFailure(error);
  return 0;
}

int Database::libraryInsert(const QString& title, qint64 filesize, const QString& format, const QString& duration,
                            const QString& quality, const QString& meta, const QString& temp_filename,
                            const QString& filepath, const QString& downloadUrl, const QString& sourceUrl,
                            const QString& thumbnail, int media_type) {
  return insertNow(insertWrite(title, filesize, format, duration, quality, meta, temp_filename, filepath, downloadUrl,
                               sourceUrl, thumbnail, media_type));
}

void Database::insertLibraryItem(const LibraryItem& item, std::function<void(int fileId)> taken) {
  PendingWrite pending = insertWrite(item.title, item.filesize, item.format, item.duration, item.quality, item.meta,
                                     item.temp_filename, item.filepath, item.downloadUrl, item.sourceUrl,
                                     item.thumbnail, item.media_type);
  pending.settled = [taken = std::move(taken)](bool written, int insertId) { taken(written ? insertId : 0); };
  // A folder or disk that could not be written at start may be writable now.
  reopenIfRefused();
  // The writes kept before it go first; what keeps them waiting now (another
  // program's lock, a full or read-only disk) would refuse this row too.
  if (ownWork_ == 0 && !pending_.isEmpty()) retryPending();
  if (ownWork_ > 0) {
    keep(std::move(pending));
    return;
  }
  if (!pending_.isEmpty()) {
    settle(pending, false);
    return;
  }
  const int fileId = insertNow(pending);
  settle(pending, fileId > 0, fileId);
}

void Database::removeLibraryItems(const QList<int>& ids) {
  for (int start = 0; start < ids.size(); start += kIdsPerStatement) {
    const QList<int> chunk = ids.mid(start, kIdsPerStatement);
    QStringList marks;
    PendingWrite pending;
    for (int id : chunk) {
      marks.append(QStringLiteral("?"));
      pending.positional.append(id);
    }
    pending.statement = QStringLiteral("UPDATE library SET filestate = 2 WHERE fileId in (%1);").arg(marks.join(','));
    write(std::move(pending));
  }
}

void Database::removeLibraryItem(int fileId) { removeLibraryItems({fileId}); }

QString Database::removeFinishedRows(const QString& path, const QList<int>& keep) {
  static std::atomic<int> serial{0};
  const QString name = QStringLiteral("library-clear-%1").arg(++serial);
  QString problem;
  {
    QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
    db.setDatabaseName(path);
    LockWait wait{path, QElapsedTimer()};
    QStringList marks;
    for (int i = 0; i < keep.size(); ++i) marks.append(QStringLiteral("?"));
    const QString kept = keep.isEmpty() ? QString() : QStringLiteral(" AND fileId NOT IN (%1)").arg(marks.join(','));
    const bool open = db.open();
    if (sqlite3* handle = open ? handleOf(db) : nullptr) sqlite3_busy_handler(handle, &waitForLock, &wait);
    QSqlQuery begin(db);
    if (!open) {
      problem = db.lastError().text();
    } else if (!begin.exec(QStringLiteral("BEGIN IMMEDIATE"))) {
      problem = begin.lastError().text();
    } else {
      QSqlQuery clear(db);
      clear.prepare(QStringLiteral("UPDATE library SET filestate = 2 WHERE filestate != 2 AND (media_type & %1) = 0")
                        .arg(int(MEDIA_DOWNLOADING)) +
                    kept);
      for (int id : keep) clear.addBindValue(id);
      QSqlQuery end(db);
      if (!clear.exec())
        problem = clear.lastError().text();
      else if (!end.exec(QStringLiteral("COMMIT")))
        problem = end.lastError().text();
      if (!problem.isEmpty()) QSqlQuery(db).exec(QStringLiteral("ROLLBACK"));
    }
    if (!problem.isEmpty()) qWarning().noquote() << "Database::removeFinishedRows failed:" << problem;
    db.close();
  }
  QSqlDatabase::removeDatabase(name);
  return problem;
}

void Database::updateDownloadInfo(int fileId, int media_type, const QString& meta, const QString& duration,
                                  const QString& quality, const QString& downloadUrl,
                                  const QString& temp_filename) {
  write(QStringLiteral("UPDATE library SET meta = :meta, duration = :duration, quality = :quality, "
                       "downloadUrl = :downloadUrl, temp_filename = :temp_filename, media_type = :media_type "
                       "WHERE fileId = :fileId"),
        {{":meta", meta},
         {":duration", duration},
         {":quality", quality},
         {":downloadUrl", downloadUrl},
         {":temp_filename", temp_filename},
         {":media_type", media_type},
         {":fileId", fileId}});
}

Database::Write Database::updateFileInfoAndPath(int fileId, qint64 filesize, int media_type, const QString& duration,
                                                const QString& filepath, Settled settled) {
  return write(QStringLiteral("UPDATE library SET filesize = :filesize, media_type = :media_type, "
                              "duration = :duration, filepath = :filepath WHERE fileId = :fileId"),
               {{":filesize", filesize},
                {":media_type", media_type},
                {":duration", duration},
                {":filepath", filepath},
                {":fileId", fileId}},
               std::move(settled));
}

void Database::updateFileInfo(int fileId, qint64 filesize, int media_type, const QString& duration) {
  write(QStringLiteral("UPDATE library SET filesize = :filesize, media_type = :media_type, "
                       "duration = :duration WHERE fileId = :fileId"),
        {{":filesize", filesize}, {":media_type", media_type}, {":duration", duration}, {":fileId", fileId}});
}

void Database::updateErrorCode(int fileId, int code) {
  write(QStringLiteral("UPDATE library SET errorcode = :code WHERE fileId = :fileId"),
        {{":code", code}, {":fileId", fileId}});
}

bool Database::hasConfig(const QString& param) {
  QSqlQuery query = prepared(QStringLiteral("SELECT value FROM config WHERE param = :param;"), {{":param", param}});
  return run(query) && query.next();
}

void Database::setConfig(const QString& param, const QString& value) {
  write(hasConfig(param) ? QStringLiteral("UPDATE config SET value = :value WHERE param = :param")
                         : QStringLiteral("INSERT INTO config(param, value) VALUES(:param, :value)"),
        {{":param", param}, {":value", value}});
}
