#pragma once
// The library's rows read straight from SQLite, on the connection of Qt's
// driver: the driver fetches every value of every row as UTF-16, a
// conversion SQLite makes character by character and that costs more than
// all the rest of the read. Used on the window's thread and on the
// library's worker, each with its own connection.
#include <QSqlDatabase>
#include <QString>
#include <QVector>

#include "core/library_item.h"

struct sqlite3;
struct sqlite3_stmt;

class LibraryRows {
 public:
  // The SELECT of every row that is not removed; a caller adds its own
  // " AND ..." conditions.
  static const QString& selectStatement();
  // The rows `statement` selects, with `values` bound to its parameters in
  // order. `complete` is set false when the library could not be read
  // (locked, damaged, no connection).
  static QVector<LibraryItemPtr> select(sqlite3* connection, const QString& statement, const QVector<int>& values,
                                        bool* complete = nullptr);
  // The row `fileId`, or nothing.
  static LibraryItemPtr row(sqlite3* connection, int fileId);
  // The SQLite connection of Qt's driver behind `db`; null when it has none.
  static sqlite3* handleOf(const QSqlDatabase& db);

  // Rows looked up one by one on one connection, through one statement
  // prepared once: thousands of lookups in a run of writes.
  class Lookup {
   public:
    explicit Lookup(sqlite3* connection);
    ~Lookup();
    Lookup(const Lookup&) = delete;
    Lookup& operator=(const Lookup&) = delete;
    // The row `fileId`, or nothing.
    LibraryItemPtr row(int fileId);

   private:
    sqlite3* connection_;
    sqlite3_stmt* statement_ = nullptr;
  };
};
