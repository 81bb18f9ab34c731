#pragma once
// The session's requests to end the program (SIGTERM at logout or from
// kill, SIGHUP when its terminal goes, SIGINT from Ctrl+C) end it the way
// closing the window does: the event loop quits and every shut-down step on
// aboutToQuit runs (file work under way is waited for, the engine's
// downloads stop where a later run resumes them). The signal handler only
// writes a byte to a pipe; the quit happens on the GUI thread once the pipe
// is readable. One object at a time, made after the application object.
#include <QObject>
#include <csignal>

class QSocketNotifier;

class VQuitSignals : public QObject {
  Q_OBJECT

 public:
  explicit VQuitSignals(QObject* parent = nullptr);
  // Gives the signals back their earlier handling.
  ~VQuitSignals() override;
  VQuitSignals(const VQuitSignals&) = delete;
  VQuitSignals& operator=(const VQuitSignals&) = delete;

  // False when the pipe could not be made: the signals then keep their
  // default effect.
  bool isInstalled() const { return notifier_ != nullptr; }

 private:
  void onRequested();

  QSocketNotifier* notifier_ = nullptr;
  struct sigaction previous_[3] = {};
};
