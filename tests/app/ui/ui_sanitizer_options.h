#pragma once
// What the sanitizers are told about code that is not ours, shared by every
// program that runs the user interface (the test mains and the screenshot
// program). Included by exactly one file of each program: the definitions
// replace the sanitizer runtime's weak defaults.

#include "support/sanitizer_thread_start.h"

#if defined(__SANITIZE_ADDRESS__)
// Full stacks, so that the leaks below are named by their frames.
extern "C" const char* __asan_default_options() { return "fast_unwind_on_malloc=0"; }
extern "C" const char* __lsan_default_suppressions() {
  return
      // Qt's platform plugins keep their screens and cursors until the process ends.
      "leak:QGuiApplicationPrivate::createPlatformIntegration\n"
      // Font configuration caches, filled on first use and never released.
      "leak:libfontconfig.so\n"
      // The real engine's embedded interpreter is never finalised (a script
      // worker may still be inside it when the program ends).
      "leak:libpython3.11.so\n"
      // Qt's D-Bus thread leaves its session connection's message buffer to the process's end.
      "leak:libdbus-1.so.3\n"
      // Mesa's GLX driver keeps the configurations the browser engine's GL start-up chose.
      "leak:glXChooseFBConfig\n" FETCHORA_LSAN_THREAD_START_SUPPRESSION;
}
#endif

#if defined(__SANITIZE_THREAD__)
// Qt, GLib, libdbus and fontconfig are not built with ThreadSanitizer: the locks
// and atomics inside them are invisible, so their own worker threads (fonts,
// the thread pool, D-Bus) look racy against the GUI thread that builds the
// widgets. Races between threads of ours that meet in our code are still
// reported.
extern "C" const char* __tsan_default_suppressions() {
  return "race:libQt5Core.so.5\nrace:libQt5Gui.so.5\nrace:libQt5Widgets.so.5\nrace:libQt5DBus.so.5\n"
         "race:libdbus-1.so.3\ndeadlock:libdbus-1.so.3\nrace:libfontconfig.so.1\n"
         // GLib's wake-up descriptor of Qt's D-Bus thread's event loop is
         // made on that thread and written by the GUI thread under GLib's
         // own lock.
         "race:libglib-2.0.so.0\n"
         // glibc's time-zone cache is guarded by glibc's own lock, which
         // ThreadSanitizer does not see (the GUI thread's tzset against the
         // engine's archive thread reading file times).
         "race:tzset_internal\n"
         // Qt's xcb event queue thread hands events to the GUI thread under
         // a lock of its own, inside the uninstrumented platform plugin.
         "race:QXcbConnection::processXcbEvents\n";
}
#endif
