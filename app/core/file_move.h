#pragma once
// Puts a finished download at its name in a folder the user chose. The name
// appears only when the whole file is there: on one file system the file is
// renamed; across file systems it is copied to a hidden name beside the
// target, flushed to disk and checked, renamed, and only then is the source
// deleted. Nothing at the target is ever replaced or followed (a link
// planted there stays a link), and a failure leaves the source as it was and
// nothing at the target.
#include <QString>
#include <atomic>
#include <functional>

class FileMove {
 public:
  struct Result {
    QString path;   // where the file is now; empty when it was not moved
    int error = 0;  // errno of the step that failed
    bool ok() const { return !path.isEmpty(); }
    // The system's text for the failure ("No space left on device").
    QString errorText() const;
  };

  // What the caller does between the steps of a move, and when it stops.
  struct Steps {
    // Runs once a copy turns out to be needed, before it starts.
    std::function<void()> beforeCopy;
    // Runs before the file takes `name` (each name tried, in turn): the
    // last name given is where the file is once the move succeeds.
    std::function<void(const QString& name)> beforeName;
    // Set from another thread: a copy under way stops, leaving the source
    // as it was and nothing at the target (the error is ECANCELED).
    const std::atomic<bool>* stop = nullptr;
  };

  // Moves `source` to `target`, or to the first free "name(n).ext" beside
  // it when that name is taken, also when it is taken while we move; the
  // counter goes after the name of `numberFrom` when given
  // (StoragePath::uniqueFileName).
  static Result toFreeName(const QString& source, const QString& target, const Steps& steps,
                           const QString& numberFrom = QString());
  static Result toFreeName(const QString& source, const QString& target) { return toFreeName(source, target, {}); }
  // Copies write at most this many bytes a second (0: no limit), so that a
  // test can stand in for a slow disk.
  static void setCopyRateLimit(qint64 bytesPerSecond);
  // The hidden name a copy from `source` is written under in the target's
  // folder until it is complete: named after the source, so a copy that a
  // killed run left behind is found and replaced by the next attempt.
  static QString partialName(const QString& source);
};
