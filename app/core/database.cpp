#include "core/database.h"

#include <QDebug>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonValue>
#include <QMutexLocker>
#include <QSqlError>
#include <QSqlQuery>
#include <QSqlDriver>
#include <QSqlRecord>
#include <QStorageInfo>
#include <QVariant>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/app_config.h"
#include "core/build_settings.h"
#include "core/kill_step.h"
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

// A write held up by another program is kept and tried again (see
// retryPending): it never waits here, on the window's thread.
constexpr int kBusyTimeoutMs = 0;
// Kept writes are tried for about five minutes: a program holding the
// library (a backup, a browser) mostly lets go within that time, and a
// full or read-only disk that stays so is not tried for ever.
constexpr int kRetryIntervalMs = 2000;
constexpr int kRetryAttempts = 150;
constexpr int kLockPollMs = 20;
// SQLite's primary result codes, as the driver reports them.
constexpr int kSqliteBusy = 5;
constexpr int kSqliteLocked = 6;
constexpr int kSqliteReadOnly = 8;
constexpr int kSqliteIoErr = 10;
constexpr int kSqliteCorrupt = 11;
constexpr int kSqliteFull = 13;
constexpr int kSqliteCantOpen = 14;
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

// The SQLite code that says why a statement on the library at `path`
// failed: SQLite names a full disk or a read-only file only on some paths;
// an open or I/O failure is told by what the file system says.
int causeAt(const QString& path, int sqliteCode) {
  const int code = sqliteCode & 0xff;
  if (code == kSqliteBusy || code == kSqliteLocked || code == kSqliteFull || code == kSqliteReadOnly ||
      code == kSqliteCorrupt || code == kSqliteNotADatabase)
    return code;
  const QString folder = QFileInfo(path).absolutePath();
  const QStorageInfo disk(folder);
  if (refusesWrites(folder) || (QFileInfo::exists(path) && refusesWrites(path)) || disk.isReadOnly())
    return kSqliteReadOnly;
  if (disk.isValid() && disk.bytesAvailable() < kLeastRoom) return kSqliteFull;
  return code;
}

// Failures that end on their own (another program's lock, a full disk).
bool passingAt(const QString& path, int sqliteCode) {
  const int code = causeAt(path, sqliteCode);
  return code == kSqliteBusy || code == kSqliteLocked || code == kSqliteFull || code == kSqliteReadOnly ||
         code == kSqliteIoErr;
}

// The config parameter that holds the number of the last kept write the
// library has made.
const QString kMadeParam = QStringLiteral("keptwritesmade");
// A run of waiting writes: one transaction, on the worker, short enough
// that the window takes its outcome in one turn.
constexpr int kMostWritesPerRun = 500;
// How long one run waits for another program's lock; the timer tries again.
constexpr int kMostLockWaitMs = 1000;

sqlite3* handleOf(const QSqlDatabase& db) {
  const QVariant handle = db.driver() ? db.driver()->handle() : QVariant();
  if (!handle.isValid() || qstrcmp(handle.typeName(), "sqlite3*") != 0) return nullptr;
  return *static_cast<sqlite3* const*>(handle.constData());
}

// A worker's connection waits for another program's lock as SQLite's busy
// timeout would, for one try of the write queue, and until the program
// ends; it says once in the log that it waits.
struct LockWait {
  QString path;
  int waitMs;
  const std::atomic<bool>* stop;
  bool* told;
  QElapsedTimer waited;
};

int waitForLock(void* data, int tries) {
  auto* wait = static_cast<LockWait*>(data);
  if (wait->stop->load()) return 0;
  if (!wait->waited.isValid()) {
    wait->waited.start();
    if (!*wait->told)
      qInfo().noquote() << "Database: library writes wait for another program's lock on" << wait->path;
    *wait->told = true;
  }
  if (tries > 0 && wait->waited.elapsed() >= wait->waitMs) return 0;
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

Database::Database(const QString& path)
    : retryAttempts_(kRetryAttempts), path_(path), journalFile_(path, [this] { journalIdle(); }) {
  db_ = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"));
  db_.setDatabaseName(path);
  db_.setUserName(QStringLiteral("root"));
  db_.setPassword(buildsettings::databasePassword());
  // Another program holding the file (a backup, an SQLite browser) makes a
  // statement fail at once, not wait SQLite's default of five seconds.
  db_.setConnectOptions(QStringLiteral("QSQLITE_BUSY_TIMEOUT=%1").arg(kBusyTimeoutMs));
  retryTimer_.setInterval(kRetryIntervalMs);
  QObject::connect(&retryTimer_, &QTimer::timeout, [this] { retryPending(); });
  // One run of writes at a time, in the order of the writes.
  writeWork_.setMaxThreadCount(1);
  journalFile_.setSaveReport([this](int error) { journalSaved(error); });
  setUp();
  // What the last run could not make is read and made first, on the
  // worker: the window does not wait for it.
  readJournal();
}

void Database::readJournal() {
  // Parsing a large file holds whoever does it: the worker reads it, and
  // every write waits behind it meanwhile.
  if (journalFile_.path().isEmpty() || !StoragePath::isTaken(journalFile_.path())) return;
  auto read = std::make_shared<QList<LibraryWrite>>();
  journalRead_ = read;
  const QString path = journalFile_.path();
  const WriteJournal* file = &journalFile_;
  writeWork_.start([this, read, path, file] {
    *read = readKept(*file, path);
    QMetaObject::invokeMethod(
        &retryTimer_, [this, read] { journalReadEnded(read); }, Qt::QueuedConnection);
  });
}

QList<LibraryWrite> Database::readKept(const WriteJournal& file, const QString& path) {
  QList<LibraryWrite> kept;
  QString problem;
  const QJsonArray entries = file.read(&problem);
  if (!problem.isEmpty()) qWarning().noquote() << "Database:" << path << "is not read:" << problem;
  // The file never holds more than the program keeps there.
  const int taken = qMin(entries.size(), int(kMostJournaledWrites));
  if (entries.size() > taken)
    qWarning().noquote() << "Database:" << entries.size() - taken << "writes kept in" << path
                         << "are not made: the file holds more than" << kMostJournaledWrites;
  int refused = 0;
  QString firstWhy;
  for (int i = 0; i < taken; ++i) {
    QString why;
    if (std::optional<LibraryWrite> write = LibraryWrite::fromJson(entries.at(i).toObject(), &why)) {
      kept.append(write->detached());
    } else if (refused++ == 0) {
      firstWhy = why;
    }
  }
  if (refused > 0)
    qWarning().noquote() << "Database:" << refused << (refused == 1 ? "write" : "writes") << "kept in" << path
                         << "is not made:" << firstWhy;
  return kept;
}

void Database::journalReadEnded(std::shared_ptr<QList<LibraryWrite>> read) {
  if (!journalLoading() || read != journalRead_) return;
  journalRead_.reset();
  // Ahead of what waited in the file's place meanwhile.
  journal_ = *read + journal_;
  knowMade();
  retryPending();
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

int Database::causeOf(int sqliteCode) const { return causeAt(path_, sqliteCode); }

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
      if (detail.isEmpty()) return QStringLiteral("Fetchora's library database %1 could not be written.").arg(name);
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
  // A run under way stops (its transaction goes back) and is kept with the
  // rest.
  stopping_ = true;
  writeWork_.waitForDone();
  // Waited for: the file is read, and a run still set has come to its end.
  if (journalLoading()) journalReadEnded(journalRead_);
  if (run_) runEnded(run_);
  journalFile_.endWorker();
  numbersLanded();
  // A last try, here and now, without waiting for another program; what
  // the library still refuses waits in the file beside it for the next
  // start.
  while (next() && ready() && knowMade() && numberJournal()) {
    if (!startRun(true)) break;
  }
  if (waiting()) {
    qWarning().noquote() << "Database: library writes not made at exit:" << journal_.size() + pending_.size();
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

void Database::exec(const QString& statement) { write(LibraryWrite::statement(statement)); }

sqlite3* Database::connection() const { return handleOf(db_); }

QVector<LibraryItemPtr> Database::rowsOf(sqlite3* connection, const QString& statement, const QVector<int>& values,
                                        bool* complete) {
  QVector<LibraryItemPtr> items;
  if (complete) *complete = false;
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

QVector<LibraryItemPtr> Database::selectItems(const QString& statement, const QVector<int>& values, bool* complete) {
  if (complete) *complete = false;
  return rowsOf(ready() ? connection() : nullptr, statement, values, complete);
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

bool Database::isPassing(int sqliteCode) const { return passingAt(path_, sqliteCode); }

bool Database::isPassing(const QSqlError& error) const { return isPassing(error.nativeErrorCode().toInt()); }

bool Database::runWrite(const LibraryWrite& pending, QSqlError* error, int* insertId) {
  const QString statement = pending.sql();
  QSqlQuery fresh(db_);
  QSqlQuery* query = &fresh;
  // The statements every download makes are prepared once; a removal's
  // differs with its number of ids.
  const bool keepPrepared = pending.ids().isEmpty();
  auto kept = keepPrepared ? kept_.find(statement) : kept_.end();
  if (keepPrepared && kept != kept_.end()) {
    query = &kept.value();
  } else {
    fresh.setForwardOnly(true);
    if (!fresh.prepare(statement)) {
      *error = fresh.lastError();
      return false;
    }
    if (keepPrepared) query = &kept_.insert(statement, fresh).value();
  }
  pending.bindTo(*query);
  const bool done = query->exec();
  if (!done) *error = query->lastError();
  if (done && insertId) *insertId = query->lastInsertId().toInt();
  query->finish();
  return done;
}

int Database::journaledWrites() const {
  // A run under way from the file is still in the file.
  const int flying = run_ && runFromJournal_ ? int(std::count_if(flight_.cbegin(), flight_.cend(),
                                                                 [](const LibraryWrite& w) { return !w.withdrawn; }))
                                             : 0;
  return journal_.size() + flying;
}

bool Database::waiting() const { return journalLoading() || !journal_.isEmpty() || !pending_.isEmpty() || run_; }

bool Database::keptWritesUnderWay() const {
  return journalLoading() ||
         ((!journal_.isEmpty() || (run_ && runFromJournal_)) && failedTries_ == 0 && writeProblem_.isEmpty());
}

bool Database::waitsForOwnWork() const { return run_ || keptWritesUnderWay() || clearingWaits(); }

Database::Write Database::write(LibraryWrite pending) {
  // Behind a waiting write, a later one waits too: it must not land first.
  if (!waiting()) {
    if (!ready()) {
      writeProblem_ = problem_;
      if (!busy_) {
        settle(pending, Outcome::Refused);
        return kFailed;
      }
    } else if (pending.kind() == LibraryWrite::ClearFinished) {
      // A clearing may take long, or wait for another program's lock: it is
      // made on the worker even when nothing waits before it.
      pending_.append(std::move(pending));
      retryPending();
      return ++lastTicket_;
    } else {
      QSqlError error;
      int insertId = 0;
      if (runWrite(pending, &error, &insertId)) {
        writeProblem_.clear();
        settle(pending, Outcome::Made, insertId);
        return kWritten;
      }
      qWarning().noquote() << "Database::exec failed" << pending.sql() << error.text();
      noteWriteFailure(error);
      if (!isPassing(error)) {
        settle(pending, Outcome::Refused);
        return kFailed;
      }
    }
  }
  return keep(std::move(pending));
}

Database::Write Database::keep(LibraryWrite pending) {
  // Memory keeps a bounded number: the ones kept so far then wait in the
  // file, still ahead of this one.
  if (pending_.size() >= kMostPendingWrites) spill();
  pending_.append(std::move(pending));
  pending_.last().ticket = lastTicket_ + 1;
  if (!retryTimer_.isActive() && !run_ && !stopping_) retryTimer_.start();
  // A clearing behind writes that meet the library closed waits with them.
  LibraryWrite& kept = pending_.last();
  if (kept.kind() == LibraryWrite::ClearFinished && !writeProblem_.isEmpty() && kept.waits)
    std::exchange(kept.waits, nullptr)();
  return ++lastTicket_;
}

LibraryWrite* Database::next() {
  if (!journal_.isEmpty()) return &journal_.first();
  return pending_.isEmpty() ? nullptr : &pending_.first();
}

void Database::settle(LibraryWrite& pending, Outcome outcome, int insertId) {
  if (pending.settled) std::exchange(pending.settled, nullptr)(outcome, insertId);
}

void Database::number(LibraryWrite& pending) {
  if (madeKnown_ && !journalLoading() && pending.number() == 0) pending.setNumber(nextNumber_++);
}

QList<LibraryWrite> Database::moveToJournal() {
  QList<LibraryWrite> refused;
  int journaled = journaledWrites();
  for (LibraryWrite& pending : pending_) {
    if (pending.keptPastTheRun() && journaled < kMostJournaledWrites) {
      ++journaled;
      number(pending);
      journal_.append(std::move(pending));
    } else {
      refused.append(std::move(pending));
    }
  }
  pending_.clear();
  journalChanged_ = true;
  return refused;
}

void Database::spill() {
  QList<LibraryWrite> refused = moveToJournal();
  saveJournal();
  if (!refused.isEmpty())
    qWarning().noquote() << "Database:" << refused.size() << "waiting writes are not made: too many waited";
  for (LibraryWrite& pending : refused) settle(pending, Outcome::Refused);
}

void Database::giveUp() {
  if (journal_.isEmpty() && pending_.isEmpty()) return;
  qWarning().noquote() << "Database: the library stayed closed;" << journal_.size() + pending_.size()
                       << "waiting writes are kept in" << journalFile_.path() << "for later:" << writeProblem_;
  retryTimer_.stop();
  failedTries_ = 0;
  // The callers learn once the queue is as it stays: they may write again.
  for (LibraryWrite& pending : pending_) pending.waits = nullptr;
  QList<LibraryWrite> notKept = moveToJournal();
  // Kept only once the file holds them (journalSaved): until then, and
  // when it cannot be written, they wait here.
  for (LibraryWrite& pending : journal_) pending.givenUp = !pending.keptTold;
  QVector<Settled> refused;
  for (LibraryWrite& pending : notKept)
    if (pending.settled) refused.append(std::exchange(pending.settled, nullptr));
  saveJournal();
  givenUpAt_ = savesAsked_;
  for (const Settled& settled : refused) settled(Outcome::Refused, 0);
}

void Database::saveJournal() {
  // Not over the file before it is read: saved once it is.
  if (!journalChanged_ || journalLoading()) return;
  journalChanged_ = false;
  // A run under way from the file is not made yet: the file keeps it. The
  // lists are copied as they are now (shared until this thread changes
  // them) and turned into the file's text on its worker.
  const QList<LibraryWrite> flying = run_ && runFromJournal_ ? flight_ : QList<LibraryWrite>();
  const QList<LibraryWrite> kept = journal_;
  ++savesAsked_;
  journalFile_.replace([flying, kept] {
    QJsonArray entries;
    for (const LibraryWrite& pending : flying)
      if (!pending.withdrawn) entries.append(pending.toJson());
    for (const LibraryWrite& pending : kept) entries.append(pending.toJson());
    return entries;
  });
}

void Database::journalSaved(int error) {
  lastSaveFailed_ = error != 0;
  // Reports come in the order the replacements were asked; one asked before
  // the last give-up does not hold what was given up then.
  if (++savesReported_ < givenUpAt_) return;
  // A run under way from the file is still in the file.
  const auto givenUp = [this] {
    for (const QList<LibraryWrite>* queue : {&flight_, &journal_})
      if (std::any_of(queue->cbegin(), queue->cend(), [](const LibraryWrite& w) { return w.givenUp; })) return true;
    return false;
  };
  if (error != 0) {
    if (!givenUp()) return;
    const bool starts = journalProblem_.isEmpty();
    journalProblem_ = journalCause(error);
    // Nothing is kept for the next start: the writes wait in memory and
    // the library is tried for the rest of the run (given up again, the
    // file is tried again too).
    if (!retryTimer_.isActive() && !run_ && !stopping_) retryTimer_.start();
    if (starts && unsavedReport_) unsavedReport_();
    return;
  }
  // A file that could not be written before takes them now: the library
  // beside it may take them too, and is tried again.
  const bool mended = !std::exchange(journalProblem_, QString()).isEmpty();
  if (mended && !retryTimer_.isActive() && !run_ && !stopping_) retryTimer_.start();
  // Told, not settled: a kept write may still be made later in the run,
  // and its caller then hears of that too.
  QVector<Settled> kept;
  for (QList<LibraryWrite>* queue : {&flight_, &journal_})
    for (LibraryWrite& pending : *queue) {
      if (!std::exchange(pending.givenUp, false) || !pending.settled) continue;
      pending.keptTold = true;
      kept.append(pending.settled);
    }
  for (const Settled& settled : kept) settled(Outcome::Kept, 0);
}

QString Database::journalCause(int error) const {
  const QString folder = QFileInfo(journalFile_.path()).absolutePath();
  if (error == ENOSPC || error == EDQUOT)
    return QStringLiteral("The disk holding %1 (%2) is full.").arg(folder, QStorageInfo(folder).rootPath());
  if (error == EROFS || error == EACCES || error == EPERM)
    return QStringLiteral("The folder %1 cannot be written.").arg(folder);
  return QStringLiteral("%1 could not be written (%2).")
      .arg(journalFile_.path(), QString::fromLocal8Bit(std::strerror(error)));
}

void Database::journalIdle() {
  const bool landing = !unlanded_.isEmpty();
  numbersLanded();
  if (landing || !retryTimer_.isActive()) retryPending();
}

bool Database::knowMade() {
  if (madeKnown_) return true;
  if (!usable_) return false;
  QSqlQuery query = prepared(QStringLiteral("SELECT value FROM config WHERE param = :param"), {{":param", kMadeParam}});
  if (!query.exec()) {
    noteWriteFailure(query.lastError());
    return false;
  }
  made_ = query.next() ? query.value(0).toString().toLongLong() : 0;
  madeKnown_ = true;
  qint64 highest = made_;
  for (const QList<LibraryWrite>* queue : {&journal_, &pending_})
    for (const LibraryWrite& pending : *queue) highest = qMax(highest, pending.number());
  nextNumber_ = highest + 1;
  dropMade();
  return true;
}

void Database::dropMade() {
  const int before = journal_.size();
  journal_.erase(std::remove_if(journal_.begin(), journal_.end(),
                                [this](const LibraryWrite& kept) { return kept.number() > 0 && kept.number() <= made_; }),
                 journal_.end());
  if (journal_.size() == before) return;
  qInfo().noquote() << "Database:" << before - journal_.size() << "writes kept in" << journalFile_.path()
                    << "were made before";
  journalChanged_ = true;
  saveJournal();
}

bool Database::numberJournal() {
  if (!unlanded_.isEmpty()) return false;
  qint64 last = made_;
  bool renumbered = false;
  for (LibraryWrite& kept : journal_) {
    if (kept.number() <= last) {
      kept.setNumber(nextNumber_++);
      unlanded_.insert(kept.number());
      renumbered = true;
    }
    last = kept.number();
  }
  if (!renumbered) return true;
  // Numbered only in memory, a write of the file made now would be made
  // again by a start that reads the file as it is: the file gets the
  // numbers first.
  journalChanged_ = true;
  saveJournal();
  if (journalFile_.busy()) return false;
  return numbersLanded();
}

bool Database::numbersLanded() {
  if (unlanded_.isEmpty()) return true;
  if (lastSaveFailed_) {
    // The file keeps them without numbers: they wait there for a start that
    // can rewrite it, rather than be made by every start.
    const int before = journal_.size();
    journal_.erase(std::remove_if(journal_.begin(), journal_.end(),
                                  [this](const LibraryWrite& kept) { return unlanded_.contains(kept.number()); }),
                   journal_.end());
    qWarning().noquote() << "Database:" << before - journal_.size() << "writes kept in" << journalFile_.path()
                         << "are left there: the file cannot be rewritten";
  }
  unlanded_.clear();
  return true;
}

bool Database::retryPending() {
  if (run_ || journalLoading()) return false;
  if (!waiting()) {
    retryTimer_.stop();
    failedTries_ = 0;
    return true;
  }
  if (stopping_) return false;
  // A library opened read-only keeps every connection of this process
  // from writing it, also once its disk takes writes again.
  reopenIfRefused();
  if (!ready() || !knowMade()) {
    if (!usable_) writeProblem_ = problem_;
    triedInVain();
    return false;
  }
  if (!numberJournal()) return false;
  startRun(false);
  return !waiting();
}

void Database::triedInVain() {
  if (++failedTries_ >= retryAttempts_)
    giveUp();
  else if (!retryTimer_.isActive() && !stopping_)
    retryTimer_.start();
}

void Database::setRetryLimit(int attempts, int intervalMs) {
  retryAttempts_ = qMax(1, attempts);
  retryTimer_.setInterval(intervalMs);
}

bool Database::startRun(bool now) {
  runFromJournal_ = !journal_.isEmpty();
  QList<LibraryWrite>& from = runFromJournal_ ? journal_ : pending_;
  auto run = std::make_shared<WriteRun>();
  run->path = path_;
  // One try of the queue: the timer tries again after it. The last try at
  // exit waits for nobody.
  run->waitMs = now ? 0 : qMin(retryTimer_.interval(), kMostLockWaitMs);
  run->stop = now ? &lastRunStops_ : &stopping_;
  run->told = lockWaitTold_;
  const int count = qMin(from.size(), kMostWritesPerRun);
  for (int i = 0; i < count; ++i) {
    LibraryWrite pending = from.takeFirst();
    // Numbered in the queue's order, so that the library's record of the
    // last one made covers exactly those before it.
    if (pending.number() == 0) pending.setNumber(nextNumber_++);
    run->writes.append(pending.detached());
    flight_.append(std::move(pending));
  }
  run_ = run;
  retryTimer_.stop();
  if (now) {
    makeWrites(*run);
    runEnded(run);
    return run->code == 0;
  }
  writeWork_.start([this, run] {
    makeWrites(*run);
    QMetaObject::invokeMethod(
        &retryTimer_, [this, run] { runEnded(run); }, Qt::QueuedConnection);
  });
  return true;
}

void Database::runEnded(std::shared_ptr<WriteRun> run) {
  if (run != run_) return;
  run_.reset();
  lockWaitTold_ = run->told;
  QList<LibraryWrite> flown = std::move(flight_);
  flight_.clear();
  const bool fromJournal = runFromJournal_;
  if (run->code == 0) {
    made_ = qMax(made_, run->made);
    failedTries_ = 0;
    writeProblem_.clear();
    QList<int> withdrawnRows;
    for (int i = 0; i < flown.size(); ++i) {
      const WriteRun::Result& result = run->results[i];
      if (!result.why.isEmpty())
        qWarning().noquote() << "Database: a write kept in" << journalFile_.path() << "is not made:" << result.why;
      if (result.code != 0) {
        // Refused for good (a constraint, a damaged page): it is not made,
        // and its caller learns so; the writes behind it went on.
        qWarning().noquote() << "Database::exec failed" << flown[i].sql() << result.detail;
        writeProblem_ = causeText(result.code, QString());
      }
      // Withdrawn while it was being made: the row goes again at once.
      if (flown[i].withdrawn && result.outcome == Outcome::Made && result.insertId > 0)
        withdrawnRows.append(result.insertId);
      settle(flown[i], result.outcome, result.insertId);
    }
    // The library records the last kept write it made, so the file need
    // not follow each run: a start skips what the library has made. It goes
    // once the last of it is made.
    if (fromJournal && journal_.isEmpty()) journalChanged_ = true;
    saveJournal();
    if (!withdrawnRows.isEmpty()) removeLibraryItems(withdrawnRows);
    if (!stopping_) retryPending();
    return;
  }
  putBack(flown, fromJournal);
  writeProblem_ = causeText(run->code, QString());
  if (!clearingWaits()) refuseWaitingStatements();
  for (QList<LibraryWrite>* queue : {&journal_, &pending_})
    for (LibraryWrite& pending : *queue)
      if (pending.kind() == LibraryWrite::ClearFinished && pending.waits) std::exchange(pending.waits, nullptr)();
  if (!stopping_) triedInVain();
}

void Database::putBack(QList<LibraryWrite>& flown, bool fromJournal) {
  // Nothing of it was made: it waits again, first in the queue.
  QList<LibraryWrite>& to = fromJournal || !journal_.isEmpty() ? journal_ : pending_;
  QList<LibraryWrite> refused;
  for (int i = flown.size() - 1; i >= 0; --i) {
    if (flown[i].withdrawn) continue;
    if (&to == &journal_ && !flown[i].keptPastTheRun())
      refused.prepend(std::move(flown[i]));
    else
      to.prepend(std::move(flown[i]));
  }
  // Written to the file meanwhile, the writes behind them are there: only
  // those that may outlive the run can go before them.
  if (&to == &journal_ && !fromJournal) journalChanged_ = true;
  for (LibraryWrite& pending : refused) settle(pending, Outcome::Refused);
}

void Database::refuseWaitingStatements() {
  // Statements that waited behind a run the library was closed to are
  // refused, as they are when it is closed at once: they cannot wait past
  // the run. New rows wait on like the other writes, and go to the file
  // with them when the tries are over: a download the user asked for is
  // not dropped, nor told of once per row.
  QList<LibraryWrite> refused;
  for (auto it = pending_.begin(); it != pending_.end();) {
    if (it->keptPastTheRun()) {
      ++it;
    } else {
      refused.append(std::move(*it));
      it = pending_.erase(it);
    }
  }
  for (LibraryWrite& pending : refused) settle(pending, Outcome::Refused);
}

QString Database::refusal(const LibraryWrite& read, const LibraryItemPtr& row) {
  if (read.kind() == LibraryWrite::Remove || read.kind() == LibraryWrite::ClearFinished) return QString();
  if (read.kind() == LibraryWrite::Insert) return insertRefusal(read);
  if (!row) return QStringLiteral("row %1 is not in the library").arg(read.fileId());
  if (!row->isDownloading()) return QStringLiteral("row %1 is finished").arg(read.fileId());
  const int mediaType = read.value(QStringLiteral(":media_type")).toInt();
  switch (read.kind()) {
    case LibraryWrite::DownloadInfo:
      if (!(mediaType & MEDIA_DOWNLOADING)) return QStringLiteral("type %1 is not a download's").arg(mediaType);
      return tempNamesRefusal(read.value(QStringLiteral(":temp_filename")).toString());
    case LibraryWrite::FileInfo:
      return (mediaType & MEDIA_DOWNLOADING) ? QString() : QStringLiteral("type %1 is not a download's").arg(mediaType);
    case LibraryWrite::FileInfoAndPath:
      if (mediaType != LibraryItem::finishedType(row->media_type))
        return QStringLiteral("type %1 is not what the row becomes").arg(mediaType);
      return row->targetRefusal(read.value(QStringLiteral(":filepath")).toString());
    default:
      return QString();
  }
}

QString Database::tempNamesRefusal(const QString& tempNames) {
  for (const QString& name : tempNames.split(';'))
    if (!LibraryItem::isTempName(name)) return QStringLiteral("%1 is not a working name of ours").arg(name);
  return QString();
}

QString Database::insertRefusal(const LibraryWrite& read) {
  // A download the user asked for: unfinished, its working names ours (or
  // none yet), its target a plain path outside the program's folders.
  const int mediaType = read.value(QStringLiteral(":media_type")).toInt();
  if (!(mediaType & MEDIA_DOWNLOADING)) return QStringLiteral("type %1 is not a download's").arg(mediaType);
  const QString tempNames = read.value(QStringLiteral(":temp_filename")).toString();
  if (!tempNames.isEmpty()) {
    const QString why = tempNamesRefusal(tempNames);
    if (!why.isEmpty()) return why;
  }
  LibraryItem row;
  row.title = read.value(QStringLiteral(":title")).toString();
  row.filepath = read.value(QStringLiteral(":filepath")).toString();
  row.temp_filename = tempNames;
  return row.targetRefusal(row.filepath);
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

int Database::insertNow(const LibraryWrite& pending) {
  if (!readyToWrite()) return 0;
  QSqlError error;
  int fileId = 0;
  if (runWrite(pending, &error, &fileId) && fileId > 0) {
    writeProblem_.clear();
    return fileId;
  }
  qWarning().noquote() << pending.sql();
  qWarning().noquote() << "Database::libraryInsert SQL exec Error:" << error.text();
  noteWriteFailure(error);
  return 0;
}

int Database::libraryInsert(const QString& title, qint64 filesize, const QString& format, const QString& duration,
                            const QString& quality, const QString& meta, const QString& temp_filename,
                            const QString& filepath, const QString& downloadUrl, const QString& sourceUrl,
                            const QString& thumbnail, int media_type) {
  return insertNow(LibraryWrite::insert(title, filesize, format, duration, quality, meta, temp_filename, filepath,
                                       downloadUrl, sourceUrl, thumbnail, media_type));
}

Database::Write Database::insertLibraryItem(const LibraryItem& item, Settled taken) {
  LibraryWrite pending =
      LibraryWrite::insert(item.title, item.filesize, item.format, item.duration, item.quality, item.meta,
                           item.temp_filename, item.filepath, item.downloadUrl, item.sourceUrl, item.thumbnail,
                           item.media_type);
  pending.settled = std::move(taken);
  // A folder or disk that could not be written at start may be writable now.
  reopenIfRefused();
  // The writes kept before it go first; what keeps them waiting now (another
  // program's lock, a full or read-only disk) would refuse this row too.
  if (waiting() && !waitsForOwnWork()) retryPending();
  // Behind the program's own work the row waits, while the window goes on.
  if (waitsForOwnWork()) return keep(std::move(pending));
  if (waiting()) {
    settle(pending, Outcome::Refused);
    return kFailed;
  }
  const int fileId = insertNow(pending);
  settle(pending, fileId > 0 ? Outcome::Made : Outcome::Refused, fileId);
  return fileId > 0 ? kWritten : kFailed;
}

void Database::removeLibraryItems(const QList<int>& ids) {
  for (int start = 0; start < ids.size(); start += LibraryWrite::kMostIdsPerWrite) {
    const QList<int> chunk = ids.mid(start, LibraryWrite::kMostIdsPerWrite);
    write(LibraryWrite::remove(QVector<int>(chunk.cbegin(), chunk.cend())));
  }
}

void Database::removeLibraryItem(int fileId) { removeLibraryItems({fileId}); }

void Database::clearFinishedRows(const QList<int>& keep, Settled settled, std::function<void()> waits) {
  LibraryWrite clearing = LibraryWrite::clearFinished(QVector<int>(keep.cbegin(), keep.cend()));
  clearing.settled = std::move(settled);
  clearing.waits = std::move(waits);
  write(std::move(clearing));
}

bool Database::withdraw(Write ticket) {
  if (ticket <= 0) return false;
  for (QList<LibraryWrite>* queue : {&journal_, &pending_}) {
    for (int i = 0; i < queue->size(); ++i) {
      if ((*queue)[i].ticket != ticket) continue;
      queue->removeAt(i);
      if (queue == &journal_) {
        journalChanged_ = true;
        saveJournal();
      }
      return true;
    }
  }
  // A run under way on the worker may make it whatever is asked now: its
  // caller hears no more of it, and a row it made goes again once the run
  // ends (runEnded); one the run did not make is not put back.
  for (LibraryWrite& flying : flight_) {
    if (flying.ticket != ticket || flying.withdrawn) continue;
    flying.withdrawn = true;
    flying.settled = nullptr;
    if (runFromJournal_) {
      journalChanged_ = true;
      saveJournal();
    }
    return true;
  }
  return false;
}

bool Database::clearingWaits() const {
  for (const QList<LibraryWrite>* queue : {&flight_, &journal_, &pending_})
    for (const LibraryWrite& pending : *queue)
      if (pending.kind() == LibraryWrite::ClearFinished) return true;
  return false;
}

QVector<const LibraryWrite*> Database::waitingClearings() const {
  QVector<const LibraryWrite*> clearings;
  for (const QList<LibraryWrite>* queue : {&flight_, &journal_, &pending_})
    for (const LibraryWrite& pending : *queue)
      if (pending.kind() == LibraryWrite::ClearFinished) clearings.append(&pending);
  return clearings;
}

namespace {

QSqlError sqliteError(sqlite3* handle, int code) {
  return QSqlError(QString::fromUtf8(sqlite3_errmsg(handle)), QString(), QSqlError::StatementError,
                   QString::number(code));
}

// The rows a clearing keeps, in the connection's own table: any number of
// them, where a statement binds at most SQLite's limit of values.
bool fillKeptTable(QSqlDatabase& db, sqlite3* handle, const QVector<int>& ids, QSqlError* error) {
  QSqlQuery make(db);
  if (!make.exec(QStringLiteral("CREATE TEMP TABLE IF NOT EXISTS %1 (id INTEGER PRIMARY KEY)")
                     .arg(QLatin1String(LibraryWrite::kKeptTable))) ||
      !make.exec(QStringLiteral("DELETE FROM temp.%1").arg(QLatin1String(LibraryWrite::kKeptTable)))) {
    *error = make.lastError();
    return false;
  }
  const QByteArray sql =
      QStringLiteral("INSERT OR IGNORE INTO temp.%1(id) VALUES (?)").arg(QLatin1String(LibraryWrite::kKeptTable)).toUtf8();
  sqlite3_stmt* insert = nullptr;
  int status = sqlite3_prepare_v2(handle, sql.constData(), int(sql.size()), &insert, nullptr);
  for (int i = 0; status == SQLITE_OK && i < ids.size(); ++i) {
    sqlite3_bind_int(insert, 1, ids[i]);
    status = sqlite3_step(insert) == SQLITE_DONE ? SQLITE_OK : sqlite3_errcode(handle);
    sqlite3_reset(insert);
  }
  if (status != SQLITE_OK) *error = sqliteError(handle, status);
  sqlite3_finalize(insert);
  return status == SQLITE_OK;
}

int stopRequested(void* stop) { return static_cast<const std::atomic<bool>*>(stop)->load() ? 1 : 0; }

}  // namespace

void Database::makeWrites(WriteRun& run) {
  static std::atomic<int> serial{0};
  const QString name = QStringLiteral("library-writes-%1").arg(++serial);
  run.results.resize(run.writes.size());
  {
    QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
    db.setDatabaseName(run.path);
    LockWait wait{run.path, run.waitMs, run.stop, &run.told, QElapsedTimer()};
    sqlite3* handle = db.open() ? handleOf(db) : nullptr;
    const auto failed = [&run](const QSqlError& error) {
      run.code = error.nativeErrorCode().toInt();
      if (run.code == 0) run.code = kSqliteCantOpen;
      run.detail = error.text();
    };
    if (!handle) {
      run.code = kSqliteCantOpen;
      run.detail = db.lastError().text();
    } else {
      sqlite3_busy_handler(handle, &waitForLock, &wait);
      // A run at exit stops between two of SQLite's steps; what it made goes
      // back and is kept with the rest.
      sqlite3_progress_handler(handle, 1000, &stopRequested, const_cast<std::atomic<bool>*>(run.stop));
      QSqlQuery begin(db);
      if (!begin.exec(QStringLiteral("BEGIN IMMEDIATE"))) failed(begin.lastError());
    }
    QHash<QString, QSqlQuery> prepared;
    for (int i = 0; handle && run.code == 0 && i < run.writes.size(); ++i) {
      const LibraryWrite& pending = run.writes[i];
      WriteRun::Result& result = run.results[i];
      // Made or refused for good, it is not tried again.
      run.made = qMax(run.made, pending.number());
      if (pending.readBack()) {
        const QVector<LibraryItemPtr> rows =
            pending.fileId() > 0 ? rowsOf(handle, kSelectItems + QStringLiteral(" AND fileId = ?"), {pending.fileId()})
                                 : QVector<LibraryItemPtr>();
        result.why = refusal(pending, rows.isEmpty() ? LibraryItemPtr() : rows.first());
        if (!result.why.isEmpty()) continue;
      }
      QSqlError error;
      bool done = pending.kind() != LibraryWrite::ClearFinished || fillKeptTable(db, handle, pending.ids(), &error);
      if (done) {
        auto query = prepared.find(pending.sql());
        if (query == prepared.end()) {
          QSqlQuery fresh(db);
          fresh.setForwardOnly(true);
          fresh.prepare(pending.sql());
          query = prepared.insert(pending.sql(), fresh);
        }
        pending.bindTo(*query);
        done = query->exec();
        if (done)
          result.insertId = query->lastInsertId().toInt();
        else
          error = query->lastError();
        query->finish();
      }
      if (done) {
        result.outcome = Outcome::Made;
        continue;
      }
      const int code = error.nativeErrorCode().toInt();
      if (run.stop->load() || passingAt(run.path, code)) {
        failed(error);
        if (run.code == SQLITE_INTERRUPT) run.code = kSqliteBusy;
        break;
      }
      result.code = code == 0 ? kSqliteCantOpen : code;
      result.detail = error.text();
    }
    prepared.clear();
    if (handle && run.code == 0 && run.made > 0) {
      // In the same transaction as the writes: the file's writes up to this
      // number are made, whatever happens to the file.
      QSqlQuery record(db);
      record.prepare(QStringLiteral("UPDATE config SET value = :value WHERE param = :param"));
      record.bindValue(QStringLiteral(":value"), QString::number(run.made));
      record.bindValue(QStringLiteral(":param"), kMadeParam);
      bool recorded = record.exec();
      if (recorded && record.numRowsAffected() == 0) {
        record.prepare(QStringLiteral("INSERT INTO config(param, value) VALUES(:param, :value)"));
        record.bindValue(QStringLiteral(":param"), kMadeParam);
        record.bindValue(QStringLiteral(":value"), QString::number(run.made));
        recorded = record.exec();
      }
      if (!recorded) failed(record.lastError());
    }
    if (handle && run.code == 0) {
      QSqlQuery end(db);
      if (!end.exec(QStringLiteral("COMMIT"))) failed(end.lastError());
    }
    if (handle && run.code != 0) {
      QSqlQuery(db).exec(QStringLiteral("ROLLBACK"));
      if (run.code == SQLITE_INTERRUPT) run.code = kSqliteBusy;
    }
    db.close();
    if (handle && run.code == 0) KillStep::reached();
  }
  QSqlDatabase::removeDatabase(name);
}

void Database::updateDownloadInfo(int fileId, int media_type, const QString& meta, const QString& duration,
                                  const QString& quality, const QString& downloadUrl,
                                  const QString& temp_filename) {
  write(LibraryWrite::downloadInfo(fileId, media_type, meta, duration, quality, downloadUrl, temp_filename));
}

Database::Write Database::updateFileInfoAndPath(int fileId, qint64 filesize, int media_type, const QString& duration,
                                                const QString& filepath, Settled settled) {
  LibraryWrite pending = LibraryWrite::fileInfoAndPath(fileId, filesize, media_type, duration, filepath);
  pending.settled = std::move(settled);
  return write(std::move(pending));
}

void Database::updateFileInfo(int fileId, qint64 filesize, int media_type, const QString& duration) {
  write(LibraryWrite::fileInfo(fileId, filesize, media_type, duration));
}

void Database::updateErrorCode(int fileId, int code) { write(LibraryWrite::errorCode(fileId, code)); }

bool Database::hasConfig(const QString& param) {
  QSqlQuery query = prepared(QStringLiteral("SELECT value FROM config WHERE param = :param;"), {{":param", param}});
  return run(query) && query.next();
}

void Database::setConfig(const QString& param, const QString& value) {
  const QString statement = hasConfig(param) ? QStringLiteral("UPDATE config SET value = :value WHERE param = :param")
                                             : QStringLiteral("INSERT INTO config(param, value) VALUES(:param, :value)");
  write(LibraryWrite::statement(statement, {{QStringLiteral(":param"), param}, {QStringLiteral(":value"), value}}));
}
