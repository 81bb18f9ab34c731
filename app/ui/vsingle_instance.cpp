/*
 * Lets one process per name and folder be the primary, with a lock file deciding who it is and a
 * local socket reaching it. A process calls tryPrimary first; when that fails, notifyPrimary sends
 * one line that makes the primary emit activationRequested. The lock belongs to the object, so the
 * primary must keep the object for as long as it runs.
 */
#include "ui/vsingle_instance.h"

#include <QDir>
#include <QLocalServer>
#include <QLocalSocket>
#include <QLockFile>
#include <QStandardPaths>

namespace {
const char kActivate[] = "activate\n";
}

VSingleInstance::VSingleInstance(const QString& name, const QString& folder, QObject* parent) : QObject(parent) {
  QString dir = folder;
  if (dir.isEmpty()) dir = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
  if (dir.isEmpty()) dir = QDir::tempPath();
  QDir().mkpath(dir);
  QString key = name;
  // A slash would point into a subfolder; "a/b" becomes "a_b".
  key.replace(QLatin1Char('/'), QLatin1Char('_'));
  socketPath_ = dir + QLatin1Char('/') + key + QStringLiteral(".sock");
  lock_ = std::make_unique<QLockFile>(dir + QLatin1Char('/') + key + QStringLiteral(".lock"));
  // Only a dead owner makes the lock stale, never its age.
  lock_->setStaleLockTime(0);
}

VSingleInstance::~VSingleInstance() = default;

bool VSingleInstance::tryPrimary() {
  if (!lock_->tryLock(0)) return false;
  // We hold the lock, so a socket file left behind belongs to a dead process.
  QLocalServer::removeServer(socketPath_);
  server_ = new QLocalServer(this);
  server_->setSocketOptions(QLocalServer::UserAccessOption);
  // A failed listen still returns true: the lock alone makes this process the primary, which then
  // cannot be notified.
  if (!server_->listen(socketPath_)) qWarning("single instance: cannot listen on %s", qPrintable(socketPath_));
  connect(server_, &QLocalServer::newConnection, this, &VSingleInstance::onNewConnection);
  return true;
}

bool VSingleInstance::notifyPrimary(int timeoutMs) {
  QLocalSocket socket;
  socket.connectToServer(socketPath_);
  // Connecting and writing each wait up to timeoutMs, so 500 can block for about a second.
  if (!socket.waitForConnected(timeoutMs)) return false;
  socket.write(kActivate);
  const bool sent = socket.waitForBytesWritten(timeoutMs);
  socket.disconnectFromServer();
  return sent;
}

void VSingleInstance::onNewConnection() {
  while (QLocalSocket* socket = server_->nextPendingConnection()) {
    connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
    // Data may arrive in parts; canReadLine holds back an unfinished line until its newline is
    // there.
    connect(socket, &QLocalSocket::readyRead, this, [this, socket] {
      // Only our own request is understood; anything else is dropped.
      while (socket->canReadLine()) {
        if (socket->readLine() == kActivate) emit activationRequested();
      }
    });
  }
}
