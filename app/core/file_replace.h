#pragma once
// Writes a file of the program's own at its name in one of the program's
// folders without ever writing through what is there. The content goes to
// a new file beside the name (created with O_EXCL | O_NOFOLLOW, so nothing
// planted there is opened), is synced (see Durability), and is renamed
// over the name: a link at the name is replaced by the file, never
// followed, and a reader sees the old content or the whole new one.
// QSaveFile is no such writer: it resolves a link at its name and replaces
// the file the link leads to.
#include <QByteArray>
#include <QString>

class FileReplace {
 public:
  // How far a write goes before it returns. What the program must find
  // again after a crash of the machine is synced to the disk, file and
  // folder. A cache file (a thumbnail, fetched and made again when lost) is
  // left to the system to write out: the window makes those as pictures
  // arrive and must not wait for the disk each time. Either way the name
  // holds the old content or the whole new one.
  enum class Durability { Synced, Cache };

  // True once `content` is at `path` (on the disk, when Synced), with the
  // permissions of the plain file it replaced; on failure nothing at `path`
  // has changed and *error (when given) holds the errno.
  static bool write(const QString& path, const QByteArray& content, Durability durability = Durability::Synced,
                    int* error = nullptr);
  // The ending that write() adds to a name for the new file beside it, as a
  // regular expression: a run killed in between leaves that name behind.
  static QString workingEndingPattern();
  // Removes what runs killed while they replaced `path` left beside it: plain
  // files whose names are exactly path's name and that ending; a link, a
  // folder or a look-alike name stays.
  static void removeWorkingFiles(const QString& path);
};
