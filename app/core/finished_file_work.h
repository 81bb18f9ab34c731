#pragma once
// The file work of a finished download, on worker threads of its own: the
// duration and size of the file, the tags of a music file, and the move to
// the name the user chose. Files finishing one after another never stall
// the window this way. Each outcome is handed back on the thread that owns
// this object (the GUI thread), in one batch per turn of its event loop.
//
// A file changed here (tags) or left at its temporary name (a failed move)
// is marked finished beside it, so that a later run knows only the move is
// left. Before the file takes its name, the row's completion record names
// it (CompletionRecord): the record stays until the library holds the row.
#include <QMutex>
#include <QObject>
#include <QSharedPointer>
#include <QString>
#include <QStringList>
#include <QThreadPool>
#include <QVector>
#include <atomic>
#include <functional>

#include "core/file_move.h"

class VrelayUtil;

class FinishedFileWork : public QObject {
  Q_OBJECT

 public:
  // What a worker needs of the row (copied: the row stays on the GUI
  // thread) and what it found.
  struct Job {
    int fileId = 0;
    int finishedType = 0;  // media_type once finished
    QString tempNames;
    QString target;
    QString numberFrom;  // the name a taken target is numbered from
    QString meta;
    QString duration;  // the row's, kept when the file's cannot be read
    int seconds = 0;
    qint64 size = 0;
    FileMove::Result moved;
  };
  using Done = std::function<void(const Job&)>;

  // `done` gets every outcome, on this object's thread.
  FinishedFileWork(QSharedPointer<VrelayUtil> engine, Done done, QObject* parent = nullptr);
  ~FinishedFileWork() override;

  void start(const Job& job);
  // The library holds the row now: its completion record goes, on a
  // worker. Many rows are recorded at once when a held library is let go,
  // and each removal may wait for the disk.
  void removeRecord(const QString& tempNames);
  // Waits for every job under way and hands back its outcome now.
  void waitForDone();
  // Copies under way stop (the file stays at its temporary name, marked
  // finished, for the next start to move) and no new one starts.
  void stop();

 private:
  // Worker thread: the duration and size, then the move.
  void run(Job& job) const;
  FileMove::Result moveToFinalFile(const Job& job) const;
  // The outcomes the workers have handed back.
  void handBack();

  QSharedPointer<VrelayUtil> engine_;
  Done done_;
  QMutex finishedMutex_;
  QVector<Job> finished_;
  // The temporary names whose completion records are to go.
  QStringList unrecorded_;
  std::atomic<bool> stopping_{false};
  QThreadPool workers_;
};
