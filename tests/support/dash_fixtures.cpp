/*
 * Has ffmpeg cut short video and audio pieces, writes manifests that list them, and registers them
 * with the test server. These steps are tied together by file names and by the two piece counts:
 * the encoder writes v0.mp4 and a0.mp4 onwards, the manifest lists the same names under v/ and a/,
 * and the server gets them at those paths. A change of a name, folder or count has to reach all of
 * them. Serving asks for the piece folder first, while the manifest is plain text and needs no
 * files.
 */
#include "support/dash_fixtures.h"

#include <filesystem>
#include <vector>

#include "support/http_server.h"
#include "support/media_fixtures.h"
#include "support/temp_dir.h"

#ifndef FETCHORA_TEST_MEDIA_DIR
#error "FETCHORA_TEST_MEDIA_DIR must name the fixture cache folder"
#endif

namespace testkit {
namespace {

namespace fs = std::filesystem;

// Numbers the pieces from 0, so prefix "v" with 3 pieces lists v0.mp4, v1.mp4 and v2.mp4.
std::string segmentList(const std::string& prefix, int pieces, bool duration) {
  std::string out = duration ? "<SegmentList duration=\"1\">" : "<SegmentList>";
  for (int i = 0; i < pieces; ++i) {
    out += "<SegmentURL media=\"" + prefix + std::to_string(i) + ".mp4\"/>";
  }
  return out + "</SegmentList>";
}

// The wanted streams get their folder from a BaseURL (v/ then v0.mp4), the decoys from the prefix
// itself (big/v0.mp4). The shape's listDuration touches the small video's list alone.
std::string period(const std::string& id, const DashManifestShape& shape) {
  // A decoy of another height and a second audio set that must not be taken.
  return "<Period id=\"" + id + "\"><AdaptationSet contentType=\"video\">"
         "<Representation id=\"big\" height=\"720\">" + segmentList("big/v", 2, true) +
         "</Representation><Representation id=\"small\" height=\"120\">"
         "<BaseURL>v/</BaseURL>" + segmentList("v", kDashVideoPieces, shape.listDuration) +
         "</Representation></AdaptationSet>"
         "<AdaptationSet mimeType=\"audio/mp4\"><Representation id=\"a\" "
         "audioSamplingRate=\"44100\"><BaseURL>a/</BaseURL>" +
         segmentList("a", kDashAudioPieces, true) + "</Representation></AdaptationSet>"
         "<AdaptationSet mimeType=\"audio/mp4\"><Representation id=\"dub\" "
         "audioSamplingRate=\"44100\">" + segmentList("dub/a", 1, true) +
         "</Representation></AdaptationSet></Period>";
}

}  // namespace

std::string dashPieceFolder() {
  const std::string path = (fs::path(FETCHORA_TEST_MEDIA_DIR) / "dash-pieces").string();
  return madeOnce(path, true, "DASH pieces", [](const std::string& dir) {
    const std::vector<std::string> segment = {"-f", "segment", "-segment_time", "1",
                                              "-segment_format", "mp4", "-reset_timestamps", "1"};
    // At 25 frames a second a keyframe every 25 frames, with scene cuts off, lets the segment
    // muxer cut at each full second: 3 s give 3 pieces.
    std::vector<std::string> video = {"-f", "lavfi", "-i", "testsrc=size=160x120:rate=25:duration=3",
                                      "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt",
                                      "yuv420p", "-g", "25", "-keyint_min", "25", "-sc_threshold",
                                      "0"};
    video.insert(video.end(), segment.begin(), segment.end());
    video.push_back(dir + "/v%d.mp4");
    std::vector<std::string> audio = {"-f", "lavfi", "-i",
                                      "sine=frequency=440:duration=2:sample_rate=44100", "-c:a",
                                      "aac", "-ac", "2", "-b:a", "64k"};
    audio.insert(audio.end(), segment.begin(), segment.end());
    audio.push_back(dir + "/a%d.mp4");
    // Looking for the last expected piece of each kind catches an ffmpeg run that succeeded but
    // cut fewer pieces than the manifest lists.
    return runFfmpeg(video) && runFfmpeg(audio) &&
           fs::exists(dir + "/v" + std::to_string(kDashVideoPieces - 1) + ".mp4") &&
           fs::exists(dir + "/a" + std::to_string(kDashAudioPieces - 1) + ".mp4");
  });
}

std::string dashManifest(const DashManifestShape& shape) {
  std::string out = "<?xml version=\"1.0\"?>\n<MPD type=\"" + shape.type +
                    "\" minimumUpdatePeriod=\"PT10S\">";
  if (!shape.base.empty()) out += "<BaseURL>" + shape.base + "</BaseURL>";
  out += period("p0", shape);
  // The repeat carries the same id and the same links as the first period.
  if (shape.secondPeriodSameId) out += period("p0", shape);
  return out + "</MPD>";
}

void serveDashPieces(HttpServer& server, const std::string& path) {
  const std::string folder = dashPieceFolder();
  for (int i = 0; i < kDashVideoPieces; ++i) {
    const std::string name = "v" + std::to_string(i) + ".mp4";
    server.serve(path + "v/" + name, readFile(folder + "/" + name));
  }
  for (int i = 0; i < kDashAudioPieces; ++i) {
    const std::string name = "a" + std::to_string(i) + ".mp4";
    server.serve(path + "a/" + name, readFile(folder + "/" + name));
  }
}

}  // namespace testkit
