#pragma once
// Reads the text of an HLS playlist (M3U8): a master playlist, whose entries
// are variant streams, or a media playlist, whose entries are media pieces
// and an optional initialisation section. It downloads nothing and chooses
// nothing; the playlist task derives from it and acts on onParsed.
#include <cstdint>
#include <map>
#include <memory>
#include <string>

namespace mediakit {

struct TsSegment {
  std::string url;        // absolute link
  float duration = 0;     // seconds of the last "#EXTINF" before it (0 for variants)
  int32_t programId = 0;  // variants only
  int32_t bandwidth = 0;
  int32_t width = 0;
  int32_t height = 0;
  std::string uri;        // as written in the playlist
  bool isVariant = false;
};

using SegmentMap = std::map<int32_t, std::shared_ptr<TsSegment>>;

// Keys compare without regard to ASCII case.
struct NoCaseLess {
  bool operator()(const std::string& a, const std::string& b) const;
};
using AttributeMap = std::map<std::string, std::string, NoCaseLess>;

class HlsParser {
 public:
  virtual ~HlsParser();

  // Parses `text`, fetched from `link` (the address after redirects: relative
  // links resolve against it), hands the entries to onParsed and returns
  // whether the text is a playlist (its first line is "#EXTM3U").
  bool parse(const std::string& link, const std::string& text);

  enum class Head { Undecided, Playlist, NotPlaylist };
  // What the first bytes of a text say about it, by the rule parse applies
  // to the whole text: its first line is "#EXTM3U" (blank lines before it
  // and blanks around it allowed). Undecided while the first line has not
  // ended and may still be that.
  static Head judgeHead(const std::string& text);

  // Attribute list of a tag; quoted values keep their commas and quotes.
  static AttributeMap parseAttributes(const std::string& text);
  // The URI attribute of an "#EXT-X-MAP:" line, without quotes.
  static std::string mapUri(const std::string& line);
  // RFC 3986 resolution of `uri` against `base`; `uri` itself when either
  // cannot be read as a URL.
  static std::string resolve(const std::string& base, const std::string& uri);
  // A quoted attribute value without its quotes.
  static std::string unquote(const std::string& value);

 protected:
  // Variants are keyed by their bandwidth (the first of equal ones stays),
  // every other entry by a running number from 0.
  virtual void onParsed(int64_t mediaSequence, const SegmentMap& entries);

  bool valid = false;
  bool allowCache = false;
  bool live = false;  // no "#EXT-X-ENDLIST" in the last parse
  int32_t version = 0;
  int32_t targetDuration = 0;
  float totalDuration = 0;  // sum of the "#EXTINF" durations of the last parse
  int64_t mediaSequence = 0;
  bool expectVariant = false;
  bool hasMap = false;
  // The last parse met an "#EXT-X-KEY" whose METHOD is not NONE, or an
  // "#EXT-X-BYTERANGE" (or a MAP with BYTERANGE): its pieces cannot be stored
  // as whole, clear files.
  bool encrypted = false;
  bool byteRange = false;
  // The last parse listed variants.
  bool isMaster = false;
  // The last parse met more entries than download::kMaxPieces; it stopped
  // there and handed out none.
  bool tooManyEntries = false;
};

}  // namespace mediakit
