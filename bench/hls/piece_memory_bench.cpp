// Memory of long piece lists: an HLS playlist or a DASH manifest with a
// great many pieces, downloaded through libfetchengine.so the way the
// application does, against a server that answers every piece 404, so the
// run ends soon after the list was read. Prints the peak resident memory,
// the end code, the begin reports and the wall time for piece_memory.sh.
//   piece_memory_bench gen hls <count> <file>      playlist of <count> 1 s pieces
//                                                   named 0, 1, 2 ... (about 19 bytes each)
//   piece_memory_bench gen dash <count> <file>     manifest with one SegmentList of
//                                                   <count> SegmentURLs (about 30 bytes each)
//   piece_memory_bench hls|dash <url> <target>     one download; prints
//       "peak_kib=N code=C begins=B seconds=S"
#include <sys/resource.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>

#include "core/fetchengine.h"

namespace {
std::mutex gMutex;
std::condition_variable gChanged;
bool gEnded = false;
int gCode = 0;  // the failure code, 0 when done
long gBegins = 0;

bool isStart(int code) { return code == 0 || code == 200 || code == 206 || code == 10200; }

void onBegin(int, int code, int64_t) {
  std::lock_guard<std::mutex> lock(gMutex);
  ++gBegins;
  if (isStart(code)) return;
  if (!gEnded) gCode = code;
  gEnded = true;
  gChanged.notify_all();
}

void onDone(int, int threadIdx) {
  if (threadIdx != -1) return;
  std::lock_guard<std::mutex> lock(gMutex);
  gEnded = true;
  gChanged.notify_all();
}

int generate(const std::string& kind, long count, const std::string& path) {
  std::ofstream out(path, std::ios::binary);
  if (kind == "hls") {
    out << "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:1\n#EXT-X-MEDIA-SEQUENCE:0\n";
    for (long i = 0; i < count; ++i) out << "#EXTINF:1,\n" << i << "\n";
    out << "#EXT-X-ENDLIST\n";
  } else {
    out << "<?xml version=\"1.0\"?>\n<MPD xmlns=\"urn:mpeg:dash:schema:mpd:2011\" "
           "type=\"static\" mediaPresentationDuration=\"PT300H\">\n<Period>\n"
           "<AdaptationSet contentType=\"video\">\n"
           "<Representation id=\"v\" bandwidth=\"1000000\" width=\"1280\" height=\"720\">\n"
           "<SegmentList timescale=\"1\" duration=\"1\">\n";
    for (long i = 0; i < count; ++i) out << "<SegmentURL media=\"" << i << "\"/>\n";
    out << "</SegmentList>\n</Representation>\n</AdaptationSet>\n</Period>\n</MPD>\n";
  }
  return out ? 0 : 1;
}

long peakKib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}
}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::string(argv[1]) == "gen") {
    return generate(argv[2], std::atol(argv[3]), argv[4]);
  }
  if (argc != 4 || (std::string(argv[1]) != "hls" && std::string(argv[1]) != "dash")) {
    std::fprintf(stderr, "usage: %s gen hls|dash <count> <file> | hls|dash <url> <target>\n",
                 argv[0]);
    return 2;
  }
  const int flags = std::string(argv[1]) == "hls" ? 2 | 4 : 2 | 8;
  setDownloadBeginCallback(&onBegin);
  setDownloadDoneCallback(&onDone);
  const auto start = std::chrono::steady_clock::now();
  downloadFile(argv[2], argv[3], 1, flags, 720, "");
  {
    std::unique_lock<std::mutex> lock(gMutex);
    gChanged.wait(lock, [] { return gEnded; });
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  terminationAll();
  std::lock_guard<std::mutex> lock(gMutex);
  std::printf("peak_kib=%ld code=%d begins=%ld seconds=%.2f\n", peakKib(), gCode, gBegins, seconds);
  return 0;
}
