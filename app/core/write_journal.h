#pragma once
// The file of the library's writes not yet made, beside the library: writes
// that waited longer than the library keeps them in memory (another program
// held it, or its disk was full or read-only) are kept here, in order, so
// that this run makes them once the library can be written, and the next
// start when this run could not. The file is replaced whole - a new file
// beside it, synced, renamed over it (FileReplace), so a kill leaves the old
// list or the new one - on a worker of its own, in the order asked: the
// window never waits for the disk. Read back at start as outside input.
#include <QJsonArray>
#include <QMutex>
#include <QObject>
#include <QString>
#include <QThreadPool>
#include <QVector>
#include <functional>

class WriteJournal {
 public:
  // The journal of the library at `libraryPath`; `idle` runs on this
  // object's thread whenever the file work asked so far is done.
  WriteJournal(const QString& libraryPath, std::function<void()> idle);
  // Waits for the file work under way.
  ~WriteJournal();
  WriteJournal(const WriteJournal&) = delete;
  WriteJournal& operator=(const WriteJournal&) = delete;

  QString path() const { return path_; }
  // What the file holds, in order, up to its first `most` entries;
  // *entries counts all of them. Nothing when there is no file. A file that
  // is not such a list (a link, too large, not JSON) is left as it is, and
  // *problem says why.
  QJsonArray read(int most, int* entries, QString* problem) const;
  // How a replacement ended: the errno that kept the file from being
  // written (or removed), 0 when it landed; runs on this object's thread,
  // in the order the replacements were asked.
  using SaveReport = std::function<void(int error)>;
  void setSaveReport(SaveReport report) { saveReport_ = std::move(report); }
  // The file becomes what `entries` makes, or goes when that is nothing.
  // `entries` runs where the file is written (a worker, until the program
  // ends): it must read only what it holds.
  void replace(std::function<QJsonArray()> entries);
  // File work asked for is not done yet.
  bool busy() const { return underWay_ > 0; }
  // The program ends: waits for the file work under way, tells the reports
  // not delivered yet, and makes every later replacement on the calling
  // thread before it returns.
  void endWorker();

 private:
  // Tells the save report how a replacement ended (error 0: it landed).
  void report(int error) const;
  // Tells the replacements that ended on the worker, in order; then, with
  // `idle`, whether the file work asked so far is done.
  void deliver(bool idle);

  QString path_;
  std::function<void()> idle_;
  SaveReport saveReport_;
  int underWay_ = 0;
  bool ended_ = false;
  // The errors of the replacements the worker ended, not told yet.
  QMutex landedMutex_;
  QVector<int> landed_;
  // Receives the workers' reports on this object's thread.
  QObject reports_;
  QThreadPool worker_;
};
