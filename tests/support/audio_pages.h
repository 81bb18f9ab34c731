#pragma once
// Sound alone on the loopback server: a page whose only medium is an <audio>
// element, and the direct links of its m4a and of an mp3, with the media
// types a web server gives them. The files are the media fixtures.
#include <string>

#include "support/http_server.h"
#include "support/media_fixtures.h"
#include "support/temp_dir.h"

namespace testkit {

struct AudioPages {
  static constexpr const char* page = "/music/listen.html";  // titled "Loopback song"
  static constexpr const char* m4a = "/music/song.m4a";      // AacM4a5, the page's <audio>
  static constexpr const char* mp3 = "/music/song.mp3";      // Mp3

  explicit AudioPages(HttpServer& server)
      : m4aBytes(readFile(mediaFixture(MediaFixture::AacM4a5))), mp3Bytes(readFile(mediaFixture(MediaFixture::Mp3))) {
    server.serve(m4a, m4aBytes, "audio/mp4");
    server.serve(mp3, mp3Bytes, "audio/mpeg");
    server.serve(page,
                 "<html><head><title>Loopback song</title></head><body>"
                 "<audio controls src=\"song.m4a\"></audio></body></html>",
                 "text/html");
  }

  std::string m4aBytes;
  std::string mp3Bytes;
};

}  // namespace testkit
