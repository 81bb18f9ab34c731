#pragma once
// The element interfaces of the manifest model: const getters only, in slot
// order. Each element's members are listed once here (DASH_<ELEMENT>); the
// classes in elements.h expand the same list into members and setters.
#include <cstdint>
#include <string>
#include <vector>

#include "dash/mpd/element_base.h"

namespace dash {
namespace metrics {
class IHTTPTransaction;
class ITCPConnection;

class IDASHMetrics {
 public:
  virtual ~IDASHMetrics() = default;
  // Nothing creates TCP connection records; the list stays empty.
  virtual const std::vector<ITCPConnection*>& getTcpConnections() const = 0;
  virtual const std::vector<IHTTPTransaction*>& getHttpTransactions() const = 0;
};
}  // namespace metrics

namespace mpd {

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

#define DASH_MPD(M)                                                                         \
  M(LIST, IProgramInformation, ProgramInformations, ProgramInformation)                     \
  M(LIST, IBaseUrl, BaseUrls, BaseUrl)                                                      \
  M(TEXTS, Locations, Location)                                                             \
  M(LIST, IPatchLocation, PatchLocations, PatchLocation)                                    \
  M(LIST, IServiceDescription, ServiceDescriptions, ServiceDescription)                     \
  M(LIST, IInitializationSet, InitializationSets, InitializationSet)                        \
  M(LIST, IUIntVWithID, InitializationGroups, InitializationGroup)                          \
  M(LIST, IUIntVWithID, InitializationPresentations, InitializationPresentation)            \
  M(LIST, IContentProtection, ContentProtections, ContentProtection)                        \
  M(LIST, IPeriod, Periods, Period)                                                         \
  M(LIST, IDescriptor, EssentialProperties, EssentialProperty)                              \
  M(LIST, IDescriptor, SupplementalProperties, SupplementalProperty)                        \
  M(LIST, IDescriptor, UtcTimings, UtcTiming)                                               \
  M(LIST, IMetrics, Metrics, Metrics)                                                       \
  M(ONE, ILeapSecondInformation, LeapSecondInformation)                                     \
  M(TEXT, Id)                                                                               \
  M(SPLIT, Profiles, ',')                                                                   \
  M(TEXT, Type, "static")                                                                   \
  M(TEXT, AvailabilityStartTime)                                                            \
  M(TEXT, AvailabilityEndTime)                                                              \
  M(TEXT, PublishTime)                                                                      \
  M(TEXT, MediaPresentationDuration)                                                        \
  M(TEXT, MinimumUpdatePeriod)                                                              \
  M(TEXT, MinBufferTime)                                                                    \
  M(TEXT, TimeShiftBufferDepth)                                                             \
  M(TEXT, SuggestedPresentationDelay)                                                       \
  M(TEXT, MaxSegmentDuration)                                                               \
  M(TEXT, MaxSubsegmentDuration)                                                            \
  M(ONE, IBaseUrl, MpdPathBaseUrl)                                                          \
  M(U32, FetchTime)

#define DASH_PROGRAM_INFORMATION(M) \
  M(TEXT, Title) M(TEXT, Source) M(TEXT, Copyright) M(TEXT, Lang) M(TEXT, MoreInformationUrl)

#define DASH_REPRESENTATION_BASE(M)                                         \
  M(LIST, IDescriptor, FramePackings, FramePacking)                         \
  M(LIST, IDescriptor, AudioChannelConfigurations, AudioChannelConfiguration) \
  M(LIST, IContentProtection, ContentProtections, ContentProtection)        \
  M(ONE, IDescriptor, OutputProtection)                                     \
  M(LIST, IDescriptor, EssentialProperties, EssentialProperty)              \
  M(LIST, IDescriptor, SupplementalProperties, SupplementalProperty)        \
  M(LIST, IEventStream, InbandEventStreams, InbandEventStream)              \
  M(LIST, ISwitching, Switchings, Switching)                                \
  M(LIST, IRandomAccess, RandomAccesses, RandomAccess)                      \
  M(LIST, ILabel, GroupLabels, GroupLabel)                                  \
  M(LIST, ILabel, Labels, Label)                                            \
  M(LIST, IContentPopularityRate, ContentPopularityRates, ContentPopularityRate) \
  M(LIST, IProducerReferenceTime, ProducerReferenceTimes, ProducerReferenceTime) \
  M(LIST, IResync, Resyncs, Resync)                                         \
  M(SPLIT, Profiles, ',')                                                   \
  M(U32, Width)                                                             \
  M(U32, Height)                                                            \
  M(COPY, Sar)                                                              \
  M(COPY, FrameRate)                                                        \
  M(COPY, AudioSamplingRate)                                                \
  M(COPY, MimeType)                                                         \
  M(SPLIT, SegmentProfiles, ',')                                            \
  M(SPLIT, Codecs, ',')                                                     \
  M(SPLIT, ContainerProfiles, ',')                                          \
  M(REAL, MaximumSapPeriod)                                                 \
  M(U8, StartWithSap)                                                       \
  M(REAL, MaxPlayoutRate)                                                   \
  M(FLAG, CodingDependency)                                                 \
  M(COPY, ScanType)                                                         \
  M(U32, SelectionPriority, 1)                                              \
  M(COPY, Tag)

// Accessibility, Role, Rating and Viewpoint, shared by four elements.
#define DASH_CONTENT_DESCRIPTORS(M)                         \
  M(LIST, IDescriptor, Accessibilities, Accessibility)      \
  M(LIST, IDescriptor, Roles, Role)                         \
  M(LIST, IDescriptor, Ratings, Rating)                     \
  M(LIST, IDescriptor, Viewpoints, Viewpoint)

// The three segment elements that Period, AdaptationSet and Representation
// may carry.
#define DASH_SEGMENT_CHILDREN(M)                    \
  M(ONE, ISegmentBase, SegmentBase)                 \
  M(ONE, ISegmentList, SegmentList)                 \
  M(ONE, ISegmentTemplate, SegmentTemplate)

#define DASH_XLINK_HREF_ACTUATE(M) M(TEXT, XlinkHref) M(TEXT, XlinkActuate, "onRequest")

#define DASH_PERIOD(M)                                                     \
  M(LIST, IBaseUrl, BaseUrls, BaseUrl)                                     \
  DASH_SEGMENT_CHILDREN(M)                                                 \
  M(ONE, IDescriptor, AssetIdentifier)                                     \
  M(LIST, IEventStream, EventStreams, EventStream)                         \
  M(LIST, IServiceDescription, ServiceDescriptions, ServiceDescription)    \
  M(LIST, IContentProtection, ContentProtections, ContentProtection)       \
  M(LIST, IAdaptationSet, AdaptationSets, AdaptationSet)                   \
  M(LIST, ISubset, Subsets, Subset)                                        \
  M(LIST, IDescriptor, SupplementalProperties, SupplementalProperty)       \
  M(LIST, ILabel, GroupLabels, GroupLabel)                                 \
  M(LIST, IPreselection, Preselections, Preselection)                      \
  DASH_XLINK_HREF_ACTUATE(M)                                               \
  M(TEXT, XlinkType, "simple")                                             \
  M(TEXT, XlinkShow, "embed")                                              \
  M(TEXT, Id)                                                              \
  M(TEXT, Start)                                                           \
  M(TEXT, Duration)                                                        \
  M(FLAG, BitstreamSwitching)

#define DASH_ADAPTATION_SET(M)                                   \
  DASH_CONTENT_DESCRIPTORS(M)                                    \
  M(LIST, IContentComponent, ContentComponents, ContentComponent) \
  M(LIST, IBaseUrl, BaseUrls, BaseUrl)                           \
  DASH_SEGMENT_CHILDREN(M)                                       \
  M(LIST, IRepresentation, Representations, Representation)      \
  DASH_XLINK_HREF_ACTUATE(M)                                     \
  M(TEXT, XlinkType)                                             \
  M(TEXT, XlinkShow)                                             \
  M(U32, Id)                                                     \
  M(U32, Group)                                                  \
  M(TEXT, Lang)                                                  \
  M(TEXT, ContentType)                                           \
  M(TEXT, Par)                                                   \
  M(U32, MinBandwidth)                                           \
  M(U32, MaxBandwidth)                                           \
  M(U32, MinWidth)                                               \
  M(U32, MaxWidth)                                               \
  M(U32, MinHeight)                                              \
  M(U32, MaxHeight)                                              \
  M(TEXT, MinFrameRate)                                          \
  M(TEXT, MaxFrameRate)                                          \
  M(FLAG, SegmentAlignmentInUse)                                 \
  M(FLAG, SegmentAlignment)                                      \
  M(FLAG, SubsegmentAlignmentInUse)                              \
  M(FLAG, SubsegmentAlignment)                                   \
  M(U8, SubsegmentStartsWithSap)                                 \
  M(FLAG, BitstreamSwitching)                                    \
  M(UINTS, InitializationSetRef)                                 \
  M(TEXT, InitializationPrincipal)

#define DASH_REPRESENTATION(M)                                           \
  M(LIST, IBaseUrl, BaseUrls, BaseUrl)                                   \
  M(LIST, IExtendedBandwidth, ExtendedBandwidths, ExtendedBandwidth)     \
  M(LIST, ISubRepresentation, SubRepresentations, SubRepresentation)     \
  DASH_SEGMENT_CHILDREN(M)                                               \
  M(TEXT, Id)                                                            \
  M(U32, Bandwidth)                                                      \
  M(U32, QualityRanking)                                                 \
  M(SPLIT, DependencyId, ' ')                                            \
  M(SPLIT, AssociationId, ' ')                                           \
  M(TEXT, AssociationType)                                               \
  M(SPLIT, MediaStreamStructureId, ' ')

#define DASH_SUB_REPRESENTATION(M) \
  M(U32, Level) M(UINTS, DependencyLevel) M(U32, Bandwidth) M(SPLIT, ContentComponent, ' ')

#define DASH_CONTENT_COMPONENT(M) \
  DASH_CONTENT_DESCRIPTORS(M)     \
  M(U32, Id) M(TEXT, Lang) M(TEXT, ContentType) M(TEXT, Par) M(TEXT, Tag)

#define DASH_PRESELECTION(M)                            \
  DASH_CONTENT_DESCRIPTORS(M)                           \
  M(TEXT, Id, "1") M(SPLIT, PreselectionComponents, ' ') \
  M(TEXT, Lang) M(TEXT, Order, "undefined")

#define DASH_SUBSET(M) M(UINTS, Contains) M(TEXT, Id)

#define DASH_SEGMENT_BASE(M)                      \
  M(ONE, IURLType, Initialization)                \
  M(ONE, IURLType, RepresentationIndex)           \
  M(ONE, IFailoverContent, FailoverContent)       \
  M(U32, Timescale, 1)                            \
  M(I32, EptDelta)                                \
  M(I32, PdDelta)                                 \
  M(U64, PresentationTimeOffset)                  \
  M(U64, PresentationDuration)                    \
  M(TEXT, TimeShiftBufferDepth)                   \
  M(TEXT, IndexRange)                             \
  M(FLAG, IndexRangeExact)                        \
  M(REAL, AvailabilityTimeOffset)                 \
  M(FLAG, AvailabilityTimeComplete)

#define DASH_MULTIPLE_SEGMENT_BASE(M)         \
  M(ONE, ISegmentTimeline, SegmentTimeline)   \
  M(ONE, IURLType, BitstreamSwitching)        \
  M(U32, Duration) M(U32, StartNumber, 1) M(U32, EndNumber, 1)

#define DASH_SEGMENT_LIST(M)                     \
  M(LIST, ISegmentURL, SegmentUrls, SegmentURL)  \
  DASH_XLINK_HREF_ACTUATE(M)                     \
  M(TEXT, XlinkType, "simple") M(TEXT, XlinkShow, "embed")

#define DASH_SEGMENT_TEMPLATE(M)                                         \
  M(TEXT, MediaTemplate) M(TEXT, IndexTemplate) M(TEXT, InitializationTemplate) \
  M(TEXT, BitstreamSwitchingTemplate)

#define DASH_SEGMENT_TIMELINE(M) M(LIST, ITimeline, Timelines, Timeline)
#define DASH_TIMELINE(M) M(U32, T) M(U32, D) M(U32, R)
#define DASH_SEGMENT_URL(M) M(TEXT, MediaUrl) M(TEXT, MediaRange) M(TEXT, IndexUrl) M(TEXT, IndexRange)
#define DASH_URL_TYPE(M) M(TEXT, SourceUrl) M(TEXT, Range)

#define DASH_BASE_URL(M)                                                  \
  M(TEXT, Url) M(TEXT, ServiceLocation) M(TEXT, ByteRange)                \
  M(REAL, AvailabilityTimeOffset) M(FLAG, AvailabilityTimeComplete)       \
  M(TEXT, TimeShiftBufferDepth) M(FLAG, RangeAccess)

#define DASH_DESCRIPTOR(M) M(TEXT, SchemeIdUri) M(TEXT, Value) M(TEXT, Id)
#define DASH_CONTENT_PROTECTION(M) M(TEXT, Robustness) M(TEXT, RefId) M(TEXT, Ref)

#define DASH_SERVICE_DESCRIPTION(M)                                       \
  M(LIST, IDescriptor, Scopes, Scope)                                     \
  M(LIST, ILatency, Latencies, Latency)                                   \
  M(LIST, IPlaybackRate, PlaybackRates, PlaybackRate)                     \
  M(LIST, IOperatingQuality, OperatingQualities, OperatingQuality)        \
  M(LIST, IOperatingBandwidth, OperatingBandwidths, OperatingBandwidth)   \
  M(U32, Id)

#define DASH_LATENCY(M)                                                  \
  M(LIST, IUIntPairsWithID, QualityLatencies, QualityLatency)            \
  M(U32, ReferenceId) M(U32, Target) M(U32, Max) M(U32, Min)

#define DASH_UINT_PAIRS_WITH_ID(M) M(LIST, IUIntPairs, UIntPairs, UIntPairs) M(TEXT, Type)
#define DASH_UINT_PAIRS(M) M(U32, First) M(U32, Second)
#define DASH_PLAYBACK_RATE(M) M(REAL, Max) M(REAL, Min)
#define DASH_OPERATING_QUALITY(M) \
  M(TEXT, MediaType, "any") M(U32, Min) M(U32, Max) M(U32, Target) M(TEXT, Type) M(U32, MaxDifference)
#define DASH_OPERATING_BANDWIDTH(M) M(TEXT, MediaType, "all") M(U32, Min) M(U32, Max) M(U32, Target)

#define DASH_PRODUCER_REFERENCE_TIME(M)                                          \
  M(ONE, IDescriptor, UtcTiming) M(U32, Id) M(FLAG, Inband) M(TEXT, Type, "encoder") \
  M(TEXT, ApplicationScheme) M(TEXT, WallClockTime) M(U64, PresentationTime)

#define DASH_LABEL(M) M(U32, Id) M(TEXT, Lang)
#define DASH_FAILOVER_CONTENT(M) M(LIST, IFCS, Fcses, Fcs) M(FLAG, Valid, true)
#define DASH_FCS(M) M(U64, T) M(U64, D)
#define DASH_PATCH_LOCATION(M) M(TEXT, Url) M(REAL, Ttl)
#define DASH_LEAP_SECOND_INFORMATION(M) \
  M(I32, AvailabilityStartLeapOffset) M(I32, NextAvailabilityStartLeapOffset) M(TEXT, NextLeapChangeTime)

#define DASH_EVENT_STREAM(M)                                               \
  M(LIST, IEvent, Events, Event) DASH_XLINK_HREF_ACTUATE(M)                \
  M(TEXT, SchemeIdUri) M(TEXT, Value) M(U32, Timescale, 1) M(U64, PresentationTimeOffset)

#define DASH_EVENT(M) \
  M(U64, PresentationTime) M(TEXT, Duration) M(U32, Id) M(TEXT, ContentEncoding) M(TEXT, MessageData)

#define DASH_METRICS(M) \
  M(LIST, IDescriptor, Reportings, Reporting) M(LIST, IRange, Ranges, Range) M(TEXT, Metrics)
#define DASH_RANGE(M) M(TEXT, Starttime) M(TEXT, Duration)

#define DASH_INITIALIZATION_SET(M)                                          \
  DASH_CONTENT_DESCRIPTORS(M) DASH_XLINK_HREF_ACTUATE(M)                    \
  M(TEXT, XlinkType, "simple") M(U32, Id) M(FLAG, InAllPeriods, true)       \
  M(TEXT, ContentType) M(TEXT, Par) M(U32, MaxWidth) M(U32, MaxHeight)      \
  M(TEXT, MaxFrameRate) M(TEXT, Initialization)

#define DASH_UINT_V_WITH_ID(M) M(UINTS, Values) M(U32, Id) M(SPLIT, Profiles, ',') M(TEXT, ContentType)
#define DASH_RESYNC(M) M(U32, Type) M(U32, DT) M(REAL32, DImax) M(REAL32, DImin) M(FLAG, Marker)
#define DASH_RANDOM_ACCESS(M) \
  M(U32, Interval) M(TEXT, Type, "closed") M(TEXT, MinBufferTime) M(U32, Bandwidth)
#define DASH_SWITCHING(M) M(U32, Interval) M(TEXT, Type, "media")
#define DASH_CONTENT_POPULARITY_RATE(M) \
  M(LIST, IPopularityRate, PopularityRates, PopularityRate) M(TEXT, Source) M(TEXT, SourceDescription)
#define DASH_POPULARITY_RATE(M) M(U8, PopularityRate) M(U64, Start) M(I32, R)
#define DASH_EXTENDED_BANDWIDTH(M) M(LIST, IModelPair, ModelPairs, ModelPair) M(FLAG, Vbr)
#define DASH_MODEL_PAIR(M) M(TEXT, BufferTime) M(U64, Bandwidth)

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
DASH_INTERFACE(SegmentTemplate, IMultipleSegmentBase, DASH_SEGMENT_TEMPLATE)
DASH_INTERFACE(SegmentTimeline, IMPDElement, DASH_SEGMENT_TIMELINE)
DASH_INTERFACE(Timeline, IMPDElement, DASH_TIMELINE)
DASH_INTERFACE(SegmentURL, IMPDElement, DASH_SEGMENT_URL)
DASH_INTERFACE(URLType, IMPDElement, DASH_URL_TYPE)
DASH_INTERFACE(BaseUrl, IMPDElement, DASH_BASE_URL)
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
  virtual ~IRange() = default;
  DASH_RANGE(DASH_DECLARE)
};

// The document root; its metrics lists come first in its slot order.
class IMPD : public metrics::IDASHMetrics, public virtual IMPDElement {
 public:
  DASH_MPD(DASH_DECLARE)
};

}  // namespace mpd
}  // namespace dash
