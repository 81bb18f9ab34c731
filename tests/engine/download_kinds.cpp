/*
 * Sets up a loopback server for one kind of download and judges what the download left behind.
 * serveKind registers the content and returns a ServedKind with the entry path, the links to start
 * from and the paths of the pieces, which a test can compare with the server's requests.
 * Afterwards expectWholeResult checks the saved file, endsOf counts the reports that end a task,
 * and lockIsFree shows whether the target's lock was let go. Several links or save paths travel in
 * one string, joined by semicolons.
 */
#include "engine/download_kinds.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include "support/dash_fixtures.h"
#include "support/hls_fixtures.h"
#include "support/http_server.h"
#include "support/media_fixtures.h"
#include "support/temp_dir.h"

namespace testkit {
namespace {

// Returns the playlist's URL and appends the piece paths to pieces, the init segment first if the
// stream has one. Because it appends, two playlists can share one list, as HlsTwoPlaylists does.
std::string serveHlsPieces(HttpServer& server, const std::string& path, HlsFixture fixture,
                           std::vector<std::string>& pieces) {
  auto stream = hlsFixture(fixture);
  // Cut before serveHls, so the stream handed to the server and the recorded paths cover the same
  // pieces.
  stream.pieces.resize(std::min(stream.pieces.size(), kSweepHlsPieces));
  serveHls(server, path, stream);
  if (!stream.init.empty()) pieces.push_back(path + stream.init);
  for (const auto& piece : stream.pieces) pieces.push_back(path + piece.name);
  return server.url(path + "index.m3u8");
}

// Serves a media file of the multi-file kinds, one more link of the list.
void serveFile(HttpServer& server, ServedKind& served, const std::string& path,
               MediaFixture fixture) {
  served.bodies.push_back(readFile(mediaFixture(fixture)));
  server.serve(path, served.bodies.back());
  served.pieces.push_back(path);
  // The separator is added from the second link on: one call gives "url1", two give "url1;url2".
  served.links += (served.links.empty() ? "" : ";") + server.url(path);
}

}  // namespace

// GoogleTest finds this overload through the argument's namespace and prints the kind's name in
// place of its raw bytes.
void PrintTo(const DownloadKind& kind, std::ostream* os) { *os << kind.name; }

bool isDash(const DownloadKind& kind) { return kind.source == DownloadSource::Dash; }

bool isMultiFile(const DownloadKind& kind) {
  return kind.source == DownloadSource::File || kind.source == DownloadSource::FileAudio ||
         kind.source == DownloadSource::FileVideoAndAudio;
}

// Defined by exclusion, so a source added to the enum counts as HLS until isDash or isMultiFile
// claims it.
bool isHls(const DownloadKind& kind) { return !isDash(kind) && !isMultiFile(kind); }

std::string savePathsOf(const DownloadKind& kind, const std::string& folder) {
  std::string paths = folder + "/" + kind.target;
  // An empty second target means a single save path; the pointer itself must not be null.
  if (*kind.secondTarget != '\0') paths += ";" + folder + "/" + kind.secondTarget;
  return paths;
}

// The bodies are filled for the File, FileAudio and FileVideoAndAudio sources alone; HLS and DASH
// kinds leave them empty.
ServedKind serveKind(HttpServer& server, const DownloadKind& kind) {
  ServedKind served;
  switch (kind.source) {
    case DownloadSource::File:
      served.entry = "/f/clip.bin";
      server.serveGenerated(served.entry, kSweepFileSize);
      served.pieces.push_back(served.entry);
      served.bodies.push_back(HttpServer::pattern(0, kSweepFileSize));
      served.links = server.url(served.entry);
      break;
    case DownloadSource::FileAudio:
      served.entry = "/f/song.m4a";
      serveFile(server, served, served.entry, MediaFixture::AacM4a5);
      break;
    case DownloadSource::FileVideoAndAudio:
      served.entry = "/f/clip.mp4";
      serveFile(server, served, served.entry, MediaFixture::H264Mp4);
      serveFile(server, served, "/f/clip.m4a", MediaFixture::AacM4a5);
      break;
    case DownloadSource::HlsTs:
      served.entry = "/v/index.m3u8";
      served.links = serveHlsPieces(server, "/v/", HlsFixture::Ts12, served.pieces);
      break;
    case DownloadSource::HlsTwoPlaylists:
      served.entry = "/v/index.m3u8";
      served.links = serveHlsPieces(server, "/v/", HlsFixture::Fmp4, served.pieces);
      served.links += ";" + serveHlsPieces(server, "/a/", HlsFixture::AudioTs4, served.pieces);
      break;
    case DownloadSource::HlsAudio:
      served.entry = "/a/index.m3u8";
      served.links = serveHlsPieces(server, "/a/", HlsFixture::AudioTs4, served.pieces);
      break;
    case DownloadSource::Dash:
      served.entry = "/m/index.mpd";
      serveDashPieces(server, "/m/");
      server.serve(served.entry, dashManifest());
      // The audio download fetches the audio alone.
      for (int i = 0; (kind.flags & 2) != 0 && i < kDashVideoPieces; ++i) {
        // Reached when bit 2 of the flags is set. With it clear the loop ends at i = 0 and the
        // audio pieces alone are listed, though serveDashPieces has been called for the whole
        // folder.
        served.pieces.push_back("/m/v/v" + std::to_string(i) + ".mp4");
      }
      for (int i = 0; i < kDashAudioPieces; ++i) {
        served.pieces.push_back("/m/a/a" + std::to_string(i) + ".mp4");
      }
      served.links = server.url(served.entry);
      break;
  }
  return served;
}

// A generated file is compared byte for byte; every other kind is probed for its streams, audio
// codec and duration. An ASSERT here leaves this function alone, so the calling test goes on.
void expectWholeResult(const DownloadKind& kind, const std::string& path) {
  if (kind.source == DownloadSource::File) {
    // EXPECT_TRUE on the comparison keeps two whole file bodies out of the failure message.
    EXPECT_TRUE(readFile(path) == HttpServer::pattern(0, kSweepFileSize))
        << "not the served bytes at " << path;
    return;
  }
  const auto probe = probeMedia(path);
  ASSERT_TRUE(probe.opened) << "no media at " << path << "; beside it: "
                            << ::testing::PrintToString(
                                   entriesUnder(std::filesystem::path(path).parent_path()));
  EXPECT_EQ(probe.count("video"), kind.videos);
  // Must stop here on a wrong count, because the next line dereferences the first audio stream.
  ASSERT_EQ(probe.count("audio"), 1);
  EXPECT_EQ(probe.first("audio")->codec, kind.audioCodec);
  EXPECT_NEAR(probe.duration, kind.seconds, 0.5);
}

// Counts a done report for the whole task (-1) and a begin report with a code other than 200 or
// 206. Begin 206 followed by done -1 gives 1; begin 404 followed by done -1 would give 2.
size_t endsOf(const CallbackRecorder::Events& events, int id) {
  size_t ends = 0;
  for (const auto& e : events) {
    if (e.id != id) continue;
    ends += (e.kind == CallbackKind::DownloadDone && e.arg(0) == -1) ||
            (e.kind == CallbackKind::DownloadBegin && e.arg(0) != 200 && e.arg(0) != 206);
  }
  return ends;
}

bool lockIsFree(const std::string& target) {
  const int fd = ::open((target + ".lock").c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  // No lock file means nobody holds the lock. Any other failure to open, such as a link refused by
  // O_NOFOLLOW, counts as not free.
  if (fd < 0) return errno == ENOENT;
  // flock belongs to the open file description, so this fresh descriptor conflicts with a holder
  // even inside the same process. LOCK_NB makes a held lock fail at once instead of blocking the
  // test.
  const bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
  // Closing lets go of the test's own lock.
  ::close(fd);
  return free;
}

}  // namespace testkit
