#include "core/library_write_run.h"

#include <sqlite3.h>

#include <QDebug>
#include <QElapsedTimer>
#include <QHash>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <optional>

#include "core/kept_writes.h"
#include "core/kill_step.h"
#include "core/library_rows.h"
#include "core/sqlite_cause.h"

namespace {

constexpr int kLockPollMs = 20;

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
    if (!*wait->told) qInfo().noquote() << "Database: library writes wait for another program's lock on" << wait->path;
    *wait->told = true;
  }
  if (tries > 0 && wait->waited.elapsed() >= wait->waitMs) return 0;
  sqlite3_sleep(kLockPollMs);
  return 1;
}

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
  const QByteArray sql = QStringLiteral("INSERT OR IGNORE INTO temp.%1(id) VALUES (?)")
                             .arg(QLatin1String(LibraryWrite::kKeptTable))
                             .toUtf8();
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

int stopRequested(void* run) { return static_cast<const LibraryWriteRun*>(run)->stopped() ? 1 : 0; }

// A removal binds its ids straight to SQLite, through a statement prepared
// once a run: Qt's driver makes a text and a table entry of each value it
// binds, which thousands of removals of hundreds of ids each pay dearly.
class RemovalStatements {
 public:
  explicit RemovalStatements(sqlite3* handle) : handle_(handle) {}
  ~RemovalStatements() {
    for (sqlite3_stmt* statement : qAsConst(statements_)) sqlite3_finalize(statement);
  }
  RemovalStatements(const RemovalStatements&) = delete;
  RemovalStatements& operator=(const RemovalStatements&) = delete;

  bool make(const LibraryWrite& removal, QSqlError* error) {
    sqlite3_stmt*& statement = statements_[removal.sql()];
    int status = SQLITE_OK;
    if (!statement) {
      const QByteArray sql = removal.sql().toUtf8();
      status = sqlite3_prepare_v2(handle_, sql.constData(), int(sql.size()), &statement, nullptr);
    }
    const QVector<int>& ids = removal.ids();
    for (int i = 0; status == SQLITE_OK && i < ids.size(); ++i) status = sqlite3_bind_int(statement, i + 1, ids[i]);
    if (status == SQLITE_OK) status = sqlite3_step(statement) == SQLITE_DONE ? SQLITE_OK : sqlite3_errcode(handle_);
    if (statement) sqlite3_reset(statement);
    if (status != SQLITE_OK) *error = sqliteError(handle_, status);
    return status == SQLITE_OK;
  }

 private:
  sqlite3* handle_;
  QHash<QString, sqlite3_stmt*> statements_;
};

}  // namespace

void LibraryWriteRun::make() {
  static std::atomic<int> serial{0};
  const QString name = QStringLiteral("library-writes-%1").arg(++serial);
  results.resize(writes.size());
  {
    QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
    db.setDatabaseName(path);
    LockWait wait{path, waitMs, stop, &told, QElapsedTimer()};
    sqlite3* handle = db.open() ? LibraryRows::handleOf(db) : nullptr;
    const auto failed = [this](const QSqlError& error) {
      code = error.nativeErrorCode().toInt();
      if (code == 0) code = SqliteCause::kCantOpen;
      detail = error.text();
    };
    if (!handle) {
      code = SqliteCause::kCantOpen;
      detail = db.lastError().text();
    } else {
      sqlite3_busy_handler(handle, &waitForLock, &wait);
      // A run at exit stops between two of SQLite's steps; what it made goes
      // back and is kept with the rest.
      sqlite3_progress_handler(handle, 1000, &stopRequested, this);
      QSqlQuery begin(db);
      if (!begin.exec(QStringLiteral("BEGIN IMMEDIATE"))) failed(begin.lastError());
    }
    QHash<QString, QSqlQuery> prepared;
    // Gone before the connection closes.
    std::optional<RemovalStatements> removals;
    std::optional<LibraryRows::Lookup> rows;
    if (handle) {
      removals.emplace(handle);
      rows.emplace(handle);
    }
    for (int i = 0; handle && code == 0 && i < writes.size(); ++i) {
      const LibraryWrite& pending = writes[i];
      Result& result = results[i];
      // Made or refused for good, it is not tried again.
      made = qMax(made, pending.number());
      if (pending.readBack()) {
        result.why = pending.refusal(rows->row(pending.fileId()));
        if (!result.why.isEmpty()) continue;
      }
      QSqlError error;
      bool done = pending.kind() != LibraryWrite::ClearFinished || fillKeptTable(db, handle, pending.ids(), &error);
      if (done && pending.kind() == LibraryWrite::Remove) {
        done = removals->make(pending, &error);
      } else if (done) {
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
        result.outcome = LibraryWrite::Outcome::Made;
        continue;
      }
      const int failure = error.nativeErrorCode().toInt();
      if (stopped() || SqliteCause::isPassingAt(path, failure)) {
        failed(error);
        if (code == SQLITE_INTERRUPT) code = SqliteCause::kBusy;
        break;
      }
      result.code = failure == 0 ? SqliteCause::kCantOpen : failure;
      result.detail = error.text();
    }
    prepared.clear();
    removals.reset();
    rows.reset();
    if (handle && code == 0 && made > 0) {
      // In the same transaction as the writes: the file's writes up to this
      // number are made, whatever happens to the file.
      QSqlError error;
      if (!KeptWrites::recordMade(db, made, &error)) failed(error);
    }
    if (handle && code == 0) {
      QSqlQuery end(db);
      if (!end.exec(QStringLiteral("COMMIT"))) failed(end.lastError());
    }
    if (handle && code != 0) {
      QSqlQuery(db).exec(QStringLiteral("ROLLBACK"));
      if (code == SQLITE_INTERRUPT) code = SqliteCause::kBusy;
    }
    db.close();
    if (handle && code == 0) KillStep::reached();
  }
  QSqlDatabase::removeDatabase(name);
}
