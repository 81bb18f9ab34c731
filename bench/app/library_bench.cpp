// Library database benchmark driver (see run.sh).
//   library_bench fill <db> <rows>            adds rows in one transaction
//   library_bench fill-finished <db> <rows>   the same, as finished downloads
//   library_bench select <db> <runs>          best milliseconds of selectLibraryItems
//   library_bench insert <db> <rows> <runs>   best milliseconds of <rows> inserts in
//                                             one transaction
// The rows are the ones run.sh gives the sqlite3 command.
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QSqlDatabase>
#include <QTextStream>
#include <algorithm>
#include <cstdio>
#include <functional>
#include <limits>

#include "core/database.h"

namespace {

int insertRows(Database& db, int first, int count, int mediaType = 0x12) {
  int stored = 0;
  for (int i = first; i < first + count; ++i) {
    const QString n = QString::number(i);
    stored += db.libraryInsert("title " + n, 1048576 + i, "mp4", "03:25", "720p", "{\"artist\":\"someone\"}",
                               "/tmp/dl/" + n + ".mp4.tmp", "/home/user/Videos/title " + n + ".mp4",
                               "https://cdn.example/v/" + n, "https://site.example/watch?v=" + n,
                               "https://img.example/" + n + ".jpg", mediaType) > 0;
  }
  return stored;
}

double bestOf(int runs, const std::function<void()>& work) {
  double best = std::numeric_limits<double>::max();
  for (int r = 0; r < runs; ++r) {
    QElapsedTimer timer;
    timer.start();
    work();
    best = std::min(best, static_cast<double>(timer.nsecsElapsed()) / 1e6);
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  const QStringList args = app.arguments();
  if (args.size() < 4) {
    std::fprintf(stderr, "usage: library_bench fill|select|insert <db> <n> [runs]\n");
    return 2;
  }
  Database db(args[2]);
  if (!db.isOpen()) return 1;
  QSqlDatabase connection = QSqlDatabase::database();
  const int n = args[3].toInt();
  const auto countRows = [&] { return db.selectLibraryItems().size(); };

  if (args[1] == "fill" || args[1] == "fill-finished") {
    connection.transaction();
    const int stored = insertRows(db, countRows() + 1, n, args[1] == "fill" ? 0x12 : 0x02);
    connection.commit();
    return stored == n ? 0 : 1;
  }
  if (args[1] == "select") {
    int rows = 0;
    const double ms = bestOf(n, [&] { rows = db.selectLibraryItems().size(); });
    std::printf("%d %.3f\n", rows, ms);
    return 0;
  }
  if (args[1] == "insert" && args.size() == 5) {
    int first = countRows() + 1, failed = 0;
    const double ms = bestOf(args[4].toInt(), [&] {
      connection.transaction();
      failed += n - insertRows(db, first, n);
      connection.commit();
      first += n;
    });
    std::printf("%d %.3f\n", n, ms);
    return failed == 0 ? 0 : 1;
  }
  std::fprintf(stderr, "unknown mode\n");
  return 2;
}
