#pragma once
// Small helpers shared by the application's tests.
#include <QMutex>
#include <QMutexLocker>
#include <QString>
#include <QStringList>
#include <QtGlobal>
#include <ostream>

// Qt texts in GoogleTest messages read as text.
inline void PrintTo(const QString& text, std::ostream* os) { *os << '"' << text.toStdString() << '"'; }
inline void PrintTo(const QByteArray& bytes, std::ostream* os) { *os << '"' << bytes.toStdString() << '"'; }

namespace apptest {

// Collects Qt's debug output while it lives (one test at a time).
class MessageCapture {
 public:
  MessageCapture() : previous_(qInstallMessageHandler(&MessageCapture::handle)) { current() = this; }
  ~MessageCapture() {
    qInstallMessageHandler(previous_);
    current() = nullptr;
  }
  MessageCapture(const MessageCapture&) = delete;
  MessageCapture& operator=(const MessageCapture&) = delete;

  QStringList lines() const {
    QMutexLocker lock(&mutex_);
    return lines_;
  }
  QString joined() const { return lines().join('\n'); }

 private:
  static MessageCapture*& current() {
    static MessageCapture* capture = nullptr;
    return capture;
  }
  static void handle(QtMsgType, const QMessageLogContext&, const QString& message) {
    if (MessageCapture* capture = current()) {
      QMutexLocker lock(&capture->mutex_);
      capture->lines_.append(message);
    }
  }

  QtMessageHandler previous_;
  mutable QMutex mutex_;
  QStringList lines_;
};

}  // namespace apptest
