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

int skipSpace(const QByteArray& text, int at) {
  while (at < text.size() && (text[at] == ' ' || text[at] == '\n' || text[at] == '\r' || text[at] == '\t')) ++at;
  return at;
}

// Where the array element that starts at `at` ends: at the ',' or ']' that
// follows it outside every string and bracket; -1 when nothing does.
int elementEnd(const QByteArray& text, int at) {
  int depth = 0;
  bool inString = false;
  for (int i = at; i < text.size(); ++i) {
    const char c = text[i];
    if (inString) {
      if (c == '\\')
        ++i;
      else if (c == '"')
        inString = false;
    } else if (c == '"') {
      inString = true;
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if ((c == ',' || c == ']') && depth == 0) {
      return i;
    } else if (c == '}' || c == ']') {
      if (--depth < 0) return -1;
    }
  }
  return -1;
}

// The array of `text`, element by element, up to its first `most`: each is
// parsed on its own, and what follows them is not looked at. Empty with
// *bad set when the text is not an array.
QJsonArray firstElements(const QByteArray& text, int most, bool* more, bool* bad) {
  QJsonArray elements;
  int at = skipSpace(text, 0);
  *bad = at >= text.size() || text[at] != '[';
  if (*bad) return elements;
  at = skipSpace(text, at + 1);
  if (at < text.size() && text[at] == ']') {
    *bad = skipSpace(text, at + 1) != text.size();
    return elements;
  }
  while (true) {
    if (elements.size() == most) {
      *more = true;
      return elements;
    }
    const int end = elementEnd(text, at);
    if (end < 0) break;
    QJsonParseError error{};
    const QJsonDocument one = QJsonDocument::fromJson('[' + text.mid(at, end - at) + ']', &error);
    if (error.error != QJsonParseError::NoError || !one.isArray() || one.array().size() != 1) break;
    elements.append(one.array().first());
    if (text[end] == ']') {
      if (skipSpace(text, end + 1) != text.size()) break;
      return elements;
    }
    at = skipSpace(text, end + 1);
  }
  *bad = true;
  return QJsonArray();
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

QJsonArray WriteJournal::read(QString* problem, int most, bool* more) const {
  *more = false;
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
  bool bad = false;
  QJsonArray entries = firstElements(content, most, more, &bad);
  if (bad) *problem = QStringLiteral("not a list of writes");
  return entries;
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
