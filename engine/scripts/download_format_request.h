#pragma once
// The documents of a download-format request: the ParseRequestDocument that
// the scripts' parseDownloadFormat reads, and the compact RemoteRequestText
// of requestFromRemoteWwebServer with its quality texts.
#include <string>
#include <utility>
#include <vector>

class DownloadFormatRequest {
 public:
  static constexpr int kAudio = 1;
  static constexpr int kVideo = 2;

  // What a RemoteRequestText says; unset fields keep these values.
  struct Remote {
    int filetype = kVideo;
    std::string link;
    std::string qualityText;
    std::string param;
    std::string subtitleLan;
    // Every field piece as read (known key or not), in order, for the log.
    std::vector<std::pair<std::string, std::string>> fields;
  };

  static Remote parseRemoteRequestText(const std::string& text);
  // Quality number of a quality text; an empty text gives 0.
  static int qualityFromText(const std::string& text, int filetype);

  static std::string buildParseRequestDocument(int filetype, const std::string& sourceUrl,
                                               int quality, const std::string& subtitleFormat,
                                               const std::string& subtitleLan,
                                               const std::string& savelocation,
                                               const std::string& cookies, bool usehightquality,
                                               const std::string& param);
};
