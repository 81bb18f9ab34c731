// Runs one media job the way the exports do and prints its wall time and
// the process's peak memory, for run.sh to set beside the ffmpeg command.
//   media_bench convert <audio>          audio -> <audio>.mp3 at 128 kbit/s
//   media_bench combine <video> <audio>  join into <video>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "media/base_media.h"
#include "media/combine_video.h"
#include "media/convert_mp3.h"
#include "media/engine_codes.h"
#include "report/fun_callback.h"

namespace {

int usage() {
  std::fprintf(stderr, "usage: media_bench convert <audio> | combine <video> <audio>\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return usage();
  const std::string mode = argv[1];
  std::shared_ptr<BaseMedia> job;
  if (mode == "convert" && argc == 3) {
    auto convert = std::make_shared<ConvertMp3>(argv[2], 1, 128);
    convert->setReportMode(kReportStandalone);
    job = convert;
  } else if (mode == "combine" && argc == 4) {
    auto combine = std::make_shared<CombineVideo>(argv[2], argv[3], kCombineVideoId);
    combine->setReportMode(kReportStandalone);
    job = combine;
  } else {
    return usage();
  }

  const auto start = std::chrono::steady_clock::now();
  job->run();
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const bool ok = job->lastResult() == MediaResult::Succeeded;
  std::printf("seconds=%.3f peak_kib=%ld result=%s\n", seconds, usage.ru_maxrss,
              ok ? "ok" : "failed");
  return ok ? 0 : 1;
}
