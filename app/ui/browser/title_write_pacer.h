#pragma once
// Paces a page's own writes of document.title. Chromium hands every write
// to the window's thread as a task of its own; a page that sets its title in
// a loop queues them faster than the thread can run them, and the queue
// grows without end (up to 200 MB a second), with the thread stalling
// whenever the queue is moved or freed. A script in the page's own world
// lets a write after a quiet spell through at once and holds quicker ones,
// so that only the latest goes to the browser, one interval after the one
// before. The page reads back what it wrote at once, as before.
#include <QWebEngineScript>

class TitleWritePacer {
 public:
  // The shortest time between two title writes that reach the browser.
  static constexpr int kIntervalMs = 100;

  // The script, for a page's script collection: main world, main frame, at
  // document creation (before the page's own scripts).
  static QWebEngineScript script();
};
