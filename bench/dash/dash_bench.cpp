// Reads generated DASH manifests the way the engine does, and the same text
// with a bare libxml2 text-reader pass, for run.sh to compare.
//   dash_bench gen list <count> <file>       SegmentList with <count> SegmentURLs
//   dash_bench gen timeline <count> <file>   SegmentTemplate with <count> S entries
//   dash_bench ours <file> <elements>        openMpdBuffer: seconds (best of 3),
//                                            heap and RSS figures of the first read
//   dash_bench bare <file>                   xmlTextReader pass: seconds (best of 3)
#include <libxml/xmlreader.h>
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "dash/dash_manager.h"

namespace {

// Writes synthetic manifests and times two ways of reading them from memory. The ours and bare
// modes load the whole file through readAll before any clock starts, so disk time stays out of the
// figures, and both report the fastest of kRuns passes. The ours mode also samples heap and
// resident memory around its first pass, while the model is still alive; the later passes are only
// timed. The element count it is given should be the one the file was generated with, because the
// per-element figure is divided by it.
constexpr int kRuns = 3;

int usage() {
  std::fprintf(stderr,
               "usage: dash_bench gen list|timeline <count> <file> | ours <file> <elements> | "
               "bare <file>\n");
  return 2;
}

// A file that cannot be opened gives an empty string, the same as an empty file; both callers
// treat that as failure and return 1.
std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Any kind other than "list" produces the timeline form.
int generate(const std::string& kind, long count, const std::string& path) {
  std::ofstream out(path, std::ios::binary);
  out << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<MPD xmlns=\"urn:mpeg:dash:schema:mpd:2011\" type=\"static\" "
         "profiles=\"urn:mpeg:dash:profile:full:2011\" mediaPresentationDuration=\"PT100H\" "
         "minBufferTime=\"PT2S\">\n  <BaseURL>http://127.0.0.1/media/</BaseURL>\n"
         "  <Period id=\"1\">\n    <AdaptationSet contentType=\"video\" mimeType=\"video/mp4\">\n"
         "      <Representation id=\"v1\" bandwidth=\"2000000\" width=\"1280\" height=\"720\" "
         "codecs=\"avc1.64001f\">\n";
  if (kind == "list") {
    out << "        <SegmentList timescale=\"1000\" duration=\"2000\">\n"
           "          <Initialization sourceURL=\"v1/init.mp4\"/>\n";
    for (long i = 1; i <= count; ++i) {
      // Ranges are inclusive and adjacent, 100000 bytes each: segment 1 is 100000-199999, segment
      // 2 is 200000-299999.
      out << "          <SegmentURL media=\"v1/seg-" << i << ".m4s\" mediaRange=\""
          << i * 100000 << "-" << i * 100000 + 99999 << "\"/>\n";
    }
    out << "        </SegmentList>\n";
  } else {
    out << "        <SegmentTemplate timescale=\"90000\" media=\"v1/$Time$.m4s\" "
           "initialization=\"v1/init.mp4\">\n          <SegmentTimeline>\n";
    for (long i = 0; i < count; ++i) {
      // Start times step by 180000, which is 2 s at timescale 90000, but every seventh entry lasts
      // only 1 s. Entry 6 starts at 1080000 and ends at 1170000, while entry 7 starts at 1260000,
      // so the explicit t values carry a gap that durations alone would not show.
      out << "            <S t=\"" << i * 180000 << "\" d=\"" << (i % 7 == 6 ? 90000 : 180000)
          << "\"/>\n";
    }
    out << "          </SegmentTimeline>\n        </SegmentTemplate>\n";
  }
  out << "      </Representation>\n    </AdaptationSet>\n  </Period>\n</MPD>\n";
  // A file that could not be opened leaves the stream failed through all the writes, so this
  // yields 1.
  return out ? 0 : 1;
}

double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The second field of statm counts resident pages; with 4096-byte pages the factor is 4, so 1000
// pages give 4000 KiB. Returns 0 when the figure cannot be read.
long residentKib() {
  long pages = 0, resident = 0;
  std::FILE* statm = std::fopen("/proc/self/statm", "r");
  if (statm == nullptr) return 0;
  if (std::fscanf(statm, "%ld %ld", &pages, &resident) != 2) resident = 0;
  std::fclose(statm);
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// This is the high-water mark of the whole process, in KiB on Linux. It never falls, so it has to
// be sampled before later work can raise it.
long peakKib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// Large blocks that malloc maps separately are missing from uordblks, so hblkhd is added to count
// them.
std::size_t heapBytes() {
  const struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
}

int ours(const std::string& path, long elements) {
  const std::string text = readAll(path);
  if (text.empty()) return 1;
  // Built before the baseline is taken and reused by every pass, so its construction is in neither
  // the memory nor the time figures.
  dash::DASHManager manager;
  // First read: what the model keeps, and the peak on the way.
  malloc_trim(0);
  // The text is already loaded here, so the differences show what the read adds. The trim just
  // before hands free heap pages back to the system; otherwise the parse could reuse them without
  // the resident size growing.
  const std::size_t heapBefore = heapBytes();
  const long residentBefore = residentKib();
  const auto start = std::chrono::steady_clock::now();
  // The length passed includes the terminating NUL that c_str() guarantees.
  std::unique_ptr<dash::mpd::IMPD> model(
      manager.openMpdBuffer(text.c_str(), static_cast<int>(text.size() + 1)));
  double best = secondsSince(start);
  if (!model) return 1;
  // Sampled before the repeat passes, which could push the process peak higher.
  const long peak = peakKib();
  const std::size_t heapAfter = heapBytes();
  const long residentAfter = residentKib();
  const double retainedPerElement = double(heapAfter - heapBefore) / double(elements);
  // The first model is freed before the repeats, so no pass runs with an older model still in
  // memory.
  model.reset();
  // Starts at 1 because the measured first read was pass 0.
  for (int run = 1; run < kRuns; ++run) {
    const auto again = std::chrono::steady_clock::now();
    model.reset(manager.openMpdBuffer(text.c_str(), static_cast<int>(text.size() + 1)));
    // The time is taken before the model is destroyed, so only the reading counts.
    best = std::min(best, secondsSince(again));
    model.reset();
  }
  // The last ratio turns KiB into bytes first: a peak growth of 30000 KiB over 20480000 retained
  // bytes gives 1.500. The lower bound of 1 avoids dividing by zero.
  std::printf(
      "seconds=%.4f retained_heap_bytes=%zu retained_bytes_per_element=%.1f "
      "retained_rss_kib=%ld peak_rss_kib=%ld peak_over_retained=%.3f\n",
      best, heapAfter - heapBefore, retainedPerElement, residentAfter - residentBefore,
      peak - residentBefore,
      double(peak - residentBefore) * 1024.0 / double(std::max<std::size_t>(1, heapAfter - heapBefore)));
  return 0;
}

// Every name, attribute and text of the document, as the reader delivers
// them; the lengths are summed so that nothing is skipped.
int bare(const std::string& path) {
  const std::string text = readAll(path);
  if (text.empty()) return 1;
  double best = 0;
  std::size_t total = 0;
  for (int run = 0; run < kRuns; ++run) {
    const auto start = std::chrono::steady_clock::now();
    // Creating and freeing the reader both fall inside the timed span. The length here leaves out
    // the NUL, unlike the call in ours.
    xmlTextReaderPtr reader =
        xmlReaderForMemory(text.data(), static_cast<int>(text.size()), "", nullptr, XML_PARSE_NONET);
    if (reader == nullptr) return 1;
    // Restarted on each pass, so the printed total describes one pass and not the sum of three.
    total = 0;
    while (xmlTextReaderRead(reader) == 1) {
      const xmlChar* name = xmlTextReaderConstName(reader);
      // End tags are delivered as nodes too, so a Period pair adds its name twice while an empty S
      // element adds it once.
      if (name != nullptr) total += xmlStrlen(name);
      const int type = xmlTextReaderNodeType(reader);
      if (type == XML_READER_TYPE_TEXT || type == XML_READER_TYPE_CDATA) {
        total += xmlStrlen(xmlTextReaderConstValue(reader));
      } else if (type == XML_READER_TYPE_ELEMENT && xmlTextReaderHasAttributes(reader) == 1) {
        while (xmlTextReaderMoveToNextAttribute(reader) == 1) {
          total += xmlStrlen(xmlTextReaderConstName(reader));
          total += xmlStrlen(xmlTextReaderConstValue(reader));
        }
        // The cursor is on the last attribute after the loop; this returns it to the owning
        // element before the next read.
        xmlTextReaderMoveToElement(reader);
      }
    }
    xmlFreeTextReader(reader);
    const double seconds = secondsSince(start);
    // The first pass seeds the minimum, since the initial 0 would beat any real time.
    best = run == 0 ? seconds : std::min(best, seconds);
  }
  std::printf("seconds=%.4f characters=%zu\n", best, total);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return usage();
  const std::string mode = argv[1];
  if (mode == "gen" && argc == 5) return generate(argv[2], std::atol(argv[3]), argv[4]);
  if (mode == "ours" && argc == 4) return ours(argv[2], std::atol(argv[3]));
  if (mode == "bare" && argc == 3) return bare(argv[2]);
  return usage();
}
