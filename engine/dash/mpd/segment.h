#pragma once
// A downloadable segment of a representation: the absolute URL made from
// the base URLs that apply and the segment's own URL text, its host, port
// and path, and its optional byte range. The segment-making operations of
// the addressing elements create them; the caller owns what they return.
#include <cstdint>
#include <string>
#include <vector>

#include "dash/network/chunk.h"

namespace dash {
namespace mpd {

class IBaseUrl;

class ISegment : public virtual network::IDownloadableChunk {
 public:
  virtual void setAbsoluteUrl(const std::string& url) = 0;
  virtual void setHost(const std::string& host) = 0;
  virtual void setPort(std::uint32_t port) = 0;
  virtual void setPath(const std::string& path) = 0;
  virtual void setRange(const std::string& range) = 0;
  virtual void setRangeStart(std::uint32_t start) = 0;
  virtual void setRangeEnd(std::uint32_t end) = 0;
  virtual void setHasRange(bool hasRange) = 0;
};

class Segment : public network::AbstractChunk, public ISegment {
 public:
  ~Segment() override;

  // Joins the base URLs (in order) and the relative URI into the absolute
  // URL; false for an empty URI or a result that is no http(s) URL with a
  // host and a path. A range that does not parse is left out.
  bool init(const std::vector<IBaseUrl*>& baseUrls, const std::string& uri,
            const std::string& range, std::int32_t type);

  std::string getAbsoluteUrl() const override { return absoluteUrl; }
  std::string getHost() const override { return host; }
  std::uint32_t getPort() const override { return port; }
  std::string getPath() const override { return path; }
  std::string getRange() const override { return range; }
  std::uint32_t getRangeStart() const override { return rangeStart; }
  std::uint32_t getRangeEnd() const override { return rangeEnd; }
  bool hasRange() const override { return rangeGiven; }
  std::int32_t getType() const override { return type; }

  void setAbsoluteUrl(const std::string& value) override { absoluteUrl = value; }
  void setHost(const std::string& value) override { host = value; }
  void setPort(std::uint32_t value) override { port = value; }
  void setPath(const std::string& value) override { path = value; }
  void setRange(const std::string& value) override { range = value; }
  void setRangeStart(std::uint32_t value) override { rangeStart = value; }
  void setRangeEnd(std::uint32_t value) override { rangeEnd = value; }
  void setHasRange(bool value) override { rangeGiven = value; }

 private:
  std::string absoluteUrl;
  std::string host;
  std::uint32_t port = 0;
  std::string path;
  std::string range;
  std::uint32_t rangeStart = 0;
  std::uint32_t rangeEnd = 0;
  bool rangeGiven = false;
  std::int32_t type = 0;
};

// The plain-text join of two URL parts: exactly one "/" at the seam when
// either side has one or both lack it; no other resolution.
std::string joinUrl(const std::string& first, const std::string& second);

struct UrlParts {
  std::string host;
  std::uint32_t port = 80;
  std::string path;
};
// Splits an "http://" or "https://" URL (case-sensitive) into host, port
// (80 when none is written, also for https) and path (from the first "/"
// after the host, query included). False when either is missing.
bool splitUrl(const std::string& url, UrlParts& parts);

// "start-end" with end not below start ("-500" starts at 0).
bool parseByteRange(const std::string& text, std::uint32_t& start, std::uint32_t& end);

// The URL text of a segment template: $RepresentationID$, $Bandwidth$,
// $Number$ and $Time$ (each with an optional %0<width>d format tag, the
// width capped at kMaxTemplateWidth), and $$ for a dollar sign.
std::string substituteTemplate(const std::string& templateText, const std::string& representationId,
                               std::uint32_t bandwidth, std::uint32_t number, std::uint32_t time);
constexpr std::size_t kMaxTemplateWidth = 32;

// The segment of `uri` and `range` under the base URLs, or null.
ISegment* makeSegment(const std::vector<IBaseUrl*>& baseUrls, const std::string& uri,
                      const std::string& range, std::int32_t type);

}  // namespace mpd
}  // namespace dash
