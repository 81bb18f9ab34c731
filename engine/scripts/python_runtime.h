#pragma once
// The embedded interpreter: its one start per process, the script module and
// its four functions, and calls into them. Python.h stays inside the source
// file; callers see plain texts.
#include <functional>
#include <string>
#include <vector>

#include "scripts/script_watchdog.h"

// Starts the interpreter once per process on the calling thread and leaves
// the interpreter lock released. A failed start is final: a second
// initialisation after a failed one does not work, so it is never retried.
// The scripts' sockets get a default timeout, so that a server that never
// answers does not hold a script for ever, and what they print goes to the
// engine log (script_output.h).
//
// The interpreter is never finalised. When the engine library is unloaded
// and loaded again in one process, the interpreter of the first load is
// still there (libpython stays loaded): the second load takes it over
// instead of initialising it again, and the modules the scripts imported
// stay loaded.
bool startPython(const std::string& applicationFolder);

class PythonRuntime {
 public:
  enum class Function { Parse, ParseDownloadFormat, GetDefaultParams, TestHostReachable };
  enum class Status { Ok, Failed, Interrupted };

  struct Result {
    Status status = Status::Failed;
    std::string text;    // the returned text (Ok)
    bool truth = false;  // the returned object's truth (TestHostReachable)
  };

  // Holds the interpreter lock for the calling thread while it lives.
  class Lock {
   public:
    Lock();
    ~Lock();
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

   private:
    int state_;
  };

  // At the end of a thread that took Lock: gives back the interpreter
  // state the thread kept. Nothing on a thread that never took it.
  static void releaseThread();

  static bool started();
  static bool startAttempted();

  // With the lock held: puts the scripts folder at the front of the module
  // path (once) and loads the module until that has once worked: Ok when
  // the four functions are there. The import runs under the watchdog's eye
  // like a call: Interrupted when it was cancelled, ran past the call's
  // limit or was given up on (`watched` says which). One thread imports at
  // a time; another one waits for it without the lock, until its own call's
  // deadline (it then counts as timed out), its cancel or shut-down, so an
  // import that never returns holds one thread only.
  static Status prepare(const std::string& scriptsPath, ScriptWatchdog::Call& watched,
                        ScriptWatchdog& watchdog);
  // With the lock held, after the files in the scripts folder were
  // replaced: forgets the modules loaded from there and imports the scripts
  // now in place as prepare() does. settle(imported) runs before any other
  // thread may import, so it may still put other files in place; the
  // modules of a failed import are forgotten after it.
  static Status reload(const std::string& scriptsPath, ScriptWatchdog::Call& watched,
                       ScriptWatchdog& watchdog, const std::function<void(bool)>& settle);
  // Threads waiting for another thread's import look at their cancel flag
  // and the watchdog again.
  static void wakeImportWaiters();

  // With the lock held: calls a function with text arguments under the
  // watchdog's eye. Python errors are logged and cleared here. A call that
  // the watchdog gave up on comes back Interrupted and logs nothing: its
  // thread may return while the process ends.
  static Result call(Function function, const std::vector<std::string>& args,
                     ScriptWatchdog::Call& watched, ScriptWatchdog& watchdog);

  // With the lock held: raises the interrupt in the thread with this id
  // (the watchdog's side of call()).
  static void interruptThread(unsigned long ident);
};
