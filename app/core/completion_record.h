#pragma once
// What a finished download's library row must become, kept in the
// downloading folder beside the row's temporary name while the library
// cannot be written (held by another program, its disk full). The next
// start completes the row from it instead of downloading the file again.
#include <QString>
#include <optional>

struct CompletionRecord {
  QString filepath;
  qint64 filesize = 0;
  int media_type = 0;
  QString duration;

  // Beside the first temporary name, with an ending the start-up clean-up
  // keeps while the row is unfinished.
  static QString pathFor(const QString& tempNames);
  bool save(const QString& tempNames) const;
  // The record of a row, when there is one and its file is still there,
  // whole.
  static std::optional<CompletionRecord> load(const QString& tempNames);
  static void remove(const QString& tempNames);
};
