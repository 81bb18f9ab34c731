// Builders of events, timing, reporting and service-description elements.
#include "dash/builders/build_table.h"

namespace dash {
namespace xml {

using namespace build;
using namespace mpd;

// Reads the elements around the media itself: event streams and their events, clock and leap
// second data, patch locations, metrics reporting, service descriptions and popularity rates. Most
// builders are a pair of tables handed to make, and nested elements are built through the child
// tables, as an event stream does for its events. Patch locations and quality latencies also carry
// data in their text, so their builders add a step after make. Values are stored as the manifest
// gives them, without being checked against each other.
EventStream* Node::buildEventStream() const {
  static const Attribute<EventStream> attributes[] = {
      DASH_ATTR("xlink:href", setXlinkHref, asText),
      DASH_ATTR("xlink:actuate", setXlinkActuate, asText),
      DASH_ATTR("schemeIdUri", setSchemeIdUri, asText),
      DASH_ATTR("value", setValue, asText),
      DASH_ATTR("timescale", setTimescale, toU32),
      DASH_ATTR("presentationTimeOffset", setPresentationTimeOffset, toU64)};
  static const Child<EventStream> children[] = {DASH_CHILD("Event", addEvent, buildEvent())};
  return make<EventStream>(*this, attributes, children, kKeepAll);
}

// A message written as the Event's content is not kept; only messageData is.
Event* Node::buildEvent() const {
  // presentationTime counts in the timescale of the enclosing EventStream, so an Event cannot be
  // placed in time without its parent: at a timescale of 1000, 5000 means 5 seconds, before the
  // stream's presentationTimeOffset is applied.
  static const Attribute<Event> attributes[] = {
      DASH_ATTR("presentationTime", setPresentationTime, toU64),
      DASH_ATTR("duration", setDuration, asText),
      DASH_ATTR("id", setId, toU32),
      DASH_ATTR("contentEncoding", setContentEncoding, asText),
      DASH_ATTR("messageData", setMessageData, asText)};
  return make<Event>(*this, attributes, {}, kKeepRaw);
}

ProducerReferenceTime* Node::buildProducerReferenceTime() const {
  static const Attribute<ProducerReferenceTime> attributes[] = {
      DASH_ATTR("id", setId, toU32),
      DASH_ATTR("inband", setInband, toFlag),
      DASH_ATTR("type", setType, asText),
      DASH_ATTR("applicationScheme", setApplicationScheme, asText),
      DASH_ATTR("wallClockTime", setWallClockTime, asText),
      DASH_ATTR("presentationTime", setPresentationTime, toU64)};
  // This UTCTiming belongs to the one reference time and is stored apart from those on the MPD
  // root, though buildDescriptor makes both.
  static const Child<ProducerReferenceTime> children[] = {
      DASH_CHILD("UTCTiming", setUtcTiming, buildDescriptor())};
  return make<ProducerReferenceTime>(*this, attributes, children, kKeepAll);
}

LeapSecondInformation* Node::buildLeapSecondInformation() const {
  // Both offsets are signed, so a negative number of seconds can be held.
  static const Attribute<LeapSecondInformation> attributes[] = {
      DASH_ATTR("availabilityStartLeapOffset", setAvailabilityStartLeapOffset, toI32),
      DASH_ATTR("nextAvailabilityStartLeapOffset", setNextAvailabilityStartLeapOffset, toI32),
      DASH_ATTR("nextLeapChangeTime", setNextLeapChangeTime, asText)};
  return make<LeapSecondInformation>(*this, attributes, {}, kKeepAll);
}

PatchLocation* Node::buildPatchLocation() const {
  static const Attribute<PatchLocation> attributes[] = {DASH_ATTR("ttl", setTtl, toReal)};
  // make returns a raw pointer that must be freed. Wrapping it at once keeps the element from
  // leaking if fetching or setting the URL throws.
  auto element = std::unique_ptr<PatchLocation>(make<PatchLocation>(*this, attributes, {}, kKeepRaw));
  // As with BaseUrl, the address is the text of the tag and has to be read outside the table.
  element->setUrl(getUrlText());
  return element.release();
}

Metrics* Node::buildMetrics() const {
  // The metrics attribute may name several metrics between commas; the whole list is stored as one
  // string.
  static const Attribute<Metrics> attributes[] = {DASH_ATTR("metrics", setMetrics, asText)};
  static const Child<Metrics> children[] = {
      DASH_CHILD("Reporting", addReporting, buildDescriptor()),
      DASH_CHILD("Range", addRange, buildRange())};
  return make<Metrics>(*this, attributes, children, kKeepAll);
}

Range* Node::buildRange() const {
  static const Attribute<Range> attributes[] = {
      DASH_ATTR("starttime", setStarttime, asText), DASH_ATTR("duration", setDuration, asText)};
  // Only starttime and duration survive from a Range. With kKeepNothing other attributes and
  // children are dropped, unlike in the enclosing Metrics.
  return make<Range>(*this, attributes, {}, kKeepNothing);
}

// Used for children of the MPD root and of a Period alike; which of the two applies is not decided
// here.
ServiceDescription* Node::buildServiceDescription() const {
  static const Attribute<ServiceDescription> attributes[] = {DASH_ATTR("id", setId, toU32)};
  static const Child<ServiceDescription> children[] = {
      DASH_CHILD("Scope", addScope, buildDescriptor()),
      DASH_CHILD("Latency", addLatency, buildLatency()),
      DASH_CHILD("PlaybackRate", addPlaybackRate, buildPlaybackRate()),
      DASH_CHILD("OperatingQuality", addOperatingQuality, buildOperatingQuality()),
      DASH_CHILD("OperatingBandwidth", addOperatingBandwidth, buildOperatingBandwidth())};
  return make<ServiceDescription>(*this, attributes, children, kKeepAll);
}

Latency* Node::buildLatency() const {
  // The DASH standard gives target, max and min in milliseconds, so whole numbers are enough: 3500
  // means 3.5 seconds.
  static const Attribute<Latency> attributes[] = {
      DASH_ATTR("referenceId", setReferenceId, toU32),
      DASH_ATTR("target", setTarget, toU32),
      DASH_ATTR("max", setMax, toU32),
      DASH_ATTR("min", setMin, toU32)};
  static const Child<Latency> children[] = {
      DASH_CHILD("QualityLatency", addQualityLatency, buildUIntPairsWithID())};
  return make<Latency>(*this, attributes, children, kKeepAll);
}

// The text holds pairs "first second" between commas. A piece with fewer
// than two numbers (an empty piece, or a single number) makes no pair.
UIntPairsWithID* Node::buildUIntPairsWithID() const {
  static const Attribute<UIntPairsWithID> attributes[] = {DASH_ATTR("type", setType, asText)};
  // The tag's attributes are read first and the pairs are added afterwards. The unique_ptr owns
  // the element throughout the loop, where each allocation could throw.
  auto element =
      std::unique_ptr<UIntPairsWithID>(make<UIntPairsWithID>(*this, attributes, {}, kKeepRaw));
  std::vector<std::string> pieces;
  // The text "1 1000,2 2000" is cut into "1 1000" and "2 2000", which become the pairs (1, 1000)
  // and (2, 2000), added in that order.
  helpers::splitByCharacter(getText(), ',', pieces);
  for (const std::string& piece : pieces) {
    std::vector<std::string> numbers;
    // Only the space character separates the two numbers; a tab does not.
    helpers::splitByCharacter(piece, ' ', numbers);
    // Guards the two index reads below. Numbers after the second are ignored, so "1 1000 7" gives
    // the pair (1, 1000).
    if (numbers.size() < 2) continue;
    auto pair = std::make_unique<UIntPairs>();
    pair->setFirst(helpers::toU32(numbers[0]));
    pair->setSecond(helpers::toU32(numbers[1]));
    // release hands the pair to the element, which is responsible for it from here on.
    element->addUIntPairs(pair.release());
  }
  return element.release();
}

PlaybackRate* Node::buildPlaybackRate() const {
  // Rates are factors around normal speed, such as 0.96 or 1.04, so they are read as reals, unlike
  // the whole numbers of Latency.
  static const Attribute<PlaybackRate> attributes[] = {
      DASH_ATTR("max", setMax, toReal), DASH_ATTR("min", setMin, toReal)};
  return make<PlaybackRate>(*this, attributes, {}, kKeepRaw);
}

OperatingQuality* Node::buildOperatingQuality() const {
  // target, max, min and maxDifference are plain numbers whose scale depends on type, so they have
  // little meaning without it.
  static const Attribute<OperatingQuality> attributes[] = {
      DASH_ATTR("mediaType", setMediaType, asText),
      DASH_ATTR("target", setTarget, toU32),
      DASH_ATTR("max", setMax, toU32),
      DASH_ATTR("min", setMin, toU32),
      DASH_ATTR("type", setType, asText),
      DASH_ATTR("maxDifference", setMaxDifference, toU32)};
  return make<OperatingQuality>(*this, attributes, {}, kKeepRaw);
}

OperatingBandwidth* Node::buildOperatingBandwidth() const {
  static const Attribute<OperatingBandwidth> attributes[] = {
      DASH_ATTR("mediaType", setMediaType, asText),
      DASH_ATTR("target", setTarget, toU32),
      DASH_ATTR("max", setMax, toU32),
      DASH_ATTR("min", setMin, toU32)};
  return make<OperatingBandwidth>(*this, attributes, {}, kKeepRaw);
}

ContentPopularityRate* Node::buildContentPopularityRate() const {
  // The underscore in source_description is part of the attribute's name in the manifest and must
  // stay as it is.
  static const Attribute<ContentPopularityRate> attributes[] = {
      DASH_ATTR("source", setSource, asText),
      DASH_ATTR("source_description", setSourceDescription, asText)};
  // The manifest uses the short tag PR for what the model calls PopularityRate.
  static const Child<ContentPopularityRate> children[] = {
      DASH_CHILD("PR", addPopularityRate, buildPopularityRate())};
  return make<ContentPopularityRate>(*this, attributes, children, kKeepAll);
}

PopularityRate* Node::buildPopularityRate() const {
  // r is read as signed, so a negative value is kept as such. popularityRate is stored in 8 bits,
  // which hold at most 255, while start has 64.
  static const Attribute<PopularityRate> attributes[] = {
      DASH_ATTR("popularityRate", setPopularityRate, toU8),
      DASH_ATTR("start", setStart, toU64),
      DASH_ATTR("r", setR, toI32)};
  return make<PopularityRate>(*this, attributes, {}, kKeepRaw);
}

}  // namespace xml
}  // namespace dash
