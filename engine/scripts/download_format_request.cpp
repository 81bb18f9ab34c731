/*
 * Turns the compact text of a remote request into a Remote, a quality text into a number, and the
 * settings of a request into a JSON document. The text is cut at double quotes into pieces and
 * each piece at asterisks, so a piece is either a link or a key with its value. The quality stays
 * text in the Remote, because its number depends on the file type, which a later piece may still
 * set. Nothing is shared between calls.
 */
#include "scripts/download_format_request.h"

#include <json/json.h>

#include <charconv>

#include "scripts/styled_json.h"

namespace {

// A fixed set of characters, so the result does not depend on the locale and negative char values
// are harmless.
bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

std::string trimmed(const std::string& text) {
  std::size_t begin = 0;
  std::size_t end = text.size();
  while (begin < end && isSpace(text[begin])) ++begin;
  while (end > begin && isSpace(text[end - 1])) --end;
  return text.substr(begin, end - begin);
}

// Empty pieces are kept and there is at least one: "a**b" cut at '*' gives "a", "" and "b". One
// piece therefore means that the separator does not occur.
std::vector<std::string> cut(const std::string& text, char separator) {
  std::vector<std::string> pieces(1);
  for (char c : text) {
    if (c == separator) {
      pieces.emplace_back();
    } else {
      pieces.back() += c;
    }
  }
  return pieces;
}

// The number formed by the leading digits after an optional sign; 0 when
// there are none (or too many for an int).
int leadingNumber(const std::string& text, std::size_t at) {
  const char* first = text.data() + at;
  const char* last = text.data() + text.size();
  bool negative = false;
  if (first != last && (*first == '+' || *first == '-')) {
    negative = *first == '-';
    ++first;
  }
  int value = 0;
  // Reading stops at the first character that is no digit, so "720.5" gives 720.
  if (std::from_chars(first, last, value).ec != std::errc()) return 0;
  return negative ? -value : value;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// As a whole a decimal real number: optional sign, digits with an optional
// point and fraction (or a point and digits), optional exponent. One pass
// over the text, so its length costs nothing but time.
bool isDecimalReal(const std::string& text) {
  std::size_t at = 0;
  const std::size_t size = text.size();
  if (at < size && (text[at] == '+' || text[at] == '-')) ++at;
  std::size_t digits = 0;
  while (at < size && isDigit(text[at])) ++at, ++digits;
  if (at < size && text[at] == '.') {
    ++at;
    while (at < size && isDigit(text[at])) ++at, ++digits;
  }
  if (digits == 0) return false;
  if (at < size && (text[at] == 'e' || text[at] == 'E')) {
    ++at;
    if (at < size && (text[at] == '+' || text[at] == '-')) ++at;
    std::size_t exponent = 0;
    while (at < size && isDigit(text[at])) ++at, ++exponent;
    if (exponent == 0) return false;
  }
  // Anything left over fails the whole text: "720p" is no number here and goes on to the suffix
  // check in qualityFromText.
  return at == size;
}

}  // namespace

DownloadFormatRequest::Remote DownloadFormatRequest::parseRemoteRequestText(
    const std::string& text) {
  Remote remote;
  for (const auto& piece : cut(text, '"')) {
    const auto parts = cut(piece, '*');
    if (parts.size() == 1) {
      // The link is kept untrimmed, and a later piece without an asterisk replaces it.
      remote.link = piece;
      continue;
    }
    // A piece with two or more asterisks is dropped and does not reach fields either.
    if (parts.size() != 2) continue;
    const std::string key = trimmed(parts[0]);
    const std::string value = trimmed(parts[1]);
    remote.fields.emplace_back(key, value);
    if (key == "quality") {
      remote.qualityText = value;
    } else if (key == "type") {
      if (value == "music") remote.filetype = kAudio;
    } else if (key == "param") {
      remote.param = value;
    } else if (key == "subtitleLan") {
      remote.subtitleLan = value;
    }
  }
  return remote;
}

int DownloadFormatRequest::qualityFromText(const std::string& text, int filetype) {
  const bool audio = filetype == kAudio;
  if (text.empty()) return 0;
  if (isDecimalReal(text)) return leadingNumber(text, 0);
  const char last = text.back();
  // "1080p" gives 1080 and "320k" gives 320, whatever the file type; without leading digits the
  // result is 0, not the default below.
  if (last == 'p' || last == 'k') {
    const std::string number = text.substr(0, text.size() - 1);
    std::size_t at = 0;
    while (at < number.size() && isSpace(number[at])) ++at;
    return leadingNumber(number, at);
  }
  if (text == "low") return audio ? 128 : 480;
  if (text == "high" || text == "height") return audio ? 320 : 1080;
  return audio ? 192 : 720;
}

std::string DownloadFormatRequest::buildParseRequestDocument(
    int filetype, const std::string& sourceUrl, int quality, const std::string& subtitleFormat,
    const std::string& subtitleLan, const std::string& savelocation, const std::string& cookies,
    bool usehightquality, const std::string& param) {
  Json::Value root(Json::objectValue);
  // The key spellings belong to the document the scripts read, so changing one here alone breaks
  // the match.
  root["filetpye"] = filetype;
  root["sourceUrl"] = sourceUrl;
  root["quality"] = quality;
  root["subtitleFormat"] = subtitleFormat;
  root["subtitleLan"] = subtitleLan;
  root["savelocation"] = savelocation;
  root["cookiesfile"] = cookies;
  root["usehightquality"] = usehightquality;
  root["param"] = param;
  return styledJson(root);
}
