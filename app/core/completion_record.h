#pragma once
// What a finished download's library row is about to become, kept in the
// downloading folder beside the row's temporary name from just before the
// file takes its final name until the library holds the row as finished.
// The next start completes the row from it (the program was killed between
// the move and the library write, or the library could not be written)
// instead of downloading the file again.
//
// The record is read back as outside input: it is taken only for the row it
// belongs to, for a file at the row's own target name or a numbered form of
// it, outside the program's own folders, and with a type the row can have.
#include <QString>
#include <optional>

class LibraryItem;

struct CompletionRecord {
  QString filepath;
  qint64 filesize = 0;
  int media_type = 0;
  QString duration;

  // Beside the first temporary name, with an ending the start-up clean-up
  // keeps while the row is unfinished.
  static QString pathFor(const QString& tempNames);
  bool save(const QString& tempNames) const;
  // The record of the unfinished `row`, when there is one, it passes every
  // check and its file is there, whole. A record that fails a check is left
  // as it is and logged.
  static std::optional<CompletionRecord> load(const LibraryItem& row);
  static void remove(const QString& tempNames);

 private:
  // Why the record may not complete `row`; empty when it may.
  QString refusal(const LibraryItem& row) const;
};
