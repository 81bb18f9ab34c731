#pragma once
// One running Fetchora per library. The first start holds a lock file in the
// data root, beside the library, and listens on a local socket there; a later
// start finds the lock taken, asks the first one to come to the front and
// gives up. A lock left by a killed process is stale and taken over. A lock
// that cannot be written at all (a read-only or full disk) is no running
// instance: that start goes on unguarded and says why.
#include <QObject>
#include <QString>
#include <memory>

class QLocalServer;
class QLockFile;

class VSingleInstance : public QObject {
  Q_OBJECT

 public:
  // name: the application's display name; folder: where the lock and socket
  // live (empty: the data root).
  explicit VSingleInstance(const QString& name, const QString& folder = QString(), QObject* parent = nullptr);
  ~VSingleInstance() override;

  // True when this process goes on as the first: it holds the lock and
  // listens, or the lock cannot be written at all (then problem() says why).
  // False only when another start holds the lock.
  bool tryPrimary();
  // Why this start runs without the lock (the folder and the cause); empty
  // when it holds it.
  QString problem() const { return problem_; }
  // The folder of the lock and the socket.
  QString folder() const { return folder_; }
  // From a later start: asks the first one to activate its window; false
  // when it could not be reached within the time.
  bool notifyPrimary(int timeoutMs = 2000);

  QString socketPath() const { return socketPath_; }

 signals:
  void activationRequested();

 private:
  void onNewConnection();
  // The lock names a process of this machine that has ended.
  bool ownerIsGone() const;

  QString socketPath_;
  QString folder_;
  QString problem_;
  std::unique_ptr<QLockFile> lock_;
  QLocalServer* server_ = nullptr;
};
