#include "ui/shell/vsingle_instance.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLocalServer>
#include <QLocalSocket>
#include <QLockFile>
#include <QStandardPaths>
#include <QSysInfo>
#include <QTemporaryFile>
#include <cerrno>
#include <csignal>

#include "core/storage_path.h"

namespace {
const char kActivate[] = "activate\n";
// sun_path of a Unix socket address, terminating zero included.
constexpr int kSocketPathMax = 108;

// Why nothing can be written in `folder`, in the file system's words; empty
// when a small file can be written there now. A folder that could not be
// made is judged by the nearest one that exists.
QString writeRefusal(QString folder) {
  while (!QFileInfo(folder).isDir()) {
    const QString parent = QFileInfo(folder).absolutePath();
    if (parent == folder) return QString();
    folder = parent;
  }
  QTemporaryFile probe(folder + QStringLiteral("/.write-check-XXXXXX"));
  if (!probe.open()) return probe.errorString();
  // A full disk still takes the empty file; only its content is refused.
  if (probe.write("x", 1) != 1 || !probe.flush()) return probe.errorString();
  return QString();
}
}  // namespace

VSingleInstance::VSingleInstance(const QString& name, const QString& folder, QObject* parent) : QObject(parent) {
  // Beside the library: two starts that would share the library and the
  // downloading folder always find the same lock, whatever their session
  // folders say.
  QString dir = folder;
  if (dir.isEmpty()) dir = StoragePath::dataRoot();
  if (dir.isEmpty()) dir = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
  if (dir.isEmpty()) dir = QDir::tempPath();
  QDir().mkpath(dir);
  dir = QDir(dir).absolutePath();
  folder_ = dir;
  QString key = name;
  key.replace(QLatin1Char('/'), QLatin1Char('_'));
  const QString lockPath = dir + QLatin1Char('/') + key + QStringLiteral(".lock");
  socketPath_ = dir + QLatin1Char('/') + key + QStringLiteral(".sock");
  if (QFile::encodeName(socketPath_).size() >= kSocketPathMax) {
    // A local socket's path is short; a deep data root gets one in the
    // temporary folder named after the lock, so it still pairs with it.
    const QByteArray hash = QCryptographicHash::hash(QFile::encodeName(lockPath), QCryptographicHash::Sha1).toHex();
    socketPath_ = QDir::tempPath() + QLatin1Char('/') + key + QLatin1Char('-') + QString::fromLatin1(hash.left(16)) +
                  QStringLiteral(".sock");
  }
  lock_ = std::make_unique<QLockFile>(lockPath);
  // Only a dead owner makes the lock stale, never its age.
  lock_->setStaleLockTime(0);
}

VSingleInstance::~VSingleInstance() = default;

bool VSingleInstance::tryPrimary() {
  if (!lock_->tryLock(0)) {
    // A lock of a live process is a running instance; a dead one's lock that
    // cannot be taken over (the folder refuses the change) is none.
    if (lock_->error() == QLockFile::LockFailedError && !ownerIsGone()) return false;
    QString cause = writeRefusal(folder_);
    if (cause.isEmpty() && lock_->error() == QLockFile::LockFailedError) return false;
    if (cause.isEmpty()) cause = QStringLiteral("its lock file cannot be made");
    problem_ = QStringLiteral("Fetchora cannot write its data folder %1 (%2).").arg(QDir::toNativeSeparators(folder_), cause);
    return true;
  }
  // We hold the lock, so a socket file left behind belongs to a dead process.
  QLocalServer::removeServer(socketPath_);
  server_ = new QLocalServer(this);
  server_->setSocketOptions(QLocalServer::UserAccessOption);
  if (!server_->listen(socketPath_)) qWarning("single instance: cannot listen on %s", qPrintable(socketPath_));
  connect(server_, &QLocalServer::newConnection, this, &VSingleInstance::onNewConnection);
  return true;
}

bool VSingleInstance::notifyPrimary(int timeoutMs) {
  QLocalSocket socket;
  socket.connectToServer(socketPath_);
  if (!socket.waitForConnected(timeoutMs)) return false;
  socket.write(kActivate);
  const bool sent = socket.waitForBytesWritten(timeoutMs);
  socket.disconnectFromServer();
  return sent;
}

bool VSingleInstance::ownerIsGone() const {
  qint64 pid = 0;
  QString host;
  QString application;
  if (!lock_->getLockInfo(&pid, &host, &application) || pid <= 0) return false;
  if (host != QSysInfo::machineHostName()) return false;
  return ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
}

void VSingleInstance::onNewConnection() {
  while (QLocalSocket* socket = server_->nextPendingConnection()) {
    connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
    connect(socket, &QLocalSocket::readyRead, this, [this, socket] {
      // Only our own request is understood; anything else is dropped.
      while (socket->canReadLine()) {
        if (socket->readLine() == kActivate) emit activationRequested();
      }
    });
  }
}
