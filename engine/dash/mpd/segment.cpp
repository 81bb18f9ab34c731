/*
 * Turns the addressing data of a manifest (base URLs, URL templates, explicit URLs and byte
 * ranges) into segments that can be downloaded. Each element operation gathers its text from the
 * element's getters and ends in makeSegment, which lets init join, check and split the URL before
 * anything is stored. The template operations first pass their text through substituteTemplate. A
 * URL that init refuses comes back to the caller as null. No state is shared between calls.
 */
#include "dash/mpd/segment.h"

#include <algorithm>
#include <memory>

#include "dash/helpers/conversions.h"
#include "dash/helpers/string_split.h"
#include "dash/mpd/elements.h"

namespace dash {
namespace mpd {

// The URL and range members still exist while this body runs; they are destroyed before the base
// class destructor gets its turn, so stopping there would come too late for anything that reads
// them.
Segment::~Segment() { stopDownload(); }

// Members are written only once the URL has been accepted, so a false return leaves them as they
// were.
bool Segment::init(const std::vector<IBaseUrl*>& baseUrls, const std::string& uri,
                   const std::string& rangeText, std::int32_t segmentType) {
  std::string url;
  for (const IBaseUrl* base : baseUrls) url = joinUrl(url, base->getUrl());
  url = joinUrl(url, uri);
  // The URI itself is tested, not the joined text: with base URLs present the join would be
  // non-empty and a bare folder would pass for a segment.
  if (uri.empty()) return false;
  UrlParts parts;
  if (!splitUrl(url, parts)) return false;
  absoluteUrl = url;
  host = parts.host;
  port = parts.port;
  path = parts.path;
  std::uint32_t start = 0, end = 0;
  // Parsed into locals because parseByteRange may write both numbers and still return false, as it
  // does for "9-3".
  if (!rangeText.empty() && parseByteRange(rangeText, start, end)) {
    range = rangeText;
    rangeStart = start;
    rangeEnd = end;
    rangeGiven = true;
  }
  type = segmentType;
  return true;
}

std::string joinUrl(const std::string& first, const std::string& second) {
  // These two returns also protect back() and front() below, which are undefined on an empty
  // string.
  if (first.empty()) return second;
  if (second.empty()) return first;
  const bool firstSlash = first.back() == '/';
  const bool secondSlash = second.front() == '/';
  if (firstSlash && secondSlash) return first + second.substr(1);
  if (firstSlash || secondSlash) return first + second;
  return first + "/" + second;
}

bool splitUrl(const std::string& url, UrlParts& parts) {
  // compare() clamps its length to the text, so a URL shorter than the prefix simply does not
  // match.
  if (url.compare(0, 7, "http://") != 0 && url.compare(0, 8, "https://") != 0) return false;
  const std::size_t hostStart = url.find("//") + 2;
  const std::size_t slash = url.find('/', hostStart);
  if (slash == std::string::npos) return false;
  const std::string authority = url.substr(hostStart, slash - hostStart);
  const std::size_t colon = authority.find(':');
  if (colon == std::string::npos) {
    parts.host = authority;
    parts.port = 80;
  } else {
    parts.host = authority.substr(0, colon);
    parts.port = helpers::toU32(authority.substr(colon + 1));
  }
  parts.path = url.substr(slash);
  return !parts.host.empty() && !parts.path.empty();
}

// "100-299" gives 100 and 299. Text with nothing after the dash, such as "100-", is refused before
// either number is written.
bool parseByteRange(const std::string& text, std::uint32_t& start, std::uint32_t& end) {
  const std::size_t dash = text.find('-');
  if (dash == std::string::npos || dash + 1 == text.size()) return false;
  start = helpers::toU32(text.substr(0, dash));
  end = helpers::toU32(text.substr(dash + 1));
  return end >= start;
}

namespace {

// The number as an unsigned decimal, padded on the left with zeros to the
// width of a "%0<width>d" tag found in `tag`.
std::string formatNumber(std::uint32_t value, const std::string& tag) {
  // With the value 42, the tag "%05d" gives "00042"; without a complete tag the plain digits are
  // returned.
  std::string digits = std::to_string(value);
  const std::size_t at = tag.find("%0");
  if (at == std::string::npos) return digits;
  std::size_t end = at + 2;
  std::size_t width = 0;
  while (end < tag.size() && tag[end] >= '0' && tag[end] <= '9') {
    // No number needs more than the cap; a longer width must not allocate.
    width = std::min<std::size_t>(width * 10 + static_cast<std::size_t>(tag[end] - '0'),
                                  kMaxTemplateWidth);
    ++end;
  }
  if (end >= tag.size() || tag[end] != 'd') return digits;
  // The comparison keeps the unsigned subtraction from wrapping; a number longer than the width is
  // kept whole.
  if (digits.size() < width) digits.insert(0, width - digits.size(), '0');
  return digits;
}

bool beginsWith(const std::string& text, const char* prefix) {
  return text.rfind(prefix, 0) == 0;
}

}  // namespace

std::string substituteTemplate(const std::string& templateText, const std::string& representationId,
                               std::uint32_t bandwidth, std::uint32_t number, std::uint32_t time) {
  if (templateText.find('$') == std::string::npos) return templateText;
  std::vector<std::string> pieces;
  // The parity test below needs empty pieces to be kept: "$Number$.m4s" has to give "", "Number"
  // and ".m4s", or literals and identifiers would swap places.
  helpers::splitByCharacter(templateText, '$', pieces);
  std::string url;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    const std::string& piece = pieces[i];
    if (i % 2 == 0) {
      url += piece;
    } else if (piece.empty()) {
      // An empty piece at an odd index comes from "$$": "a$$b" splits into "a", "" and "b" and
      // yields "a$b".
      url += '$';
    } else if (piece == "RepresentationID") {
      url += representationId;
    } else if (beginsWith(piece, "Bandwidth")) {
      // What follows the identifier is the format tag, empty when none is written.
      url += formatNumber(bandwidth, piece.substr(9));
    } else if (beginsWith(piece, "Number")) {
      url += formatNumber(number, piece.substr(6));
    } else if (beginsWith(piece, "Time")) {
      url += formatNumber(time, piece.substr(4));
    } else {
      url += piece;
    }
  }
  return url;
}

ISegment* makeSegment(const std::vector<IBaseUrl*>& baseUrls, const std::string& uri,
                      const std::string& range, std::int32_t type) {
  // The smart pointer frees the segment when init refuses; release() hands ownership to the
  // caller.
  std::unique_ptr<Segment> segment(new Segment);
  if (!segment->init(baseUrls, uri, range, type)) return nullptr;
  return segment.release();
}

}  // namespace mpd
}  // namespace dash

// The segment-making operations of the addressing elements.

namespace dash {
namespace mpd {

namespace {
// An empty template stays empty through the substitution, so init refuses it and the result is
// null.
ISegment* fromTemplate(const std::string& text, const BaseUrlList& baseUrls,
                       const std::string& representationId, std::uint32_t bandwidth,
                       std::uint32_t number, std::uint32_t time, std::int32_t type) {
  return makeSegment(baseUrls, substituteTemplate(text, representationId, bandwidth, number, time),
                     std::string(), type);
}
}  // namespace

ISegment* SegmentTemplate::toInitializationSegment(const BaseUrlList& baseUrls,
                                                   const std::string& representationId,
                                                   std::uint32_t bandwidth) const {
  // Number and time are passed as 0, so either identifier in this template would be written as
  // zero.
  return fromTemplate(getInitializationTemplate(), baseUrls, representationId, bandwidth, 0, 0,
                      network::kInitializationSegment);
}

ISegment* SegmentTemplate::toBitstreamSwitchingSegment(const BaseUrlList& baseUrls,
                                                       const std::string& representationId,
                                                       std::uint32_t bandwidth) const {
  return fromTemplate(getBitstreamSwitchingTemplate(), baseUrls, representationId, bandwidth, 0, 0,
                      network::kBitstreamSwitchingSegment);
}

// Only the number is filled in here; a template that uses $Time$ needs toMediaSegmentFromTime,
// since the time is 0 on this path.
ISegment* SegmentTemplate::toMediaSegmentFromNumber(const BaseUrlList& baseUrls,
                                                    const std::string& representationId,
                                                    std::uint32_t bandwidth,
                                                    std::uint32_t number) const {
  return fromTemplate(getMediaTemplate(), baseUrls, representationId, bandwidth, number, 0,
                      network::kMediaSegment);
}

ISegment* SegmentTemplate::toIndexSegmentFromNumber(const BaseUrlList& baseUrls,
                                                    const std::string& representationId,
                                                    std::uint32_t bandwidth,
                                                    std::uint32_t number) const {
  return fromTemplate(getIndexTemplate(), baseUrls, representationId, bandwidth, number, 0,
                      network::kIndexSegment);
}

ISegment* SegmentTemplate::toMediaSegmentFromTime(const BaseUrlList& baseUrls,
                                                  const std::string& representationId,
                                                  std::uint32_t bandwidth,
                                                  std::uint32_t time) const {
  return fromTemplate(getMediaTemplate(), baseUrls, representationId, bandwidth, 0, time,
                      network::kMediaSegment);
}

ISegment* SegmentTemplate::toIndexSegmentFromTime(const BaseUrlList& baseUrls,
                                                  const std::string& representationId,
                                                  std::uint32_t bandwidth,
                                                  std::uint32_t time) const {
  // The counterpart of the number variant: $Number$ would come out as 0 here.
  return fromTemplate(getIndexTemplate(), baseUrls, representationId, bandwidth, 0, time,
                      network::kIndexSegment);
}

ISegment* SegmentURL::toMediaSegment(const BaseUrlList& baseUrls) const {
  return makeSegment(baseUrls, getMediaUrl(), getMediaRange(), network::kMediaSegment);
}

ISegment* SegmentURL::toIndexSegment(const BaseUrlList& baseUrls) const {
  return makeSegment(baseUrls, getIndexUrl(), getIndexRange(), network::kIndexSegment);
}

ISegment* URLType::toSegment(const BaseUrlList& baseUrls) const {
  // The segment type comes from the element itself, unlike the fixed types of the other
  // operations.
  return makeSegment(baseUrls, getSourceUrl(), getRange(), getKind());
}

ISegment* BaseUrl::toMediaSegment(const BaseUrlList& baseUrls) const {
  // This element's own URL is the last part of the join, so the list passed in should hold just
  // the bases above it; otherwise its text would appear twice.
  return makeSegment(baseUrls, getUrl(), getByteRange(), network::kMediaSegment);
}

}  // namespace mpd
}  // namespace dash
