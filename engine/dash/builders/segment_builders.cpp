// Builders of the segment addressing elements and their shared readers.
#include "dash/builders/build_table.h"

namespace dash {
namespace xml {

using namespace build;
using namespace mpd;

namespace {
// Reads the elements that tell where media segments are found: base URLs, single segments, lists,
// templates and timelines. The shared parts are layered: fillSegmentBase reads what all segment
// forms have in common, and fillMultipleSegmentBase calls it and adds what lists and templates
// share. Children that only point to a resource become URLType objects, told apart by the kind
// constants here. Addresses, templates and times are stored for later use; no segment list is
// worked out.
constexpr std::int32_t kInitializationKind = 2;
constexpr std::int32_t kIndexKind = 3;
constexpr std::int32_t kBitstreamSwitchingKind = 5;
}  // namespace

// Serves a plain SegmentBase directly and lists and templates through fillMultipleSegmentBase, so
// a change here reaches all three.
void Node::fillSegmentBase(SegmentBase& element) const {
  // Time values are stored unscaled, in units of timescale: with a timescale of 90000, a
  // presentationTimeOffset of 900000 means 10 seconds. eptDelta and pdDelta are signed because
  // they may be negative.
  static const Attribute<SegmentBase> attributes[] = {
      DASH_ATTR("timescale", setTimescale, toU32),
      DASH_ATTR("eptDelta", setEptDelta, toI32),
      DASH_ATTR("pdDelta", setPdDelta, toI32),
      DASH_ATTR("presentationTimeOffset", setPresentationTimeOffset, toU64),
      DASH_ATTR("presentationDuration", setPresentationDuration, toU64),
      DASH_ATTR("timeShiftBufferDepth", setTimeShiftBufferDepth, asText),
      DASH_ATTR("indexRange", setIndexRange, asText),
      DASH_ATTR("indexRangeExact", setIndexRangeExact, toFlag),
      DASH_ATTR("availabilityTimeOffset", setAvailabilityTimeOffset, toReal),
      DASH_ATTR("availabilityTimeComplete", setAvailabilityTimeComplete, toFlag)};
  static const Child<SegmentBase> children[] = {
      DASH_CHILD("Initialization", setInitialization, buildURLType(kInitializationKind)),
      DASH_CHILD("RepresentationIndex", setRepresentationIndex, buildURLType(kIndexKind))};
  // A list or template tag is read three times: here, in fillMultipleSegmentBase and by make. Only
  // the last is asked to keep unknown children, so they are not stored repeatedly.
  read(*this, element, attributes, children, kKeepNothing);
}

void Node::fillMultipleSegmentBase(MultipleSegmentBase& element) const {
  static const Attribute<MultipleSegmentBase> attributes[] = {
      DASH_ATTR("duration", setDuration, toU32),
      DASH_ATTR("startNumber", setStartNumber, toU32),
      DASH_ATTR("endNumber", setEndNumber, toU32)};
  static const Child<MultipleSegmentBase> children[] = {
      DASH_CHILD("SegmentTimeline", setSegmentTimeline, buildSegmentTimeline()),
      DASH_CHILD("BitstreamSwitching", setBitstreamSwitching,
                 buildURLType(kBitstreamSwitchingKind))};
  // Without this call lists and templates would lose timescale, Initialization and the rest of the
  // common part, since make is given only this reader.
  fillSegmentBase(element);
  read(*this, element, attributes, children, kKeepNothing);
}

// Children the shared segment readers have taken.
#define DASH_SKIP_MULTIPLE_SEGMENT_BASE                                          \
  DASH_SKIP("SegmentTimeline"), DASH_SKIP("BitstreamSwitching"), DASH_SKIP("Initialization"), \
      DASH_SKIP("RepresentationIndex")

SegmentList* Node::buildSegmentList() const {
  static const Attribute<SegmentList> attributes[] = {
      DASH_ATTR("xlink:href", setXlinkHref, asText),
      DASH_ATTR("xlink:actuate", setXlinkActuate, asText),
      DASH_ATTR("xlink:type", setXlinkType, asText),
      DASH_ATTR("xlink:show", setXlinkShow, asText)};
  // SegmentURL is the one child stored by this table. The skip entries cover the four that the two
  // shared readers take between them.
  static const Child<SegmentList> children[] = {
      DASH_CHILD("SegmentURL", addSegmentURL, buildSegmentURL()), DASH_SKIP_MULTIPLE_SEGMENT_BASE};
  return make<SegmentList>(*this, attributes, children, kKeepAll, &Node::fillMultipleSegmentBase);
}

SegmentTemplate* Node::buildSegmentTemplate() const {
  // The texts may hold placeholders such as $Number$ or $Time$. bitstreamSwitching is a template
  // here but a flag on Period and AdaptationSet; the child element of that name is stored
  // separately by fillMultipleSegmentBase.
  static const Attribute<SegmentTemplate> attributes[] = {
      DASH_ATTR("media", setMediaTemplate, asText),
      DASH_ATTR("index", setIndexTemplate, asText),
      DASH_ATTR("initialization", setInitializationTemplate, asText),
      DASH_ATTR("bitstreamSwitching", setBitstreamSwitchingTemplate, asText)};
  static const Child<SegmentTemplate> children[] = {DASH_SKIP_MULTIPLE_SEGMENT_BASE};
  return make<SegmentTemplate>(*this, attributes, children, kKeepAll, &Node::fillMultipleSegmentBase);
}

SegmentURL* Node::buildSegmentURL() const {
  static const Attribute<SegmentURL> attributes[] = {
      DASH_ATTR("media", setMediaUrl, asText),
      DASH_ATTR("mediaRange", setMediaRange, asText),
      DASH_ATTR("index", setIndexUrl, asText),
      DASH_ATTR("indexRange", setIndexRange, asText)};
  return make<SegmentURL>(*this, attributes, {}, kKeepAll);
}

SegmentTimeline* Node::buildSegmentTimeline() const {
  // Each S gives one Timeline and repeats are not unfolded: an S with r="3" is one object that
  // stands for four segments.
  static const Child<SegmentTimeline> children[] = {DASH_CHILD("S", addTimeline, buildTimeline())};
  return make<SegmentTimeline>(*this, {}, children, kKeepAll);
}

Timeline* Node::buildTimeline() const {
  static const Attribute<Timeline> attributes[] = {
      DASH_ATTR("t", setT, toU32), DASH_ATTR("d", setD, toU32), DASH_ATTR("r", setR, toU32)};
  return make<Timeline>(*this, attributes, {}, kKeepRaw);
}

// The tag's attributes do not tell which role the URL plays, so the caller passes the kind. The
// element is made by hand to set it, and read then fills in the rest.
URLType* Node::buildURLType(std::int32_t kind) const {
  static const Attribute<URLType> attributes[] = {
      DASH_ATTR("sourceURL", setSourceUrl, asText), DASH_ATTR("range", setRange, asText)};
  auto element = std::make_unique<URLType>();
  element->setKind(kind);
  read(*this, *element, attributes, {}, kKeepAll);
  return element.release();
}

BaseUrl* Node::buildBaseUrl() const {
  static const Attribute<BaseUrl> attributes[] = {
      DASH_ATTR("serviceLocation", setServiceLocation, asText),
      DASH_ATTR("byteRange", setByteRange, asText),
      DASH_ATTR("availabilityTimeOffset", setAvailabilityTimeOffset, toReal),
      DASH_ATTR("availabilityTimeComplete", setAvailabilityTimeComplete, toFlag),
      DASH_ATTR("timeShiftBufferDepth", setTimeShiftBufferDepth, asText),
      DASH_ATTR("rangeAccess", setRangeAccess, toFlag)};
  auto element = std::make_unique<BaseUrl>();
  read(*this, *element, attributes, {}, kKeepRaw);
  // The address is the tag's text, which the attribute table does not cover, so it is set in a
  // step of its own.
  element->setUrl(getUrlText());
  return element.release();
}

SegmentBase* Node::buildSegmentBase() const {
  // Two skips are enough here, as fillSegmentBase takes only these two children.
  static const Child<SegmentBase> children[] = {
      DASH_CHILD("FailoverContent", setFailoverContent, buildFailoverContent()),
      DASH_SKIP("Initialization"), DASH_SKIP("RepresentationIndex")};
  // The attribute table is empty because every attribute of this element is read by
  // fillSegmentBase.
  return make<SegmentBase>(*this, {}, children, kKeepAll, &Node::fillSegmentBase);
}

}  // namespace xml
}  // namespace dash
