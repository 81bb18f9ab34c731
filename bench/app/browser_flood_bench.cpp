// Browser flood benchmark driver (see browser_flood.sh): a page that writes
// its address and title in a loop, shown for a number of seconds either by
// the program's online page or by a bare QWebEngineView that shows the
// title and address in two labels beside it. Prints as key=value:
//   max_stall_ms  the longest the window's event loop was held from the end
//                 of the warm-up to the end of the flood (the largest gap
//                 between the runs of a 5 ms probe timer, less its interval)
//   grown_mib     the resident memory the process gained during the flood
//   answer_ms     the longest wait for the page's answer to a script, asked
//                 twice a second, one question at a time
//   updates       title and address changes the window was told of
//   browser_flood_bench ours|bare <seconds> <warm-up seconds>
#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QTemporaryDir>
#include <QTimer>
#include <QWebEngineView>
#include <cstdio>
#include <memory>
#include <unistd.h>

#include "app/ui/browser/page_answer_wait.h"
#include "support/flooding_page.h"
#include "support/http_server.h"
#include "ui/browser/vonline_wd.h"
#include "ui/browser/web_bridge.h"
#include "ui/shell/vapp_start.h"

namespace {

long residentMiB() {
  QFile statm(QStringLiteral("/proc/self/statm"));
  if (!statm.open(QIODevice::ReadOnly)) return -1;
  return statm.readAll().split(' ').value(1).toLong() * ::sysconf(_SC_PAGESIZE) / (1024 * 1024);
}

// Runs the event loop until done() or the deadline; false at the deadline.
template <typename Done>
bool runUntil(Done done, int deadlineMs) {
  QElapsedTimer clock;
  clock.start();
  while (!done()) {
    if (clock.elapsed() > deadlineMs) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: browser_flood_bench ours|bare <seconds> <warm-up seconds>\n");
    return 2;
  }
  const bool ours = qstrcmp(argv[1], "ours") == 0;
  const int floodMs = std::atoi(argv[2]) * 1000;
  const int warmUpMs = std::atoi(argv[3]) * 1000;
  QTemporaryDir home;
  if (!home.isValid()) return 1;
  // Nothing of the user's is touched: data and runtime folders live here.
  qputenv("XDG_DATA_HOME", QFile::encodeName(home.path() + "/data"));
  qputenv("XDG_RUNTIME_DIR", QFile::encodeName(home.path()));
  qputenv("HOME", QFile::encodeName(home.path()));

  // The browser with the program's own switches, for both.
  vui::prepareHighDpiScaling();
  qputenv("QTWEBENGINE_CHROMIUM_FLAGS", vui::chromiumArguments({}, false).join(QLatin1Char(' ')).toLocal8Bit());
  QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
  vui::prepareBrowserSandbox(::geteuid() == 0);
  QApplication app(argc, argv);
  vui::installApplicationFont();
  app.setStyleSheet(vui::applicationStyleSheet());
  WebBridge::createInstance();

  testkit::HttpServer server;
  // A hundred writes a turn: the bare view's queue grows by some hundred
  // MB a second, which 40 s can hold.
  server.serve("/flood", testkit::floodingPage(100), "text/html");
  const QString link = QString::fromStdString(server.url("/flood"));

  int updates = 0;
  std::unique_ptr<VOnlineWd> online;
  std::unique_ptr<QWidget> bare;
  QWebEnginePage* page = nullptr;
  if (ours) {
    online = std::make_unique<VOnlineWd>();
    online->resize(1000, 700);
    online->show();
    online->urlEdit()->setText(link);
    emit online->urlEdit()->returnPressed();
    if (!runUntil([] { return WebBridge::instance()->getPage(1, false); }, 60000)) return 1;
    page = WebBridge::instance()->getPage(1, false);
    QObject::connect(WebBridge::instance(), &WebBridge::urlChanged, [&] { ++updates; });
    QObject::connect(WebBridge::instance(), &WebBridge::titleChanged, [&] { ++updates; });
  } else {
    bare = std::make_unique<QWidget>();
    bare->resize(1000, 740);
    auto* view = new QWebEngineView(bare.get());
    view->setGeometry(0, 0, 1000, 700);
    auto* title = new QLabel(bare.get());
    title->setGeometry(0, 700, 1000, 20);
    auto* address = new QLabel(bare.get());
    address->setGeometry(0, 720, 1000, 20);
    QObject::connect(view, &QWebEngineView::titleChanged, [&, title](const QString& text) {
      title->setText(text);
      ++updates;
    });
    QObject::connect(view, &QWebEngineView::urlChanged, [&, address](const QUrl& url) {
      address->setText(url.toString());
      ++updates;
    });
    bare->show();
    view->load(QUrl(link));
    page = view->page();
  }
  if (!runUntil([page] { return page->title() == QStringLiteral("ready"); }, 60000)) {
    std::fprintf(stderr, "the page did not load\n");
    return 1;
  }
  updates = 0;

  const long memoryBefore = residentMiB();
  apptest::PageAnswerWait answers(page, QStringLiteral("i"));
  QElapsedTimer clock;
  QElapsedTimer sincePing;
  qint64 maxStallMs = 0;
  QTimer ping;
  ping.setInterval(5);
  QObject::connect(&ping, &QTimer::timeout, [&] {
    if (clock.elapsed() >= warmUpMs) maxStallMs = qMax(maxStallMs, sincePing.elapsed() - 5);
    sincePing.restart();
  });
  page->runJavaScript(QStringLiteral("flood()"));
  clock.start();
  sincePing.start();
  ping.start();
  answers.start();
  runUntil([&] { return clock.elapsed() >= floodMs; }, floodMs + 1000);
  maxStallMs = qMax(maxStallMs, sincePing.elapsed() - 5);
  ping.stop();
  answers.stop();
  std::printf("max_stall_ms=%lld grown_mib=%ld answer_ms=%lld updates=%d\n", static_cast<long long>(maxStallMs),
              residentMiB() - memoryBefore, static_cast<long long>(answers.longestMs()), updates);
  std::fflush(stdout);
  // A peer still working through its queue is not waited for.
  ::_exit(0);
}
