// Builders of the MPD root, Period, AdaptationSet, Representation and the
// RepresentationBase group.
#include "dash/builders/build_table.h"

namespace dash {
namespace xml {

using namespace build;
using namespace mpd;

// Turns the upper levels of a parsed manifest tree into model objects: the root, its periods,
// their adaptation sets and representations. Each builder reads its tag through two static tables,
// one pairing attribute names with a setter and a converter, the other pairing child names with a
// method that stores the result of a call on that child. The child tables thus drive the recursion
// from the root down to the representations. The part that sets and representations share is
// filled by one common reader, which creates no object. The builders leave the node unchanged and
// return a raw pointer that the caller must own.
MPD* Node::buildMPD() const {
  // Each attribute of the root goes through asText, so dates and durations are not parsed here: a
  // minBufferTime of PT2S reaches the model as that string.
  static const Attribute<MPD> attributes[] = {
      DASH_ATTR("id", setId, asText),
      DASH_ATTR("profiles", setProfiles, asText),
      DASH_ATTR("type", setType, asText),
      DASH_ATTR("availabilityStartTime", setAvailabilityStartTime, asText),
      DASH_ATTR("availabilityEndTime", setAvailabilityEndTime, asText),
      DASH_ATTR("publishTime", setPublishTime, asText),
      DASH_ATTR("mediaPresentationDuration", setMediaPresentationDuration, asText),
      DASH_ATTR("minimumUpdatePeriod", setMinimumUpdatePeriod, asText),
      DASH_ATTR("minBufferTime", setMinBufferTime, asText),
      DASH_ATTR("timeShiftBufferDepth", setTimeShiftBufferDepth, asText),
      DASH_ATTR("suggestedPresentationDelay", setSuggestedPresentationDelay, asText),
      DASH_ATTR("maxSegmentDuration", setMaxSegmentDuration, asText),
      DASH_ATTR("maxSubsegmentDuration", setMaxSubsegmentDuration, asText)};
  // The tag name picks the slot, not the type built: InitializationGroup and
  // InitializationPresentation share one builder, and the property and timing entries share
  // buildDescriptor. Location is the one entry without a builder; its plain text is added as it
  // stands.
  static const Child<MPD> children[] = {
      DASH_CHILD("ProgramInformation", addProgramInformation, buildProgramInformation()),
      DASH_CHILD("BaseURL", addBaseUrl, buildBaseUrl()),
      DASH_CHILD("Location", addLocation, getText()),
      DASH_CHILD("PatchLocation", addPatchLocation, buildPatchLocation()),
      DASH_CHILD("ServiceDescription", addServiceDescription, buildServiceDescription()),
      DASH_CHILD("InitializationSet", addInitializationSet, buildInitializationSet()),
      DASH_CHILD("InitializationGroup", addInitializationGroup, buildUIntVWithID()),
      DASH_CHILD("InitializationPresentation", addInitializationPresentation, buildUIntVWithID()),
      DASH_CHILD("ContentProtection", addContentProtection, buildContentProtection()),
      DASH_CHILD("Period", addPeriod, buildPeriod()),
      DASH_CHILD("Metrics", addMetrics, buildMetrics()),
      DASH_CHILD("EssentialProperty", addEssentialProperty, buildDescriptor()),
      DASH_CHILD("SupplementalProperty", addSupplementalProperty, buildDescriptor()),
      DASH_CHILD("UTCTiming", addUtcTiming, buildDescriptor()),
      DASH_CHILD("LeapSecondInformation", setLeapSecondInformation, buildLeapSecondInformation())};
  // The root is held in a unique_ptr while more is added to it, so it is freed if a later step
  // throws.
  auto mpd = std::make_unique<MPD>();
  // kKeepOthers asks for the unread children only. The raw attributes are added by a separate call
  // below, so the flag must not ask for them too.
  read(*this, *mpd, attributes, children, kKeepOthers);
  // The manifest's folder gets a BaseUrl of its own, apart from those added for BaseURL children.
  // It is set even when the manifest has no BaseURL. After release the MPD is responsible for the
  // object.
  auto pathBase = std::make_unique<BaseUrl>();
  pathBase->setUrl(m_mpdFolder);
  mpd->setMpdPathBaseUrl(pathBase.release());
  // The attributes read by the table above go in here again in raw form, next to any the table
  // does not name.
  mpd->addRawAttributes(m_attributes);
  return mpd.release();
}

Period* Node::buildPeriod() const {
  // start and duration stay duration texts; bitstreamSwitching is the one value converted, to a
  // flag.
  static const Attribute<Period> attributes[] = {
      DASH_ATTR("xlink:href", setXlinkHref, asText),
      DASH_ATTR("xlink:actuate", setXlinkActuate, asText),
      DASH_ATTR("xlink:type", setXlinkType, asText),
      DASH_ATTR("xlink:show", setXlinkShow, asText),
      DASH_ATTR("id", setId, asText),
      DASH_ATTR("start", setStart, asText),
      DASH_ATTR("duration", setDuration, asText),
      DASH_ATTR("bitstreamSwitching", setBitstreamSwitching, toFlag)};
  // Segment information may appear here, on an AdaptationSet or on a Representation, and each
  // level stores just what its own tag holds. Nothing is inherited while building: if only the
  // Period has a SegmentTemplate, setSegmentTemplate is not called for the Representations below
  // it.
  static const Child<Period> children[] = {
      DASH_CHILD("BaseURL", addBaseUrl, buildBaseUrl()),
      DASH_CHILD("AdaptationSet", addAdaptationSet, buildAdaptationSet()),
      DASH_CHILD("Subset", addSubset, buildSubset()),
      DASH_CHILD("GroupLabel", addGroupLabel, buildLabel()),
      DASH_CHILD("Preselection", addPreselection, buildPreselection()),
      DASH_CHILD("AssetIdentifier", setAssetIdentifier, buildDescriptor()),
      DASH_CHILD("EventStream", addEventStream, buildEventStream()),
      DASH_CHILD("ServiceDescription", addServiceDescription, buildServiceDescription()),
      DASH_CHILD("ContentProtection", addContentProtection, buildContentProtection()),
      DASH_CHILD("SegmentBase", setSegmentBase, buildSegmentBase()),
      DASH_CHILD("SegmentList", setSegmentList, buildSegmentList()),
      DASH_CHILD("SegmentTemplate", setSegmentTemplate, buildSegmentTemplate()),
      DASH_CHILD("SupplementalProperty", addSupplementalProperty, buildDescriptor())};
  // make creates the element and reads both tables into it. No shared reader is passed, because a
  // Period has no RepresentationBase part.
  return make<Period>(*this, attributes, children, kKeepAll);
}

// The same tag is read twice: fillRepresentationBase takes the shared names, such as mimeType, and
// the tables here take those particular to a set. The two attribute tables have no name in common,
// so neither pass overwrites the other.
AdaptationSet* Node::buildAdaptationSet() const {
  // The id is converted to a number here, while the root, Period and Representation keep theirs as
  // text.
  static const Attribute<AdaptationSet> attributes[] = {
      DASH_ATTR("xlink:href", setXlinkHref, asText),
      DASH_ATTR("xlink:actuate", setXlinkActuate, asText),
      DASH_ATTR("xlink:type", setXlinkType, asText),
      DASH_ATTR("xlink:show", setXlinkShow, asText),
      DASH_ATTR("id", setId, toU32),
      DASH_ATTR("group", setGroup, toU32),
      DASH_ATTR("lang", setLang, asText),
      DASH_ATTR("contentType", setContentType, asText),
      DASH_ATTR("par", setPar, asText),
      DASH_ATTR("minBandwidth", setMinBandwidth, toU32),
      DASH_ATTR("maxBandwidth", setMaxBandwidth, toU32),
      DASH_ATTR("minWidth", setMinWidth, toU32),
      DASH_ATTR("maxWidth", setMaxWidth, toU32),
      DASH_ATTR("minHeight", setMinHeight, toU32),
      DASH_ATTR("maxHeight", setMaxHeight, toU32),
      DASH_ATTR("minFrameRate", setMinFrameRate, asText),
      DASH_ATTR("maxFrameRate", setMaxFrameRate, asText),
      DASH_ATTR("segmentAlignment", setSegmentAlignment, toFlag),
      DASH_ATTR("subsegmentAlignment", setSubsegmentAlignment, toFlag),
      DASH_ATTR("subsegmentStartsWithSAP", setSubsegmentStartsWithSap, toU8),
      DASH_ATTR("bitstreamSwitching", setBitstreamSwitching, toFlag),
      DASH_ATTR("initializationSetRef", setInitializationSetRef, asText),
      DASH_ATTR("initializationPrincipal", setInitializationPrincipal, asText)};
  // The closing skip entry stores nothing. It marks children the group reader has already taken,
  // which kKeepAll would otherwise treat as unknown and keep as sub-nodes too.
  static const Child<AdaptationSet> children[] = {
      DASH_CHILD("Accessibility", addAccessibility, buildDescriptor()),
      DASH_CHILD("Role", addRole, buildDescriptor()),
      DASH_CHILD("Rating", addRating, buildDescriptor()),
      DASH_CHILD("Viewpoint", addViewpoint, buildDescriptor()),
      DASH_CHILD("ContentComponent", addContentComponent, buildContentComponent()),
      DASH_CHILD("BaseURL", addBaseUrl, buildBaseUrl()),
      DASH_CHILD("SegmentBase", setSegmentBase, buildSegmentBase()),
      DASH_CHILD("SegmentList", setSegmentList, buildSegmentList()),
      DASH_CHILD("SegmentTemplate", setSegmentTemplate, buildSegmentTemplate()),
      DASH_CHILD("Representation", addRepresentation, buildRepresentation()),
      DASH_SKIP_REPRESENTATION_BASE};
  return make<AdaptationSet>(*this, attributes, children, kKeepAll, &Node::fillRepresentationBase);
}

// Uses the same group reader as buildAdaptationSet, so codecs or width may be present on the set,
// on the Representation or on both. The values are not merged here.
Representation* Node::buildRepresentation() const {
  // dependencyId and associationId can list several ids separated by spaces; such a list is stored
  // as one unsplit string.
  static const Attribute<Representation> attributes[] = {
      DASH_ATTR("id", setId, asText),
      DASH_ATTR("bandwidth", setBandwidth, toU32),
      DASH_ATTR("qualityRanking", setQualityRanking, toU32),
      DASH_ATTR("dependencyId", setDependencyId, asText),
      DASH_ATTR("associationId", setAssociationId, asText),
      DASH_ATTR("associationType", setAssociationType, asText),
      DASH_ATTR("mediaStreamStructureId", setMediaStreamStructureId, asText)};
  static const Child<Representation> children[] = {
      DASH_CHILD("BaseURL", addBaseUrl, buildBaseUrl()),
      DASH_CHILD("ExtendedBandwidth", addExtendedBandwidth, buildExtendedBandwidth()),
      DASH_CHILD("SubRepresentation", addSubRepresentation, buildSubRepresentation()),
      DASH_CHILD("SegmentBase", setSegmentBase, buildSegmentBase()),
      DASH_CHILD("SegmentList", setSegmentList, buildSegmentList()),
      DASH_CHILD("SegmentTemplate", setSegmentTemplate, buildSegmentTemplate()),
      DASH_SKIP_REPRESENTATION_BASE};
  return make<Representation>(*this, attributes, children, kKeepAll, &Node::fillRepresentationBase);
}

// Taking the base class by reference lets one pair of tables serve every element with this part,
// so an entry added here takes effect in all of them. The element stays owned by the caller.
void Node::fillRepresentationBase(RepresentationBase& element) const {
  // frameRate stays text because it may be a fraction such as 30000/1001, and audioSamplingRate
  // because it may hold two numbers.
  static const Attribute<RepresentationBase> attributes[] = {
      DASH_ATTR("profiles", setProfiles, asText),
      DASH_ATTR("width", setWidth, toU32),
      DASH_ATTR("height", setHeight, toU32),
      DASH_ATTR("sar", setSar, asText),
      DASH_ATTR("frameRate", setFrameRate, asText),
      DASH_ATTR("audioSamplingRate", setAudioSamplingRate, asText),
      DASH_ATTR("mimeType", setMimeType, asText),
      DASH_ATTR("segmentProfiles", setSegmentProfiles, asText),
      DASH_ATTR("codecs", setCodecs, asText),
      DASH_ATTR("containerProfiles", setContainerProfiles, asText),
      DASH_ATTR("maximumSAPPeriod", setMaximumSapPeriod, toReal),
      DASH_ATTR("startWithSAP", setStartWithSap, toU8),
      DASH_ATTR("maxPlayoutRate", setMaxPlayoutRate, toReal),
      DASH_ATTR("codingDependency", setCodingDependency, toFlag),
      DASH_ATTR("scanType", setScanType, asText),
      DASH_ATTR("selectionPriority", setSelectionPriority, toU32),
      DASH_ATTR("tag", setTag, asText)};
  // ContentProtection goes to its own builder rather than to buildDescriptor. InbandEventStream
  // shares buildEventStream with the EventStream of a Period, so both give the same type of
  // object.
  static const Child<RepresentationBase> children[] = {
      DASH_CHILD("FramePacking", addFramePacking, buildDescriptor()),
      DASH_CHILD("AudioChannelConfiguration", addAudioChannelConfiguration, buildDescriptor()),
      DASH_CHILD("ContentProtection", addContentProtection, buildContentProtection()),
      DASH_CHILD("OutputProtection", setOutputProtection, buildDescriptor()),
      DASH_CHILD("EssentialProperty", addEssentialProperty, buildDescriptor()),
      DASH_CHILD("SupplementalProperty", addSupplementalProperty, buildDescriptor()),
      DASH_CHILD("InbandEventStream", addInbandEventStream, buildEventStream()),
      DASH_CHILD("Switching", addSwitching, buildSwitching()),
      DASH_CHILD("RandomAccess", addRandomAccess, buildRandomAccess()),
      DASH_CHILD("GroupLabel", addGroupLabel, buildLabel()),
      DASH_CHILD("Label", addLabel, buildLabel()),
      DASH_CHILD("ContentPopularityRate", addContentPopularityRate, buildContentPopularityRate()),
      DASH_CHILD("ProducerReferenceTime", addProducerReferenceTime, buildProducerReferenceTime()),
      DASH_CHILD("Resync", addResync, buildResync())};
  // This pass knows only the group's names; a Representation's BaseURL would look unknown to it.
  // Hence it keeps nothing, and the make call of the concrete builder decides what happens to the
  // rest.
  read(*this, element, attributes, children, kKeepNothing);
}

}  // namespace xml
}  // namespace dash
