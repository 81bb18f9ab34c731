#pragma once
// A DASH presentation for tests: self-contained MP4 pieces of 1 s made at
// test time with the ffmpeg command (cached in the build tree like the
// media fixtures), and manifests that list them, with decoys a download
// must not take.
#include <string>

namespace testkit {

class HttpServer;

// 160x120 H.264 at 25 frame/s: v0.mp4 to v2.mp4.
constexpr int kDashVideoPieces = 3;
// Stereo 44.1 kHz AAC: a0.mp4 and a1.mp4, fewer than the video pieces, as
// real manifests have.
constexpr int kDashAudioPieces = 2;

// The folder of the pieces, made on first use.
std::string dashPieceFolder();

struct DashManifestShape {
  std::string type = "static";
  std::string base;            // MPD-level BaseURL; empty: links relative to the manifest
  bool listDuration = true;    // SegmentList duration="1"
  bool secondPeriodSameId = false;
};

// A manifest whose chosen streams are the video of height 120 under "v/"
// and the audio under "a/", beside a video of another height ("big/") and
// a second audio set ("dub/").
std::string dashManifest(const DashManifestShape& shape = DashManifestShape());

// Serves the pieces at path + "v/v<i>.mp4" and path + "a/a<i>.mp4" (path
// ends in "/"); the manifest is the test's to serve.
void serveDashPieces(HttpServer& server, const std::string& path);

}  // namespace testkit
