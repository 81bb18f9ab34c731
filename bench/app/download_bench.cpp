// Download benchmark driver: the same queued direct downloads through the
// application's download model (DataManage over the engine loaded at run
// time) and through the engine's exports called directly. Not a test.
//
//   app_download_bench serve <count> <file>       serves the file as /f0 ... on
//                                             loopback, prints the port, runs
//                                             until stdin closes
//   app_download_bench direct <base> <count> <dir>
//   app_download_bench app <base> <count> <dir>   (FETCHORA_ENGINE names the engine)
//
// direct and app print "<wall ms> <cpu ms>" for the span from the first
// request to the last finished file.
#include <sys/resource.h>

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <iostream>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "core/data_manage.h"
#include "core/fetchengine.h"
#include "core/vrelay_util.h"
#include "support/http_server.h"
#include "support/temp_dir.h"

namespace {

using Clock = std::chrono::steady_clock;

double cpuMs() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1000.0 +
         (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1000.0;
}

struct Span {
  Clock::time_point wall = Clock::now();
  double cpu = cpuMs();
  void print() const {
    const double wallMs = std::chrono::duration<double, std::milli>(Clock::now() - wall).count();
    std::printf("%.1f %.1f\n", wallMs, cpuMs() - cpu);
  }
};

int serve(int count, const std::string& file) {
  const std::string body = testkit::readFile(file);
  testkit::HttpServer server;
  for (int i = 0; i < count; ++i) server.serve("/f" + std::to_string(i), body, "video/mp4");
  std::printf("%d\n", server.port());
  std::fflush(stdout);
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  return 0;
}

// The engine's exports with callbacks of our own, as a minimal client that
// makes the engine calls the application makes for each download: the
// download in high-speed mode, the duration of the finished file, and the
// move to the final name.
std::mutex doneMutex;
std::condition_variable doneWake;
std::vector<int> finishedIds;
std::set<int> fastIds;

int direct(const std::string& base, int count, const std::string& dir) {
  setDownloadingCallback([](int id, int, int64_t, int64_t, int64_t, int) {
    bool first = false;
    {
      std::lock_guard<std::mutex> lock(doneMutex);
      first = fastIds.insert(id).second;
    }
    if (first) setHightSpeedDownload(id, 1);
  });
  setDownloadDoneCallback([](int id, int threadIdx) {
    if (threadIdx != -1) return;
    std::lock_guard<std::mutex> lock(doneMutex);
    finishedIds.push_back(id);
    doneWake.notify_all();
  });
  std::map<int, int> indexOf;
  const Span span;
  for (int i = 0; i < count; ++i) {
    const std::string url = base + "/f" + std::to_string(i);
    const std::string temp = dir + "/temp" + std::to_string(i) + ".mp4";
    std::lock_guard<std::mutex> lock(doneMutex);  // a fast done report must find its index
    indexOf[downloadFile(url.c_str(), temp.c_str(), 1, 2, 0, "")] = i;
  }
  for (int handled = 0; handled < count; ++handled) {
    int id = 0;
    {
      std::unique_lock<std::mutex> lock(doneMutex);
      doneWake.wait(lock, [&] { return !finishedIds.empty(); });
      id = finishedIds.back();
      finishedIds.pop_back();
    }
    const std::string temp = dir + "/temp" + std::to_string(indexOf[id]) + ".mp4";
    const std::string target = dir + "/direct" + std::to_string(indexOf[id]) + ".mp4";
    if (getMediaDuration(temp.c_str()) < 1 || std::rename(temp.c_str(), target.c_str()) != 0) {
      std::fprintf(stderr, "download %d did not finish as a file\n", id);
      return 1;
    }
  }
  span.print();
  terminationAll();
  return 0;
}

int app(int argc, char** argv, const QString& base, int count, const QString& dir) {
  QCoreApplication application(argc, argv);
  QCoreApplication::setApplicationName(QStringLiteral("Fetchora"));
  qputenv("XDG_DATA_HOME", QFile::encodeName(dir + "/data"));
  if (!VrelayUtil::instance()->isLoaded()) {
    std::fprintf(stderr, "%s\n", qPrintable(VrelayUtil::instance()->loadProblem()));
    return 1;
  }
  auto db = QSharedPointer<Database>::create(dir + "/library.vdb");
  DataManage model(db);
  int done = 0;
  QObject::connect(&model, &DataManage::sDownloadComplete, [&](const LibraryItemPtr&) {
    if (++done == count) application.quit();
  });
  const Span span;
  for (int i = 0; i < count; ++i)
    model.addDownload(MEDIA_VIDEO, QStringLiteral("%1/app%2.mp4").arg(dir).arg(i), QStringLiteral("file %1").arg(i),
                      QString(), QStringLiteral("mp4"), QString(), QStringLiteral("720p"),
                      QStringLiteral("http://site.test/watch?v=%1").arg(i), QStringLiteral("%1/f%2").arg(base).arg(i),
                      QString(), QString());
  QCoreApplication::exec();
  span.print();
  VrelayUtil::instance()->terminationAll();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "serve" && argc == 4) return serve(std::stoi(argv[2]), argv[3]);
  if (mode == "direct" && argc == 5) return direct(argv[2], std::stoi(argv[3]), argv[4]);
  if (mode == "app" && argc == 5) return app(argc, argv, argv[2], std::stoi(argv[3]), argv[4]);
  std::fprintf(stderr, "usage: app_download_bench serve <count> <file> | direct|app <base> <count> <dir>\n");
  return 2;
}
