#include "core/write_journal.h"

#include <QByteArray>
#include <QDebug>
#include <QFile>
#include <QJsonDocument>
#include <QJsonParseError>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>

#include "core/file_descriptor.h"
#include "core/file_replace.h"
#include "core/kill_step.h"

namespace {

// The file holds at most a few thousand writes of a few hundred bytes;
// anything much larger is not ours.
constexpr qint64 kMostBytes = 64 * 1024 * 1024;

QString errorText(int error) { return QString::fromLocal8Bit(std::strerror(error)); }

// Where the top-level list in `text` ends its first `most` entries (the
// offset of the comma after the last of them), and how many entries it
// holds; a plain scan of strings and brackets, far cheaper than parsing.
// -1 when it holds no more than `most`, or is not a list.
int endOfFirst(const QByteArray& text, int most, int* entries) {
  const char* at = text.constData();
  const char* const end = at + text.size();
  while (at < end && (*at == ' ' || *at == '\n' || *at == '\r' || *at == '\t')) ++at;
  if (at == end || *at != '[') return -1;
  int depth = 0;
  int count = 0;
  int cut = -1;
  bool inString = false;
  bool empty = true;
  for (; at < end; ++at) {
    const char c = *at;
    if (inString) {
      if (c == '\\')
        ++at;
      else if (c == '"')
        inString = false;
      continue;
    }
    if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      ++depth;
    } else if (c == ']' || c == '}') {
      if (--depth == 0) break;
    } else if (c == ',' && depth == 1) {
      if (++count == most) cut = int(at - text.constData());
    }
    if (depth >= 1 && c != ' ' && c != '\n' && c != '\r' && c != '\t' && !(depth == 1 && c == '[')) empty = false;
  }
  *entries = empty ? 0 : count + 1;
  return *entries > most ? cut : -1;
}

}  // namespace

WriteJournal::WriteJournal(const QString& libraryPath, std::function<void()> idle)
    : path_(libraryPath.isEmpty() ? QString() : libraryPath + QStringLiteral(".unwritten")), idle_(std::move(idle)) {
  // One worker: each replacement lands after the ones asked before it.
  worker_.setMaxThreadCount(1);
  // What a run killed while it replaced the file left beside it.
  if (!path_.isEmpty()) FileReplace::removeWorkingFiles(path_);
}

WriteJournal::~WriteJournal() { worker_.waitForDone(); }

void WriteJournal::deliver(bool idle) {
  QVector<int> errors;
  {
    QMutexLocker lock(&landedMutex_);
    errors.swap(landed_);
  }
  for (const int error : qAsConst(errors)) {
    report(error);
    if (underWay_ > 0 && --underWay_ == 0 && idle && idle_) idle_();
  }
}

QJsonArray WriteJournal::read(int most, int* entries, QString* problem) const {
  *entries = 0;
  if (path_.isEmpty()) return QJsonArray();
  // Never read through a link: what it leads to is no list of ours.
  const FileDescriptor file(::open(QFile::encodeName(path_).constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!file.isOpen()) {
    if (errno != ENOENT) *problem = errorText(errno);
    return QJsonArray();
  }
  struct stat info {};
  if (::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_size > kMostBytes) {
    *problem = QStringLiteral("not a file of ours");
    return QJsonArray();
  }
  QByteArray content(int(info.st_size), Qt::Uninitialized);
  qint64 done = 0;
  while (done < content.size()) {
    const ssize_t n = ::read(file.get(), content.data() + done, size_t(content.size() - done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += n;
  }
  content.truncate(int(done));
  // Of a list longer than what is taken, only what is taken is parsed: a
  // file of hundreds of thousands of entries would cost seconds.
  int count = 0;
  const int cut = endOfFirst(content, most, &count);
  if (cut >= 0) {
    content.truncate(cut);
    content.append(']');
  }
  QJsonParseError error{};
  const QJsonDocument document = QJsonDocument::fromJson(content, &error);
  if (error.error != QJsonParseError::NoError || !document.isArray()) {
    *problem = QStringLiteral("not a list of writes");
    return QJsonArray();
  }
  *entries = cut >= 0 ? count : document.array().size();
  return document.array();
}

void WriteJournal::endWorker() {
  worker_.waitForDone();
  // The program ends: the reports not delivered yet are told now, in
  // order, and nothing more is asked of it.
  deliver(false);
  underWay_ = 0;
  ended_ = true;
}

void WriteJournal::replace(std::function<QJsonArray()> entries) {
  if (path_.isEmpty()) return;
  const QString path = path_;
  // The error of the replacement, 0 when it landed.
  const auto write = [path](const QJsonArray& list) {
    const QByteArray content = list.isEmpty() ? QByteArray() : QJsonDocument(list).toJson(QJsonDocument::Compact);
    int error = 0;
    KillStep::reached();
    if (content.isEmpty()) {
      if (::unlink(QFile::encodeName(path).constData()) != 0 && errno != ENOENT) error = errno;
    } else {
      FileReplace::write(path, content, FileReplace::Durability::Synced, &error);
    }
    KillStep::reached();
    if (error != 0)
      qWarning().noquote() << "the library's writes not yet made could not be kept in" << path << errorText(error);
    return error;
  };
  if (ended_) {
    report(write(entries()));
    return;
  }
  ++underWay_;
  // Thousands of writes make a large text: it is made on the worker. What
  // `entries` holds belongs to this thread (rows and their callers), so it
  // goes back here to be let go.
  worker_.start([this, write, entries = std::move(entries)]() mutable {
    const int error = write(entries());
    {
      QMutexLocker lock(&landedMutex_);
      landed_.append(error);
    }
    QMetaObject::invokeMethod(
        &reports_, [this, held = std::move(entries)] { deliver(true); }, Qt::QueuedConnection);
  });
}

void WriteJournal::report(int error) const {
  if (saveReport_) saveReport_(error);
}
