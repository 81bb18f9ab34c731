#pragma once
// One change of the library as data: what kind of change it is, the values
// it sets and the rows it names. The statement comes from the kind, never
// from the values, so a change kept for later - in memory, or in the file
// of changes not yet made (WriteJournal) - is made exactly as it was asked.
// Its file form is read back as outside input: every field is checked
// against what its kind carries, and nothing of it becomes SQL text.
#include <QJsonObject>
#include <QPair>
#include <QString>
#include <QVariant>
#include <QVector>
#include <functional>
#include <optional>

#include "core/library_item.h"

class QSqlQuery;

class LibraryWrite {
 public:
  enum Kind {
    // A statement of the program's own (a setting); not kept past the run.
    Statement,
    // A new row: its caller learns the row's id once it is made; kept past
    // the run, the next start makes the row (an unfinished download).
    Insert,
    DownloadInfo,
    FileInfo,
    FileInfoAndPath,
    ErrorCode,
    // ids: the rows marked removed.
    Remove,
    // ids: the finished rows it keeps; every other finished row is marked
    // removed. Made on a connection of its own, off the window's thread.
    ClearFinished,
  };
  // How a write ended: made; kept in the file of writes not yet made (to be
  // made once the library can be written, by this run or the next start);
  // or refused and not made.
  enum class Outcome { Made, Kept, Refused };
  using Settled = std::function<void(Outcome, int insertId)>;
  // The most rows one Remove names: far below SQLite's bound values.
  static constexpr int kMostIdsPerWrite = 500;
  // The most rows a clearing keeps (the downloads under way).
  static constexpr int kMostKeptIds = 100000;

  static LibraryWrite statement(const QString& sql, QVector<QPair<QString, QVariant>> named = {});
  static LibraryWrite insert(const QString& title, qint64 filesize, const QString& format, const QString& duration,
                             const QString& quality, const QString& meta, const QString& tempNames,
                             const QString& filepath, const QString& downloadUrl, const QString& sourceUrl,
                             const QString& thumbnail, int mediaType);
  static LibraryWrite downloadInfo(int fileId, int mediaType, const QString& meta, const QString& duration,
                                   const QString& quality, const QString& downloadUrl, const QString& tempNames);
  static LibraryWrite fileInfo(int fileId, qint64 filesize, int mediaType, const QString& duration);
  static LibraryWrite fileInfoAndPath(int fileId, qint64 filesize, int mediaType, const QString& duration,
                                      const QString& filepath);
  static LibraryWrite errorCode(int fileId, int code);
  static LibraryWrite remove(const QVector<int>& ids);
  static LibraryWrite clearFinished(QVector<int> keep);

  Kind kind() const { return kind_; }
  // The statement the write runs, with its values bound by bindTo; a
  // ClearFinished reads the rows it keeps from the table kKeptTable of the
  // connection, which holds ids() when it runs.
  static constexpr const char* kKeptTable = "clear_keep";
  QString sql() const;
  void bindTo(QSqlQuery& query) const;
  // Statements end with the run that asked for them.
  bool keptPastTheRun() const { return kind_ != Statement; }
  // The row a change of one row names; 0 for the others.
  int fileId() const;
  QVariant value(const QString& name) const;
  const QVector<int>& ids() const { return ids_; }
  // A ClearFinished keeps the row: it is unfinished, or one of its ids.
  bool clearKeeps(const LibraryItem& row) const;

  // The file form, and back; a form that is not one this program wrote
  // gives nothing, and *why says what is wrong with it.
  QJsonObject toJson() const;
  static std::optional<LibraryWrite> fromJson(const QJsonObject& form, QString* why);
  // Read back from the file: checked against its row before it is made.
  bool readBack() const { return readBack_; }
  // Why a write read back may not be made on `row`, the row it names as the
  // library holds it (null when there is none); empty when it may. A new
  // row's own values are checked instead.
  QString refusal(const LibraryItemPtr& row) const;
  // Its place in the order of the library's kept writes: numbers only grow,
  // and the library records, in the transaction that makes a write, the
  // number it made last, so that a write of the file at or below it is never
  // made again. 0: not numbered yet (a file of an older version). The file
  // holds numbers as JSON does, exactly up to kMostNumber (2^53 - 1): the
  // reader refuses a write numbered above it.
  static constexpr qint64 kMostNumber = (qint64(1) << 53) - 1;
  qint64 number() const { return number_; }
  void setNumber(qint64 number) { number_ = number; }
  // The same write without its callers' callbacks, for another thread.
  LibraryWrite detached() const;

  Settled settled;
  // A clearing that meets the library closed says so, once.
  std::function<void()> waits;
  // Given up on for this run's tries: its caller learns that it is kept
  // once the file of kept writes holds it (keptTold), once.
  bool givenUp = false;
  bool keptTold = false;
  // The ticket its caller holds while it waits (0 before it waits).
  qint64 ticket = 0;
  // Withdrawn by its caller while a run was making it.
  bool withdrawn = false;
  // The first replacement of the file of kept writes that held it without a
  // number (0: none).
  int savedUnnumbered = 0;

 private:
  LibraryWrite(Kind kind, QString sql, QVector<QPair<QString, QVariant>> named);
  // The same for a new row, which has none yet.
  QString insertRefusal() const;

  Kind kind_;
  QString sql_;
  QVector<QPair<QString, QVariant>> named_;
  QVector<int> ids_;
  bool readBack_ = false;
  qint64 number_ = 0;
};
