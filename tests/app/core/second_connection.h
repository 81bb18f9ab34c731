#pragma once
// The library as a second program sees it: rows it adds and counts, a lock
// it takes and keeps for as long as it likes, a probe for the write lock.
#include <gtest/gtest.h>

#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QString>

#include "core/library_item.h"

namespace apptest {

class SecondConnection {
 public:
  // busyTimeoutMs 0 makes a probe that answers at once.
  explicit SecondConnection(const QString& path, const QString& name = QStringLiteral("second-connection"),
                            int busyTimeoutMs = 5000)
      : name_(name) {
    QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name_);
    db.setDatabaseName(path);
    db.setConnectOptions(QStringLiteral("QSQLITE_BUSY_TIMEOUT=%1").arg(busyTimeoutMs));
    db.open();
  }
  ~SecondConnection() {
    QSqlDatabase::database(name_, false).close();
    QSqlDatabase::removeDatabase(name_);
  }
  SecondConnection(const SecondConnection&) = delete;
  SecondConnection& operator=(const SecondConnection&) = delete;

  bool exec(const QString& statement) {
    QSqlQuery query(QSqlDatabase::database(name_));
    const bool done = query.exec(statement);
    if (!done) ADD_FAILURE() << statement.toStdString() << ": " << query.lastError().text().toStdString();
    return done;
  }
  int count(const QString& where) {
    QSqlQuery query(QSqlDatabase::database(name_));
    return query.exec("SELECT COUNT(*) FROM library WHERE " + where) && query.next() ? query.value(0).toInt() : -1;
  }
  // `finished` finished rows, then `unfinished` ones, in one statement.
  void addRows(int finished, int unfinished) {
    const auto add = [this](int rows, int type) {
      // The recursive count yields one row even for none.
      if (rows <= 0) return;
      exec(QStringLiteral("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < %1) "
                          "INSERT INTO library(title, filesize, format, media_type, filepath) "
                          "SELECT 'row ' || i, 1, 'mp4', %2, '/nowhere/row' || i || '.mp4' FROM n")
               .arg(rows)
               .arg(type));
    };
    add(finished, MEDIA_VIDEO);
    add(unfinished, MEDIA_VIDEO | MEDIA_DOWNLOADING);
  }
  // Takes the library's write lock and keeps it (the program's writes wait,
  // its reads go on) until commit().
  bool hold() {
    QSqlQuery query(QSqlDatabase::database(name_));
    return query.exec(QStringLiteral("BEGIN EXCLUSIVE"));
  }
  bool commit() { return exec(QStringLiteral("COMMIT")); }
  // True while someone else holds the library's write lock.
  bool writeLockHeldElsewhere() {
    QSqlQuery query(QSqlDatabase::database(name_));
    if (!query.exec(QStringLiteral("BEGIN IMMEDIATE"))) return true;
    query.exec(QStringLiteral("ROLLBACK"));
    return false;
  }

 private:
  QString name_;
};

}  // namespace apptest
