/*
 * Models a DASH manifest as a tree of abstract classes that the preprocessor generates from member
 * lists. A list entry is a call of the macro parameter M: its kind, such as LIST, ONE, TEXT or
 * U32, comes first, then names, then a default, a separator or a builder call. Whatever macro is
 * passed as M decides what an entry becomes, here a declaration through DASH_DECLARE. Reading goes
 * from IMPD to periods, adaptation sets and representations, whose segment elements make ISegment
 * objects. Since one list feeds several expansions, changing an entry affects them all.
 */
#pragma once
// The element interfaces of the manifest model: const getters only, in slot
// order. Each element's members are listed once here (DASH_<ELEMENT>), with
// the attribute or child element each comes from; the classes in elements.h
// expand the same list into members and setters, the builders into their
// attribute and child tables.
#include <cstdint>
#include <string>
#include <vector>

#include "dash/mpd/element_base.h"

namespace dash {
namespace metrics {
// Forward declarations are enough for the vectors of pointers below. Code that looks inside a
// transaction or connection needs the full definitions.
class IHTTPTransaction;
class ITCPConnection;

// Gives access to recorded network activity, as opposed to the Metrics elements of the manifest,
// which are listed in DASH_MPD. IMPD derives from it, so both are reached through the document
// root.
class IDASHMetrics {
 public:
  // Virtual, so that deleting an object through this interface runs the destructor of the concrete
  // class.
  virtual ~IDASHMetrics() = default;
  // Nothing creates TCP connection records; the list stays empty.
  virtual const std::vector<ITCPConnection*>& getTcpConnections() const = 0;
  // The vector is const but its pointers are to non-const records: a caller can change a
  // transaction, not the list.
  virtual const std::vector<IHTTPTransaction*>& getHttpTransactions() const = 0;
};
}  // namespace metrics

namespace mpd {

// The lists below name element types long before those types are defined; IPeriod, for example,
// uses IBaseUrl, which is defined further down. Pointers need only these declarations. A new
// element type used in a list needs a line here too, unless its definition comes first.
class IAdaptationSet;
class IBaseUrl;
class IContentComponent;
class IContentPopularityRate;
class IContentProtection;
class IDescriptor;
class IEvent;
class IEventStream;
class IExtendedBandwidth;
class IFailoverContent;
class IFCS;
class IInitializationSet;
class ILabel;
class ILatency;
class ILeapSecondInformation;
class IMetrics;
class IModelPair;
class IOperatingBandwidth;
class IOperatingQuality;
class IPatchLocation;
class IPeriod;
class IPlaybackRate;
class IPopularityRate;
class IPreselection;
class IProducerReferenceTime;
class IProgramInformation;
class IRandomAccess;
class IRange;
class IRepresentation;
class IResync;
class IServiceDescription;
class ISegment;
class ISegmentBase;
class ISegmentList;
class ISegmentTemplate;
class ISegmentTimeline;
class ISegmentURL;
class ISubRepresentation;
class ISubset;
class ISwitching;
class ITimeline;
class IUIntPairs;
class IUIntPairsWithID;
class IUIntVWithID;
class IURLType;

// Declares interface I<Name> on `Base` from the member list DASH_<LIST>.
#define DASH_INTERFACE(Name, Base, LIST)   \
  class I##Name : public virtual Base {    \
   public:                                 \
    LIST(DASH_DECLARE)                     \
  };

// Lists several elements share.
#define DASH_DESCRIPTORS(M, Plural, Singular, xml) \
  M(LIST, IDescriptor, Plural, Singular, xml, buildDescriptor())
// Used by the MPD, Period and RepresentationBase lists. It has its own builder rather than
// buildDescriptor() because ContentProtection carries three attributes beyond those of a plain
// descriptor.
#define DASH_CONTENT_PROTECTIONS(M)                                                       \
  M(LIST, IContentProtection, ContentProtections, ContentProtection, "ContentProtection", \
    buildContentProtection())
// Shared by MPD and Period, so a service description can apply to the whole presentation or to a
// single period.
#define DASH_SERVICE_DESCRIPTIONS(M)                                                         \
  M(LIST, IServiceDescription, ServiceDescriptions, ServiceDescription, "ServiceDescription", \
    buildServiceDescription())
#define DASH_BASE_URLS(M) M(LIST, IBaseUrl, BaseUrls, BaseUrl, "BaseURL", buildBaseUrl())

// Dates and durations are TEXT entries, so a minBufferTime of "PT2S" stays that string and the
// reader has to parse it. Profiles is split at commas: "a,b" gives "a" and "b". A missing type
// reads as "static". The two last entries name no XML source, so they have to be set from code:
// MpdPathBaseUrl is a child object the MPD owns, and FetchTime has nullptr in place of an
// attribute name.
#define DASH_MPD(M)                                                                           \
  M(LIST, IProgramInformation, ProgramInformations, ProgramInformation, "ProgramInformation", \
    buildProgramInformation())                                                                \
  DASH_BASE_URLS(M) \
  M(TEXTS, Locations, Location, "Location")                                                   \
  M(LIST, IPatchLocation, PatchLocations, PatchLocation, "PatchLocation", buildPatchLocation()) \
  DASH_SERVICE_DESCRIPTIONS(M) \
  M(LIST, IInitializationSet, InitializationSets, InitializationSet, "InitializationSet",     \
    buildInitializationSet())                                                                 \
  M(LIST, IUIntVWithID, InitializationGroups, InitializationGroup, "InitializationGroup",     \
    buildUIntVWithID())                                                                       \
  M(LIST, IUIntVWithID, InitializationPresentations, InitializationPresentation,              \
    "InitializationPresentation", buildUIntVWithID())                                         \
  DASH_CONTENT_PROTECTIONS(M) \
  M(LIST, IPeriod, Periods, Period, "Period", buildPeriod())                                  \
  DASH_DESCRIPTORS(M, EssentialProperties, EssentialProperty, "EssentialProperty") \
  DASH_DESCRIPTORS(M, SupplementalProperties, SupplementalProperty, "SupplementalProperty") \
  DASH_DESCRIPTORS(M, UtcTimings, UtcTiming, "UTCTiming") \
  M(LIST, IMetrics, Metrics, Metrics, "Metrics", buildMetrics())                              \
  M(ONE, ILeapSecondInformation, LeapSecondInformation, "LeapSecondInformation",              \
    buildLeapSecondInformation())                                                             \
  M(TEXT, Id, "id") M(SPLIT, Profiles, "profiles", ',') M(TEXT, Type, "type", "static")        \
  M(TEXT, AvailabilityStartTime, "availabilityStartTime")                                     \
  M(TEXT, AvailabilityEndTime, "availabilityEndTime") M(TEXT, PublishTime, "publishTime")     \
  M(TEXT, MediaPresentationDuration, "mediaPresentationDuration")                             \
  M(TEXT, MinimumUpdatePeriod, "minimumUpdatePeriod")                                         \
  M(TEXT, MinBufferTime, "minBufferTime") M(TEXT, TimeShiftBufferDepth, "timeShiftBufferDepth") \
  M(TEXT, SuggestedPresentationDelay, "suggestedPresentationDelay")                           \
  M(TEXT, MaxSegmentDuration, "maxSegmentDuration")                                           \
  M(TEXT, MaxSubsegmentDuration, "maxSubsegmentDuration")                                     \
  M(OWN, IBaseUrl, MpdPathBaseUrl) M(U32, FetchTime, nullptr)

#define DASH_PROGRAM_INFORMATION(M)                                                    \
  M(CTEXT, Title, "Title") M(CTEXT, Source, "Source") M(CTEXT, Copyright, "Copyright") \
  M(TEXT, Lang, "lang") M(TEXT, MoreInformationUrl, "moreInformationURL")

// Common part of AdaptationSet, Representation, SubRepresentation, Preselection and
// InitializationSet, so an entry added here reaches all five. Each object has its own set of these
// members: width or mimeType may be present on an AdaptationSet and absent on its Representation.
// The descriptor entries share one builder and differ only in element name. OutputProtection is a
// ONE entry, a single child rather than a list. The lists split here, such as codecs, use commas,
// unlike the id lists of Representation, which use spaces.
#define DASH_REPRESENTATION_BASE(M)                                                         \
  DASH_DESCRIPTORS(M, FramePackings, FramePacking, "FramePacking")                          \
  DASH_DESCRIPTORS(M, AudioChannelConfigurations, AudioChannelConfiguration,                \
                   "AudioChannelConfiguration")                                             \
  DASH_CONTENT_PROTECTIONS(M) \
  M(ONE, IDescriptor, OutputProtection, "OutputProtection", buildDescriptor())              \
  DASH_DESCRIPTORS(M, EssentialProperties, EssentialProperty, "EssentialProperty")          \
  DASH_DESCRIPTORS(M, SupplementalProperties, SupplementalProperty, "SupplementalProperty")  \
  M(LIST, IEventStream, InbandEventStreams, InbandEventStream, "InbandEventStream",         \
    buildEventStream())                                                                     \
  M(LIST, ISwitching, Switchings, Switching, "Switching", buildSwitching())                 \
  M(LIST, IRandomAccess, RandomAccesses, RandomAccess, "RandomAccess", buildRandomAccess()) \
  M(LIST, ILabel, GroupLabels, GroupLabel, "GroupLabel", buildLabel())                      \
  M(LIST, ILabel, Labels, Label, "Label", buildLabel())                                     \
  M(LIST, IContentPopularityRate, ContentPopularityRates, ContentPopularityRate,            \
    "ContentPopularityRate", buildContentPopularityRate())                                  \
  M(LIST, IProducerReferenceTime, ProducerReferenceTimes, ProducerReferenceTime,            \
    "ProducerReferenceTime", buildProducerReferenceTime())                                  \
  M(LIST, IResync, Resyncs, Resync, "Resync", buildResync())                                \
  M(SPLIT, Profiles, "profiles", ',') M(U32, Width, "width") M(U32, Height, "height")       \
  M(COPY, Sar, "sar") M(COPY, FrameRate, "frameRate")                                       \
  M(COPY, AudioSamplingRate, "audioSamplingRate") M(COPY, MimeType, "mimeType")             \
  M(SPLIT, SegmentProfiles, "segmentProfiles", ',') M(SPLIT, Codecs, "codecs", ',')         \
  M(SPLIT, ContainerProfiles, "containerProfiles", ',')                                     \
  M(REAL, MaximumSapPeriod, "maximumSAPPeriod") M(U8, StartWithSap, "startWithSAP")         \
  M(REAL, MaxPlayoutRate, "maxPlayoutRate") M(FLAG, CodingDependency, "codingDependency")   \
  M(COPY, ScanType, "scanType") M(U32, SelectionPriority, "selectionPriority", 1)           \
  M(COPY, Tag, "tag")

// Accessibility, Role, Rating and Viewpoint, shared by four elements.
#define DASH_CONTENT_DESCRIPTORS(M)                                      \
  DASH_DESCRIPTORS(M, Accessibilities, Accessibility, "Accessibility")   \
  DASH_DESCRIPTORS(M, Roles, Role, "Role") DASH_DESCRIPTORS(M, Ratings, Rating, "Rating") \
  DASH_DESCRIPTORS(M, Viewpoints, Viewpoint, "Viewpoint")

// The three segment elements that Period, AdaptationSet and Representation
// may carry.
#define DASH_SEGMENT_CHILDREN(M)                                                          \
  M(ONE, ISegmentBase, SegmentBase, "SegmentBase", buildSegmentBase())                    \
  M(ONE, ISegmentList, SegmentList, "SegmentList", buildSegmentList())                    \
  M(ONE, ISegmentTemplate, SegmentTemplate, "SegmentTemplate", buildSegmentTemplate())

// Holds only the two XLink attributes whose handling is the same for each user of this list. Type
// and show stay outside because their defaults differ: Period and SegmentList use "simple" and
// "embed", AdaptationSet gives no defaults, InitializationSet has only the type, and EventStream
// has neither.
#define DASH_XLINK_HREF_ACTUATE(M) \
  M(TEXT, XlinkHref, "xlink:href") M(TEXT, XlinkActuate, "xlink:actuate", "onRequest")

// Start and Duration stay text, such as "PT30S", and have no default here, so a reader must cope
// with a period that states neither. In DASH the start then follows from the previous period: one
// that starts at 0 s and lasts 30 s puts the next at 30 s. Id is text here, whereas an
// AdaptationSet's Id is a number.
#define DASH_PERIOD(M)                                                                     \
  DASH_BASE_URLS(M) \
  DASH_SEGMENT_CHILDREN(M)                                                                 \
  M(ONE, IDescriptor, AssetIdentifier, "AssetIdentifier", buildDescriptor())               \
  M(LIST, IEventStream, EventStreams, EventStream, "EventStream", buildEventStream())      \
  DASH_SERVICE_DESCRIPTIONS(M) \
  DASH_CONTENT_PROTECTIONS(M) \
  M(LIST, IAdaptationSet, AdaptationSets, AdaptationSet, "AdaptationSet", buildAdaptationSet()) \
  M(LIST, ISubset, Subsets, Subset, "Subset", buildSubset())                               \
  DASH_DESCRIPTORS(M, SupplementalProperties, SupplementalProperty, "SupplementalProperty") \
  M(LIST, ILabel, GroupLabels, GroupLabel, "GroupLabel", buildLabel())                     \
  M(LIST, IPreselection, Preselections, Preselection, "Preselection", buildPreselection()) \
  DASH_XLINK_HREF_ACTUATE(M)                                                               \
  M(TEXT, XlinkType, "xlink:type", "simple") M(TEXT, XlinkShow, "xlink:show", "embed")     \
  M(TEXT, Id, "id") M(TEXT, Start, "start") M(TEXT, Duration, "duration")                  \
  M(FLAG, BitstreamSwitching, "bitstreamSwitching")

// The two in-use flags are set by no attribute.
#define DASH_ADAPTATION_SET(M)                                                              \
  DASH_CONTENT_DESCRIPTORS(M)                                                               \
  M(LIST, IContentComponent, ContentComponents, ContentComponent, "ContentComponent",       \
    buildContentComponent())                                                                \
  DASH_BASE_URLS(M) \
  DASH_SEGMENT_CHILDREN(M)                                                                  \
  M(LIST, IRepresentation, Representations, Representation, "Representation",              \
    buildRepresentation())                                                                  \
  DASH_XLINK_HREF_ACTUATE(M)                                                                \
  M(TEXT, XlinkType, "xlink:type") M(TEXT, XlinkShow, "xlink:show")                         \
  M(U32, Id, "id") M(U32, Group, "group") M(TEXT, Lang, "lang")                             \
  M(TEXT, ContentType, "contentType") M(TEXT, Par, "par")                                   \
  M(U32, MinBandwidth, "minBandwidth") M(U32, MaxBandwidth, "maxBandwidth")                 \
  M(U32, MinWidth, "minWidth") M(U32, MaxWidth, "maxWidth") M(U32, MinHeight, "minHeight")  \
  M(U32, MaxHeight, "maxHeight") M(TEXT, MinFrameRate, "minFrameRate")                      \
  M(TEXT, MaxFrameRate, "maxFrameRate") M(FLAG, SegmentAlignmentInUse, nullptr)             \
  M(FLAG, SegmentAlignment, "segmentAlignment") M(FLAG, SubsegmentAlignmentInUse, nullptr)  \
  M(FLAG, SubsegmentAlignment, "subsegmentAlignment")                                       \
  M(U8, SubsegmentStartsWithSap, "subsegmentStartsWithSAP")                                 \
  M(FLAG, BitstreamSwitching, "bitstreamSwitching")                                         \
  M(UINTS, InitializationSetRef, "initializationSetRef")                                    \
  M(TEXT, InitializationPrincipal, "initializationPrincipal")

// Id and Bandwidth are the values that the SegmentTemplate operations take as representationId and
// bandwidth, so their types must keep matching those parameters. The id lists are split at spaces:
// a dependencyId of "v1 v2" gives "v1" and "v2", which means that an id containing a space could
// not be referred to.
#define DASH_REPRESENTATION(M)                                                              \
  DASH_BASE_URLS(M) \
  M(LIST, IExtendedBandwidth, ExtendedBandwidths, ExtendedBandwidth, "ExtendedBandwidth",   \
    buildExtendedBandwidth())                                                               \
  M(LIST, ISubRepresentation, SubRepresentations, SubRepresentation, "SubRepresentation",   \
    buildSubRepresentation())                                                               \
  DASH_SEGMENT_CHILDREN(M)                                                                  \
  M(TEXT, Id, "id") M(U32, Bandwidth, "bandwidth") M(U32, QualityRanking, "qualityRanking") \
  M(SPLIT, DependencyId, "dependencyId", ' ') M(SPLIT, AssociationId, "associationId", ' ') \
  M(TEXT, AssociationType, "associationType")                                               \
  M(SPLIT, MediaStreamStructureId, "mediaStreamStructureId", ' ')

// ContentComponent here is a list of id strings taken from an attribute, not the child elements of
// the same name in AdaptationSet. Those elements have numeric ids, so matching the two needs a
// conversion. There are no base URLs or segment children, because a SubRepresentation is addressed
// through the segments of its Representation.
#define DASH_SUB_REPRESENTATION(M)                                                   \
  M(U32, Level, "level") M(UINTS, DependencyLevel, "dependencyLevel")                \
  M(U32, Bandwidth, "bandwidth") M(SPLIT, ContentComponent, "contentComponent", ' ')

// Tag, Lang and the like are listed directly because this element is not built on the
// RepresentationBase group, from which AdaptationSet gets its Tag.
#define DASH_CONTENT_COMPONENT(M)                                                 \
  DASH_CONTENT_DESCRIPTORS(M)                                                     \
  M(U32, Id, "id") M(TEXT, Lang, "lang") M(TEXT, ContentType, "contentType")      \
  M(TEXT, Par, "par") M(TEXT, Tag, "tag")

// Absent attributes read as id "1" and order "undefined", so two preselections without an id
// report the same one. The components are split at spaces: "10 20" gives "10" and "20", kept as
// strings. Tag and Codecs come from the RepresentationBase group.
#define DASH_PRESELECTION(M)                                                              \
  DASH_CONTENT_DESCRIPTORS(M)                                                             \
  M(TEXT, Id, "id", "1") M(SPLIT, PreselectionComponents, "preselectionComponents", ' ')  \
  M(TEXT, Lang, "lang") M(TEXT, Order, "order", "undefined")

// Contains holds numbers, as AdaptationSet's Id does, so the two compare directly: "1 3" refers to
// the adaptation sets with ids 1 and 3. The subset's own Id is text.
#define DASH_SUBSET(M) M(UINTS, Contains, "contains") M(TEXT, Id, "id")

// FailoverContent is read by the SegmentBase element's own builder only.
#define DASH_SEGMENT_BASE(M)                                                                 \
  M(ONE, IURLType, Initialization, "Initialization", buildURLType(URLType::kInitialization)) \
  M(ONE, IURLType, RepresentationIndex, "RepresentationIndex",                               \
    buildURLType(URLType::kRepresentationIndex))                                             \
  M(OWN, IFailoverContent, FailoverContent)                                                  \
  M(U32, Timescale, "timescale", 1) M(I32, EptDelta, "eptDelta") M(I32, PdDelta, "pdDelta")   \
  M(U64, PresentationTimeOffset, "presentationTimeOffset")                                   \
  M(U64, PresentationDuration, "presentationDuration")                                       \
  M(TEXT, TimeShiftBufferDepth, "timeShiftBufferDepth") M(TEXT, IndexRange, "indexRange")    \
  M(FLAG, IndexRangeExact, "indexRangeExact")                                                \
  M(REAL, AvailabilityTimeOffset, "availabilityTimeOffset")                                  \
  M(FLAG, AvailabilityTimeComplete, "availabilityTimeComplete")

// Adds what SegmentList and SegmentTemplate need to describe a series of segments. Duration counts
// in the inherited Timescale: 4000 at a timescale of 1000 is 4 seconds per segment, so with the
// default StartNumber of 1, segment 3 starts at (3 - 1) * 4 = 8 seconds. BitstreamSwitching is the
// child element here, not the template attribute of the same XML spelling.
#define DASH_MULTIPLE_SEGMENT_BASE(M)                                                     \
  M(ONE, ISegmentTimeline, SegmentTimeline, "SegmentTimeline", buildSegmentTimeline())    \
  M(ONE, IURLType, BitstreamSwitching, "BitstreamSwitching",                              \
    buildURLType(URLType::kBitstreamSwitching))                                           \
  M(U32, Duration, "duration") M(U32, StartNumber, "startNumber", 1)                      \
  M(U32, EndNumber, "endNumber", 1)

// Each SegmentURL child stands for one segment, so their document order is the playback order and
// must be kept. The initialization segment is not among them; it comes from the inherited
// Initialization child.
#define DASH_SEGMENT_LIST(M)                                                   \
  M(LIST, ISegmentURL, SegmentUrls, SegmentURL, "SegmentURL", buildSegmentURL()) \
  DASH_XLINK_HREF_ACTUATE(M)                                                   \
  M(TEXT, XlinkType, "xlink:type", "simple") M(TEXT, XlinkShow, "xlink:show", "embed")

// The Template suffix keeps these strings apart from inherited members. An Initialization child
// element gives getInitialization's URLType, while the initialization attribute gives this text;
// likewise for BitstreamSwitching. Dropping the suffix would declare a second member under an
// inherited name.
#define DASH_SEGMENT_TEMPLATE(M)                                                      \
  M(TEXT, MediaTemplate, "media") M(TEXT, IndexTemplate, "index")                     \
  M(TEXT, InitializationTemplate, "initialization")                                   \
  M(TEXT, BitstreamSwitchingTemplate, "bitstreamSwitching")

// The XML element is just "S". The entries are kept as written, without expanding repeats, so the
// number of Timeline objects can be smaller than the number of segments.
#define DASH_SEGMENT_TIMELINE(M) M(LIST, ITimeline, Timelines, Timeline, "S", buildTimeline())
// In DASH t is the start, d the duration and r the number of repeats after the first segment, with
// t and d in timescale units. An entry with t=100, d=50 and r=2 covers three segments, starting at
// 100, 150 and 200.
#define DASH_TIMELINE(M) M(U32, T, "t") M(U32, D, "d") M(U32, R, "r")
// Media and MediaRange describe the media segment, Index and IndexRange its index. Ranges stay
// text in the form "0-499"; both ends are included, so that example covers 500 bytes.
#define DASH_SEGMENT_URL(M)                                                   \
  M(TEXT, MediaUrl, "media") M(TEXT, MediaRange, "mediaRange")                \
  M(TEXT, IndexUrl, "index") M(TEXT, IndexRange, "indexRange")
// Initialization, RepresentationIndex and BitstreamSwitching all share these two attributes, so a
// built object cannot be told apart by its content. That is why the parent lists pass a kind to
// buildURLType().
#define DASH_URL_TYPE(M) M(TEXT, SourceUrl, "sourceURL") M(TEXT, Range, "range")

// The URL is the element's text, set by its builder.
#define DASH_BASE_URL(M)                                                                 \
  M(TEXT, Url, nullptr) M(TEXT, ServiceLocation, "serviceLocation")                      \
  M(TEXT, ByteRange, "byteRange") M(REAL, AvailabilityTimeOffset, "availabilityTimeOffset") \
  M(FLAG, AvailabilityTimeComplete, "availabilityTimeComplete")                          \
  M(TEXT, TimeShiftBufferDepth, "timeShiftBufferDepth") M(FLAG, RangeAccess, "rangeAccess")

// SchemeIdUri tells how Value is to be read, so the same value under two schemes can mean
// different things; compare both together.
#define DASH_DESCRIPTOR(M) M(TEXT, SchemeIdUri, "schemeIdUri") M(TEXT, Value, "value") M(TEXT, Id, "id")
// Comes on top of the inherited descriptor members. In DASH, ref on one ContentProtection points
// to the refId of another, so the two are compared as plain strings.
#define DASH_CONTENT_PROTECTION(M) \
  M(TEXT, Robustness, "robustness") M(TEXT, RefId, "refId") M(TEXT, Ref, "ref")

// Scope elements are plain descriptors, while the other children have builders of their own. All
// of them are LIST entries, so a reader has to expect none or several of each.
#define DASH_SERVICE_DESCRIPTION(M)                                                         \
  DASH_DESCRIPTORS(M, Scopes, Scope, "Scope")                                               \
  M(LIST, ILatency, Latencies, Latency, "Latency", buildLatency())                          \
  M(LIST, IPlaybackRate, PlaybackRates, PlaybackRate, "PlaybackRate", buildPlaybackRate())  \
  M(LIST, IOperatingQuality, OperatingQualities, OperatingQuality, "OperatingQuality",      \
    buildOperatingQuality())                                                                \
  M(LIST, IOperatingBandwidth, OperatingBandwidths, OperatingBandwidth, "OperatingBandwidth", \
    buildOperatingBandwidth())                                                              \
  M(U32, Id, "id")

// In DASH target, max and min are milliseconds: a target of 3500 asks for playback 3.5 seconds
// behind live. ReferenceId is the number to look up among the ProducerReferenceTime ids.
#define DASH_LATENCY(M)                                                                     \
  M(LIST, IUIntPairsWithID, QualityLatencies, QualityLatency, "QualityLatency",             \
    buildUIntPairsWithID())                                                                 \
  M(U32, ReferenceId, "referenceId") M(U32, Target, "target") M(U32, Max, "max") M(U32, Min, "min")

// The pairs come from the element's text.
#define DASH_UINT_PAIRS_WITH_ID(M) M(OWNS, IUIntPairs, UIntPairs, UIntPairs) M(TEXT, Type, "type")
// Neither number has an attribute name, so attribute parsing leaves them alone and they have to be
// set from the parent's text. Four numbers such as "1 3500 2 4000" make two pairs, (1, 3500) and
// (2, 4000).
#define DASH_UINT_PAIRS(M) M(U32, First, nullptr) M(U32, Second, nullptr)
// Factors of normal speed, hence REAL: at 1.04 a player gains 40 ms on the live edge for each
// second of real time.
#define DASH_PLAYBACK_RATE(M) M(REAL, Max, "max") M(REAL, Min, "min")
// MediaType defaults to "any" here but to "all" in OperatingBandwidth, so code that treats both
// alike has to accept either word.
#define DASH_OPERATING_QUALITY(M)                                                      \
  M(TEXT, MediaType, "mediaType", "any") M(U32, Min, "min") M(U32, Max, "max")         \
  M(U32, Target, "target") M(TEXT, Type, "type") M(U32, MaxDifference, "maxDifference")
// The numbers are bandwidths in bits per second, as in DASH generally: 2000000 is 2 Mbit/s.
#define DASH_OPERATING_BANDWIDTH(M) \
  M(TEXT, MediaType, "mediaType", "all") M(U32, Min, "min") M(U32, Max, "max") M(U32, Target, "target")

// WallClockTime and PresentationTime belong together: they name the same instant as a clock time
// and as a media time, which is what lets a player work out its latency. The first is text to be
// parsed, the second a 64-bit tick count. UtcTiming is a single child here, while the MPD has a
// list of them.
#define DASH_PRODUCER_REFERENCE_TIME(M)                                                     \
  M(ONE, IDescriptor, UtcTiming, "UTCTiming", buildDescriptor())                            \
  M(U32, Id, "id") M(FLAG, Inband, "inband") M(TEXT, Type, "type", "encoder")               \
  M(TEXT, ApplicationScheme, "applicationScheme") M(TEXT, WallClockTime, "wallClockTime")   \
  M(U64, PresentationTime, "presentationTime")

// One type serves both the Label and GroupLabel elements; the getter it was reached through tells
// which it was.
#define DASH_LABEL(M) M(U32, Id, "id") M(TEXT, Lang, "lang")
// Valid reads as true when the attribute is absent, so a false value always comes from an explicit
// setting.
#define DASH_FAILOVER_CONTENT(M) \
  M(LIST, IFCS, Fcses, Fcs, "FCS", buildFCS()) M(FLAG, Valid, "valid", true)
// Uses the 64-bit kind for both t and d, unlike the 32-bit entries of Timeline.
#define DASH_FCS(M) M(U64, T, "t") M(U64, D, "d")
// The URL is the element's text, set by its builder.
#define DASH_PATCH_LOCATION(M) M(TEXT, Url, nullptr) M(REAL, Ttl, "ttl")
// The offsets are signed. The next offset takes effect only at NextLeapChangeTime, so those two
// entries have to be read together; until then the first offset applies.
#define DASH_LEAP_SECOND_INFORMATION(M)                                   \
  M(I32, AvailabilityStartLeapOffset, "availabilityStartLeapOffset")     \
  M(I32, NextAvailabilityStartLeapOffset, "nextAvailabilityStartLeapOffset") \
  M(TEXT, NextLeapChangeTime, "nextLeapChangeTime")

// Built for a Period's EventStream and for InbandEventStream in the RepresentationBase group.
// Event times are in ticks of this Timescale, shifted by the offset: with timescale 1000 and
// offset 5000, an event at 8000 happens (8000 - 5000) / 1000 = 3 seconds into the period. A
// missing timescale reads as 1, which makes ticks whole seconds.
#define DASH_EVENT_STREAM(M)                                                           \
  M(LIST, IEvent, Events, Event, "Event", buildEvent()) DASH_XLINK_HREF_ACTUATE(M)     \
  M(TEXT, SchemeIdUri, "schemeIdUri") M(TEXT, Value, "value")                          \
  M(U32, Timescale, "timescale", 1) M(U64, PresentationTimeOffset, "presentationTimeOffset")

// A message written as the Event's content is not kept; only messageData is.
#define DASH_EVENT(M)                                                                    \
  M(U64, PresentationTime, "presentationTime") M(TEXT, Duration, "duration")             \
  M(U32, Id, "id") M(TEXT, ContentEncoding, "contentEncoding") M(TEXT, MessageData, "messageData")

// The Metrics entry is the attribute's text, kept as one string without splitting, and not to be
// confused with the MPD's list of Metrics elements.
#define DASH_METRICS(M)                                                              \
  DASH_DESCRIPTORS(M, Reportings, Reporting, "Reporting")                            \
  M(LIST, IRange, Ranges, Range, "Range", buildRange()) M(TEXT, Metrics, "metrics")
// The XML attribute is "starttime" in lower case; XML names are case-sensitive, so "startTime"
// would not match.
#define DASH_RANGE(M) M(TEXT, Starttime, "starttime") M(TEXT, Duration, "duration")

// AdaptationSet's InitializationSetRef holds numbers that refer to the Id here. A missing
// inAllPeriods reads as true. There is no xlink:show entry, unlike in Period.
#define DASH_INITIALIZATION_SET(M)                                                      \
  DASH_CONTENT_DESCRIPTORS(M) DASH_XLINK_HREF_ACTUATE(M)                                \
  M(TEXT, XlinkType, "xlink:type", "simple") M(U32, Id, "id")                           \
  M(FLAG, InAllPeriods, "inAllPeriods", true) M(TEXT, ContentType, "contentType")       \
  M(TEXT, Par, "par") M(U32, MaxWidth, "maxWidth") M(U32, MaxHeight, "maxHeight")       \
  M(TEXT, MaxFrameRate, "maxFrameRate") M(TEXT, Initialization, "initialization")

// The values come from the element's text; profiles split at "," as the
// root's do.
#define DASH_UINT_V_WITH_ID(M)                                                   \
  M(UINTS, Values, nullptr) M(U32, Id, "id") M(SPLIT, Profiles, "profiles", ',') \
  M(TEXT, ContentType, "contentType")
// DImax and DImin are the only entries of kind REAL32, so a change to how REAL is handled does not
// reach them.
#define DASH_RESYNC(M)                                                                   \
  M(U32, Type, "type") M(U32, DT, "dT") M(REAL32, DImax, "dImax")                        \
  M(REAL32, DImin, "dImin") M(FLAG, Marker, "marker")
// A missing type reads as "closed". MinBufferTime is a duration kept as text, Interval a plain
// number.
#define DASH_RANDOM_ACCESS(M)                                                            \
  M(U32, Interval, "interval") M(TEXT, Type, "type", "closed")                           \
  M(TEXT, MinBufferTime, "minBufferTime") M(U32, Bandwidth, "bandwidth")
// A missing type reads as "media". Interval has no default given here.
#define DASH_SWITCHING(M) M(U32, Interval, "interval") M(TEXT, Type, "type", "media")
// The child element is named "PR", and the attribute "source_description" has an underscore,
// unlike the camel case used elsewhere; both strings must stay exactly as the XML has them.
#define DASH_CONTENT_POPULARITY_RATE(M)                                                   \
  M(LIST, IPopularityRate, PopularityRates, PopularityRate, "PR", buildPopularityRate())  \
  M(TEXT, Source, "source") M(TEXT, SourceDescription, "source_description")
// The rate uses the 8-bit kind, so it cannot exceed 255. R is signed, which leaves room for
// negative repeat values.
#define DASH_POPULARITY_RATE(M) \
  M(U8, PopularityRate, "popularityRate") M(U64, Start, "start") M(I32, R, "r")
// Refines the single Bandwidth of a Representation with a list of buffer and bandwidth pairs; the
// list may be empty even when vbr is given.
#define DASH_EXTENDED_BANDWIDTH(M) \
  M(LIST, IModelPair, ModelPairs, ModelPair, "ModelPair", buildModelPair()) M(FLAG, Vbr, "vbr")
// BufferTime is a duration as text, so pairs must be parsed before they can be sorted or compared:
// as strings, "PT10S" sorts before "PT2S". Bandwidth is 64-bit here but 32-bit in Representation.
#define DASH_MODEL_PAIR(M) M(TEXT, BufferTime, "bufferTime") M(U64, Bandwidth, "bandwidth")

// Shared groups first: the interfaces built on them derive from them.
DASH_INTERFACE(RepresentationBase, IMPDElement, DASH_REPRESENTATION_BASE)
DASH_INTERFACE(SegmentBase, IMPDElement, DASH_SEGMENT_BASE)
DASH_INTERFACE(MultipleSegmentBase, ISegmentBase, DASH_MULTIPLE_SEGMENT_BASE)
DASH_INTERFACE(Descriptor, IMPDElement, DASH_DESCRIPTOR)

DASH_INTERFACE(ProgramInformation, IMPDElement, DASH_PROGRAM_INFORMATION)
DASH_INTERFACE(Period, IMPDElement, DASH_PERIOD)
DASH_INTERFACE(AdaptationSet, IRepresentationBase, DASH_ADAPTATION_SET)
DASH_INTERFACE(Representation, IRepresentationBase, DASH_REPRESENTATION)
DASH_INTERFACE(SubRepresentation, IRepresentationBase, DASH_SUB_REPRESENTATION)
DASH_INTERFACE(ContentComponent, IMPDElement, DASH_CONTENT_COMPONENT)
DASH_INTERFACE(Preselection, IRepresentationBase, DASH_PRESELECTION)
DASH_INTERFACE(Subset, IMPDElement, DASH_SUBSET)
DASH_INTERFACE(SegmentList, IMultipleSegmentBase, DASH_SEGMENT_LIST)
DASH_INTERFACE(SegmentTimeline, IMPDElement, DASH_SEGMENT_TIMELINE)
DASH_INTERFACE(Timeline, IMPDElement, DASH_TIMELINE)

// The addressing elements that make downloadable segments; each operation
// returns a new segment that the caller owns, or null when the base URLs and
// the element's URL text give no absolute http(s) URL.
using BaseUrlList = std::vector<IBaseUrl*>;

// Written out rather than made with DASH_INTERFACE because it adds operations to the listed
// getters. Media and index segments can each be addressed by number or by time; which pair applies
// depends on whether the template text uses $Number$ or $Time$.
class ISegmentTemplate : public virtual IMultipleSegmentBase {
 public:
  DASH_SEGMENT_TEMPLATE(DASH_DECLARE)
  virtual ISegment* toInitializationSegment(const BaseUrlList& baseUrls,
                                            const std::string& representationId,
                                            std::uint32_t bandwidth) const = 0;
  // Like the initialization form, it needs only values that are fixed for a representation, so the
  // result can be reused across its segments.
  virtual ISegment* toBitstreamSwitchingSegment(const BaseUrlList& baseUrls,
                                                const std::string& representationId,
                                                std::uint32_t bandwidth) const = 0;
  // The number is the one that goes into the URL, not an index from zero, so the caller adds
  // StartNumber first: with a start number of 5, the third segment is number 7. For
  // "seg-$Number$.m4s" that means "seg-7.m4s".
  virtual ISegment* toMediaSegmentFromNumber(const BaseUrlList& baseUrls,
                                             const std::string& representationId,
                                             std::uint32_t bandwidth,
                                             std::uint32_t number) const = 0;
  virtual ISegment* toIndexSegmentFromNumber(const BaseUrlList& baseUrls,
                                             const std::string& representationId,
                                             std::uint32_t bandwidth,
                                             std::uint32_t number) const = 0;
  // The time is a segment's start in timescale units, as a timeline gives it, not seconds. It is
  // 32 bits wide, so at a timescale of 90000 the range ends after about 47721 seconds.
  virtual ISegment* toMediaSegmentFromTime(const BaseUrlList& baseUrls,
                                           const std::string& representationId,
                                           std::uint32_t bandwidth, std::uint32_t time) const = 0;
  virtual ISegment* toIndexSegmentFromTime(const BaseUrlList& baseUrls,
                                           const std::string& representationId,
                                           std::uint32_t bandwidth, std::uint32_t time) const = 0;
};

// Addresses one explicitly listed segment, so it needs neither representation id nor number: the
// URL text is used without template values.
class ISegmentURL : public virtual IMPDElement {
 public:
  DASH_SEGMENT_URL(DASH_DECLARE)
  virtual ISegment* toMediaSegment(const BaseUrlList& baseUrls) const = 0;
  virtual ISegment* toIndexSegment(const BaseUrlList& baseUrls) const = 0;
};

// One operation is enough here, since the kind of segment is fixed when the object is built.
class IURLType : public virtual IMPDElement {
 public:
  DASH_URL_TYPE(DASH_DECLARE)
  virtual ISegment* toSegment(const BaseUrlList& baseUrls) const = 0;
};

// Plays two parts: as a member of a BaseUrlList it helps resolve other URLs, and through
// toMediaSegment it can itself be the media, as when a Representation consists of a single file
// named by its BaseURL.
class IBaseUrl : public virtual IMPDElement {
 public:
  DASH_BASE_URL(DASH_DECLARE)
  virtual ISegment* toMediaSegment(const BaseUrlList& baseUrls) const = 0;
};
DASH_INTERFACE(ContentProtection, IDescriptor, DASH_CONTENT_PROTECTION)
DASH_INTERFACE(ServiceDescription, IMPDElement, DASH_SERVICE_DESCRIPTION)
DASH_INTERFACE(Latency, IMPDElement, DASH_LATENCY)
DASH_INTERFACE(UIntPairsWithID, IMPDElement, DASH_UINT_PAIRS_WITH_ID)
DASH_INTERFACE(UIntPairs, IMPDElement, DASH_UINT_PAIRS)
DASH_INTERFACE(PlaybackRate, IMPDElement, DASH_PLAYBACK_RATE)
DASH_INTERFACE(OperatingQuality, IMPDElement, DASH_OPERATING_QUALITY)
DASH_INTERFACE(OperatingBandwidth, IMPDElement, DASH_OPERATING_BANDWIDTH)
DASH_INTERFACE(ProducerReferenceTime, IMPDElement, DASH_PRODUCER_REFERENCE_TIME)
DASH_INTERFACE(Label, IMPDElement, DASH_LABEL)
DASH_INTERFACE(FailoverContent, IMPDElement, DASH_FAILOVER_CONTENT)
DASH_INTERFACE(FCS, IMPDElement, DASH_FCS)
DASH_INTERFACE(PatchLocation, IMPDElement, DASH_PATCH_LOCATION)
DASH_INTERFACE(LeapSecondInformation, IMPDElement, DASH_LEAP_SECOND_INFORMATION)
DASH_INTERFACE(EventStream, IMPDElement, DASH_EVENT_STREAM)
DASH_INTERFACE(Event, IMPDElement, DASH_EVENT)
DASH_INTERFACE(Metrics, IMPDElement, DASH_METRICS)
DASH_INTERFACE(InitializationSet, IRepresentationBase, DASH_INITIALIZATION_SET)
DASH_INTERFACE(UIntVWithID, IMPDElement, DASH_UINT_V_WITH_ID)
DASH_INTERFACE(Resync, IMPDElement, DASH_RESYNC)
DASH_INTERFACE(RandomAccess, IMPDElement, DASH_RANDOM_ACCESS)
DASH_INTERFACE(Switching, IMPDElement, DASH_SWITCHING)
DASH_INTERFACE(ContentPopularityRate, IMPDElement, DASH_CONTENT_POPULARITY_RATE)
DASH_INTERFACE(PopularityRate, IMPDElement, DASH_POPULARITY_RATE)
DASH_INTERFACE(ExtendedBandwidth, IMPDElement, DASH_EXTENDED_BANDWIDTH)
DASH_INTERFACE(ModelPair, IMPDElement, DASH_MODEL_PAIR)

// A Metrics range keeps no raw attributes and no sub-nodes: no IMPDElement.
class IRange {
 public:
  // Needed here because no IMPDElement base supplies a virtual destructor; the override in
  // DASH_KEY_FUNCTION would not compile for Range without it.
  virtual ~IRange() = default;
  DASH_RANGE(DASH_DECLARE)
};

// The document root; its metrics lists come first in its slot order.
class IMPD : public metrics::IDASHMetrics, public virtual IMPDElement {
 public:
  // Expanded after both bases, so getMetrics, from this list, returns manifest elements, while the
  // transaction and connection lists come from IDASHMetrics.
  DASH_MPD(DASH_DECLARE)
};

}  // namespace mpd
}  // namespace dash
