/*
 * Turns playlist text into a map of entries in one pass over its lines. parse() keeps what a tag
 * says in pending variables until the link line it describes arrives, builds a TsSegment from
 * both, and at the end hands the map to the virtual onParsed; flags about the whole playlist stay
 * in members for the derived class. judgeHead() applies the same first-line rule to a text that is
 * still arriving. Links are resolved by libcurl's URL interface, without any transfer.
 */
#include "hls/hls_parser.h"

#include <curl/curl.h>

#include <algorithm>
#include <charconv>
#include <memory>

#include "download/piece_limits.h"
#include "helper/string_helpers.h"

namespace mediakit {
namespace {

const char* const kBlanks = " \r\n\t";

bool startsWith(const std::string& text, const char* prefix) {
  // compare() clamps the length to the text, so a text shorter than the prefix simply does not
  // match.
  return text.compare(0, std::char_traits<char>::length(prefix), prefix) == 0;
}

std::string trimmed(std::string text) {
  common::helper::trimString(text, kBlanks);
  return text;
}

// Numbers are read without the process locale: the application runs under
// the user's locale, where "0.5" may not be a number for strtod.
template <class T>
bool readNumber(const std::string& text, size_t from, T& out) {
  if (from >= text.size()) return false;
  const char* first = text.data() + from;
  const char* last = text.data() + text.size();
  while (first < last && (*first == ' ' || *first == '\t')) ++first;
  T value{};
  // from_chars skips no leading blanks, hence the loop above, and stops at the first byte that
  // does not fit: "9.5,title" gives 9.5. On no number or an overflow, out keeps its earlier value.
  const auto result = std::from_chars(first, last, value);
  if (result.ec != std::errc()) return false;
  out = value;
  return true;
}

struct CurlUrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
// Text handed out by curl_url_get belongs to the caller and has to go back through curl_free.
struct CurlTextDeleter {
  void operator()(char* p) const { curl_free(p); }
};

}  // namespace

bool NoCaseLess::operator()(const std::string& a, const std::string& b) const {
  const size_t n = a.size() < b.size() ? a.size() : b.size();
  for (size_t i = 0; i < n; ++i) {
    // Folds to lower case and compares as unsigned bytes, which gives the map one consistent
    // order: "uri" and "URI" are the same key, and a prefix sorts before the longer name.
    const unsigned char x = static_cast<unsigned char>(a[i] >= 'A' && a[i] <= 'Z' ? a[i] + 32 : a[i]);
    const unsigned char y = static_cast<unsigned char>(b[i] >= 'A' && b[i] <= 'Z' ? b[i] + 32 : b[i]);
    if (x != y) return x < y;
  }
  return a.size() < b.size();
}

HlsParser::~HlsParser() = default;

void HlsParser::onParsed(int64_t, const SegmentMap&) {}

std::string HlsParser::unquote(const std::string& value) {
  if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
    return value.substr(1, value.size() - 2);
  }
  return value;
}

AttributeMap HlsParser::parseAttributes(const std::string& text) {
  AttributeMap out;
  size_t i = 0;
  while (i < text.size()) {
    // Whichever comes first decides: "=" ends a key, "," ends a piece that has none.
    const size_t eq = text.find_first_of("=,", i);
    if (eq == std::string::npos || text[eq] == ',') {
      // A piece without "=" names nothing.
      out.emplace(std::string(), std::string());
      if (eq == std::string::npos) break;
      i = eq + 1;
      continue;
    }
    const std::string key = trimmed(text.substr(i, eq - i));
    size_t j = eq + 1;
    while (j < text.size() && (text[j] == ' ' || text[j] == '\t')) ++j;
    size_t end;
    if (j < text.size() && text[j] == '"') {
      const size_t close = text.find('"', j + 1);
      // Commas inside quotes do not end the value: in CODECS="a,b",X=1 the search for the comma
      // starts after the closing quote. Without a closing quote the value takes the rest of the
      // text.
      end = close == std::string::npos ? text.size() : close + 1;
      end = text.find(',', end);
      if (end == std::string::npos) end = text.size();
    } else {
      end = text.find(',', j);
      if (end == std::string::npos) end = text.size();
    }
    std::string value = trimmed(text.substr(eq + 1, end - eq - 1));
    if (key.empty()) value.clear();
    // emplace keeps the first of several attributes with the same name.
    out.emplace(key, value);
    i = end + 1;
  }
  return out;
}

std::string HlsParser::mapUri(const std::string& line) {
  static const char kTag[] = "#EXT-X-MAP:";
  if (!startsWith(line, kTag)) return std::string();
  // sizeof counts the terminating zero, so one is taken off to get the tag's 11 characters.
  const auto attributes = parseAttributes(line.substr(sizeof(kTag) - 1));
  const auto it = attributes.find("URI");
  if (it == attributes.end()) return std::string();
  return unquote(it->second);
}

std::string HlsParser::resolve(const std::string& base, const std::string& uri) {
  std::unique_ptr<CURLU, CurlUrlDeleter> u(curl_url());
  if (!u) return uri;
  if (curl_url_set(u.get(), CURLUPART_URL, base.c_str(), 0) != CURLUE_OK) return uri;
  // Relative to the base it was set on; an absolute one replaces it.
  if (curl_url_set(u.get(), CURLUPART_URL, uri.c_str(), 0) != CURLUE_OK) return uri;
  char* text = nullptr;
  if (curl_url_get(u.get(), CURLUPART_URL, &text, 0) != CURLUE_OK || !text) return uri;
  std::unique_ptr<char, CurlTextDeleter> owned(text);
  return std::string(text);
}

HlsParser::Head HlsParser::judgeHead(const std::string& text) {
  static const std::string kTag = "#EXTM3U";
  // The empty pieces before the first line, as the line split drops them.
  const size_t from = text.find_first_not_of('\n');
  if (from == std::string::npos) return Head::Undecided;
  const size_t end = text.find('\n', from);
  if (end != std::string::npos) {
    return trimmed(text.substr(from, end - from)) == kTag ? Head::Playlist : Head::NotPlaylist;
  }
  // A first line still arriving: blanks, then as much of the tag as has
  // come, then blanks only.
  const size_t tag = text.find_first_not_of(" \r\t", from);
  if (tag == std::string::npos) return Head::Undecided;
  // Only as much of the tag as has arrived is compared: "#EXT" matches over 4 bytes and stays
  // undecided, while "#EXTM3U8" matches over 7 and is then refused for the "8" after them.
  const size_t have = std::min(text.size() - tag, kTag.size());
  if (text.compare(tag, have, kTag, 0, have) != 0) return Head::NotPlaylist;
  const size_t after = tag + have;
  if (after < text.size() && text.find_first_not_of(" \r\t", after) != std::string::npos) {
    return Head::NotPlaylist;
  }
  return Head::Undecided;
}

// Settles the first line before anything else, so a text that is no playlist returns false without
// a call to onParsed.
bool HlsParser::parse(const std::string& link, const std::string& text) {
  totalDuration = 0;
  live = true;
  expectVariant = false;
  encrypted = false;
  byteRange = false;
  isMaster = false;
  float pendingDuration = 0;
  bool pendingInf = false;
  int32_t pendingProgram = 0, pendingBandwidth = 0, pendingWidth = 0, pendingHeight = 0;
  int32_t counter = 0;

  // The lines are read in place: a playlist may hold a million of them.
  size_t next = 0;
  auto nextLine = [&text, &next](std::string& line) {
    while (next < text.size()) {
      // A last line without a newline ends at the text's size; next then lies one past it and the
      // loop stops.
      const size_t end = std::min(text.find('\n', next), text.size());
      const size_t from = next;
      next = end + 1;
      if (end == from) continue;  // the empty pieces of the split
      line.assign(text, from, end - from);
      common::helper::trimString(line, kBlanks);
      return true;
    }
    return false;
  };
  std::string line;
  if (!nextLine(line) || line != "#EXTM3U") return false;
  // Starts over, so that the main loop meets the "#EXTM3U" line itself and sets valid there.
  next = 0;

  hasMap = false;
  tooManyEntries = false;
  SegmentMap entries;
  while (nextLine(line)) {
    // A piece may be named by one character ("0"): only blank lines say nothing.
    if (line.empty()) continue;
    std::string uri;
    bool isUri = false;
    if (startsWith(line, "#EXT-X-MAP:")) {
      const auto attributes = parseAttributes(line.substr(11));
      // Noted before the URI is looked at, so the flag is set even when the tag names no URI and
      // gives no entry.
      if (attributes.count("BYTERANGE")) byteRange = true;
      uri = mapUri(line);
      if (uri.empty()) continue;
      isUri = true;
      hasMap = true;
    } else if ((expectVariant || pendingInf) && line[0] != '#') {
      uri = line;
      isUri = true;
    }
    if (isUri) {
      // Tested before the entry is built, so the map never grows past the limit.
      if (entries.size() >= static_cast<size_t>(download::kMaxPieces)) {
        tooManyEntries = true;
        break;
      }
      auto entry = std::make_shared<TsSegment>();
      entry->duration = pendingDuration;
      entry->uri = uri;
      entry->url = resolve(link, uri);
      entry->isVariant = expectVariant;
      if (entry->isVariant) {
        entry->programId = pendingProgram;
        entry->bandwidth = pendingBandwidth;
        entry->width = pendingWidth;
        entry->height = pendingHeight;
        // The map sorts variants by rising bandwidth, and emplace leaves an earlier one of equal
        // bandwidth in place. A variant without a readable BANDWIDTH has key 0.
        entries.emplace(entry->bandwidth, entry);
      } else {
        // Initialisation sections share this counter with the pieces: a map tag ahead of the first
        // piece takes 0 and that piece takes 1.
        entries.emplace(counter++, entry);
      }
      pendingDuration = 0;
      pendingInf = false;
      continue;
    }
    if (line[0] != '#') continue;
    // Any "#" line that gets here ends the wait for a variant's link, and the stream tag below
    // starts it again. pendingInf is left alone, so other tags may stand between "#EXTINF" and its
    // link.
    expectVariant = false;
    if (startsWith(line, "#EXTINF:")) {
      float d = 0;
      // The offset is the tag's length, as in the other branches. An unreadable duration leaves d
      // at 0, and the piece is still expected.
      readNumber(line, 8, d);
      pendingDuration = d;
      pendingInf = true;
      totalDuration += d;
    } else if (startsWith(line, "#EXT-X-STREAM-INF:")) {
      expectVariant = true;
      isMaster = true;
      // A master playlist gives onParsed -1 here, unless a later media sequence tag sets a number.
      mediaSequence = -1;
      const auto attributes = parseAttributes(line.substr(18));
      // Cleared first, so that an attribute missing from this tag does not inherit the previous
      // variant's value.
      pendingProgram = pendingBandwidth = pendingWidth = pendingHeight = 0;
      auto it = attributes.find("PROGRAM-ID");
      if (it != attributes.end()) readNumber(it->second, 0, pendingProgram);
      it = attributes.find("BANDWIDTH");
      if (it != attributes.end()) readNumber(it->second, 0, pendingBandwidth);
      it = attributes.find("RESOLUTION");
      if (it != attributes.end()) {
        const std::string& r = it->second;
        const size_t x = r.find_first_of("xX");
        int32_t w = 0, h = 0;
        // Width and height are stored only when both can be read: "1280x720" splits at position 4
        // into 1280 and 720, while "1280x" leaves both at 0.
        if (x != std::string::npos && readNumber(r.substr(0, x), 0, w) &&
            readNumber(r, x + 1, h)) {
          pendingWidth = w;
          pendingHeight = h;
        }
      }
    } else if (line == "#EXTM3U") {
      valid = true;
    } else if (startsWith(line, "#EXT-X-ALLOW-CACHE:")) {
      allowCache = line.find(":YES") != std::string::npos;
    } else if (startsWith(line, "#EXT-X-VERSION:")) {
      readNumber(line, 15, version);
    } else if (startsWith(line, "#EXT-X-TARGETDURATION:")) {
      readNumber(line, 22, targetDuration);
    } else if (startsWith(line, "#EXT-X-MEDIA-SEQUENCE:")) {
      readNumber(line, 22, mediaSequence);
    } else if (startsWith(line, "#EXT-X-ENDLIST")) {
      live = false;
    } else if (startsWith(line, "#EXT-X-KEY:")) {
      const auto attributes = parseAttributes(line.substr(11));
      const auto it = attributes.find("METHOD");
      // A key tag without METHOD counts as encrypted too. Once set, the flag holds for the rest of
      // the parse, even if a later tag says NONE.
      if (it == attributes.end() || !common::helper::iequalsString(unquote(it->second), "NONE")) {
        encrypted = true;
      }
    } else if (startsWith(line, "#EXT-X-BYTERANGE:")) {
      byteRange = true;
    }
  }
  // A list cut off at the limit must not pass for the whole playlist, so onParsed gets an empty
  // map and can tell the reason from tooManyEntries.
  if (tooManyEntries) entries.clear();
  if (valid) onParsed(mediaSequence, entries);
  return valid;
}

}  // namespace mediakit
