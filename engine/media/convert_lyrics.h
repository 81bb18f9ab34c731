#pragma once
// Turns a WebVTT subtitle file into LRC lyrics: every text cue becomes one
// "[mm:ss.xx]text" line per line of cue text, stamped with the cue's start.
// sub.en.vtt gives sub.en.lrc; a file already named sub.lrc (a subtitle
// saved under its lyrics name) is converted in place. Reports
// ConvertSubtitleToLyricsCallback(id, lyrics path) when it is done, also
// when the input could not be read (the file then holds the header only);
// lyrics whose write, sync or rename was refused report an empty path, and
// whatever had the lyrics' name (in place, the subtitle) stays as it was.
#include <string>
#include <vector>

#include "media/base_media.h"

class ConvertLyrics : public BaseMedia {
 public:
  ConvertLyrics(int id, const std::string& subtitlePath);
  ~ConvertLyrics() override;

  void cancel() override {}
  void run() override;

  // Writes the LRC file at outputPath from the subtitle file; false when
  // the disk or the name refused it.
  bool process(const std::string& outputPath);

  // The LRC lines of one cue: its text cleaned of WebVTT tags, one line per
  // text line, each with the stamp of `startMs`.
  static std::vector<std::string> lyricLines(int64_t startMs, const std::string& cueText);
  // "[mm:ss.xx]" for a start in milliseconds (hundredths rounded up).
  static std::string stamp(int64_t startMs);

 private:
  // The cue lines, or false when the input cannot be read as subtitles.
  bool readCues(std::vector<std::string>& lines) const;
  // Puts text at outputPath by a working file beside it, synced, and one
  // rename; false (nothing changed at outputPath) when any step failed.
  bool writeWhole(const std::string& outputPath, const std::string& text);

  const std::string subtitlePath_;
};
