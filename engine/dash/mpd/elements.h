/*
 * Gives the manifest interfaces their concrete classes, mostly with one macro line per element.
 * Each class built on a shared group inherits that group twice, as an interface and as an
 * implementation, and both paths meet in one virtual interface base, so the group's getters answer
 * for the derived interface too. Classes are written out by hand where they add operations or
 * state, or, like Range, lack the common element base. Builders need these classes for the
 * setters, while readers can stay with the interfaces. The segment-making methods take the base
 * URLs from the caller on every call.
 */
#pragma once
// The element classes of the manifest model: each expands its member list
// (interfaces.h) into members, getters, setters and adders, and owns its
// children, additional sub-nodes and raw attributes.
#include "dash/mpd/interfaces.h"

namespace dash {
namespace mpd {

// The destructor is the key function: each class's vtables, virtual base
// tables included, are emitted once, in elements.cpp.
#define DASH_KEY_FUNCTION(Name) \
 public:                        \
  ~Name() override;

// Defines class <Name> on its interface and `Base`, from DASH_<LIST>.
#define DASH_ELEMENT(Name, Base, LIST)             \
  class Name : public I##Name, public Base {       \
    DASH_KEY_FUNCTION(Name)                        \
    LIST(DASH_DEFINE)                              \
  };

// Shared groups: virtual interface bases, so that one object holds one part.
class RepresentationBase : public virtual IRepresentationBase, public AbstractMPDElement {
  // Deriving virtually from IRepresentationBase lets these getters override the ones that
  // IAdaptationSet or IRepresentation inherits. Without virtual inheritance an AdaptationSet would
  // hold two such bases, one of them still abstract.
  DASH_KEY_FUNCTION(RepresentationBase)
  DASH_REPRESENTATION_BASE(DASH_DEFINE)
};
// Serves both as the SegmentBase element itself and as the base of the list and template forms, so
// a member added here also appears in SegmentList and SegmentTemplate.
class SegmentBase : public virtual ISegmentBase, public AbstractMPDElement {
  DASH_KEY_FUNCTION(SegmentBase)
  DASH_SEGMENT_BASE(DASH_DEFINE)
};
// Two chains meet at ISegmentBase: one through IMultipleSegmentBase, one through SegmentBase. Both
// derive from it virtually, which keeps conversions to ISegmentBase unambiguous.
class MultipleSegmentBase : public virtual IMultipleSegmentBase, public SegmentBase {
  DASH_KEY_FUNCTION(MultipleSegmentBase)
  DASH_MULTIPLE_SEGMENT_BASE(DASH_DEFINE)
};
// Also used directly for plain descriptors such as Role or Scope; ContentProtection extends it
// with its own attributes.
class Descriptor : public virtual IDescriptor, public AbstractMPDElement {
  DASH_KEY_FUNCTION(Descriptor)
  DASH_DESCRIPTOR(DASH_DEFINE)
};

// The base given here must match the one the interface uses. IAdaptationSet derives from
// IRepresentationBase, so AdaptationSet needs RepresentationBase; with AbstractMPDElement the
// group's getters would have no implementation and the class would be abstract.
DASH_ELEMENT(ProgramInformation, AbstractMPDElement, DASH_PROGRAM_INFORMATION)
DASH_ELEMENT(Period, AbstractMPDElement, DASH_PERIOD)
DASH_ELEMENT(AdaptationSet, RepresentationBase, DASH_ADAPTATION_SET)
DASH_ELEMENT(Representation, RepresentationBase, DASH_REPRESENTATION)
DASH_ELEMENT(SubRepresentation, RepresentationBase, DASH_SUB_REPRESENTATION)
DASH_ELEMENT(ContentComponent, AbstractMPDElement, DASH_CONTENT_COMPONENT)
DASH_ELEMENT(Preselection, RepresentationBase, DASH_PRESELECTION)
DASH_ELEMENT(Subset, AbstractMPDElement, DASH_SUBSET)
DASH_ELEMENT(SegmentList, MultipleSegmentBase, DASH_SEGMENT_LIST)
DASH_ELEMENT(SegmentTimeline, AbstractMPDElement, DASH_SEGMENT_TIMELINE)
DASH_ELEMENT(Timeline, AbstractMPDElement, DASH_TIMELINE)
DASH_ELEMENT(ContentProtection, Descriptor, DASH_CONTENT_PROTECTION)
DASH_ELEMENT(ServiceDescription, AbstractMPDElement, DASH_SERVICE_DESCRIPTION)
DASH_ELEMENT(Latency, AbstractMPDElement, DASH_LATENCY)
DASH_ELEMENT(UIntPairsWithID, AbstractMPDElement, DASH_UINT_PAIRS_WITH_ID)
DASH_ELEMENT(UIntPairs, AbstractMPDElement, DASH_UINT_PAIRS)
DASH_ELEMENT(PlaybackRate, AbstractMPDElement, DASH_PLAYBACK_RATE)
DASH_ELEMENT(OperatingQuality, AbstractMPDElement, DASH_OPERATING_QUALITY)
DASH_ELEMENT(OperatingBandwidth, AbstractMPDElement, DASH_OPERATING_BANDWIDTH)
DASH_ELEMENT(ProducerReferenceTime, AbstractMPDElement, DASH_PRODUCER_REFERENCE_TIME)
DASH_ELEMENT(Label, AbstractMPDElement, DASH_LABEL)
DASH_ELEMENT(FailoverContent, AbstractMPDElement, DASH_FAILOVER_CONTENT)
DASH_ELEMENT(FCS, AbstractMPDElement, DASH_FCS)
DASH_ELEMENT(PatchLocation, AbstractMPDElement, DASH_PATCH_LOCATION)
DASH_ELEMENT(LeapSecondInformation, AbstractMPDElement, DASH_LEAP_SECOND_INFORMATION)
DASH_ELEMENT(EventStream, AbstractMPDElement, DASH_EVENT_STREAM)
DASH_ELEMENT(Event, AbstractMPDElement, DASH_EVENT)
DASH_ELEMENT(Metrics, AbstractMPDElement, DASH_METRICS)
DASH_ELEMENT(InitializationSet, RepresentationBase, DASH_INITIALIZATION_SET)
DASH_ELEMENT(Resync, AbstractMPDElement, DASH_RESYNC)
DASH_ELEMENT(RandomAccess, AbstractMPDElement, DASH_RANDOM_ACCESS)
DASH_ELEMENT(Switching, AbstractMPDElement, DASH_SWITCHING)
DASH_ELEMENT(ContentPopularityRate, AbstractMPDElement, DASH_CONTENT_POPULARITY_RATE)
DASH_ELEMENT(PopularityRate, AbstractMPDElement, DASH_POPULARITY_RATE)
DASH_ELEMENT(ExtendedBandwidth, AbstractMPDElement, DASH_EXTENDED_BANDWIDTH)
DASH_ELEMENT(ModelPair, AbstractMPDElement, DASH_MODEL_PAIR)

class SegmentTemplate : public ISegmentTemplate, public MultipleSegmentBase {
  DASH_KEY_FUNCTION(SegmentTemplate)
  DASH_SEGMENT_TEMPLATE(DASH_DEFINE)

 public:
  // Takes no number or time, since one initialization segment serves a whole representation.
  ISegment* toInitializationSegment(const BaseUrlList& baseUrls,
                                    const std::string& representationId,
                                    std::uint32_t bandwidth) const override;
  ISegment* toBitstreamSwitchingSegment(const BaseUrlList& baseUrls,
                                        const std::string& representationId,
                                        std::uint32_t bandwidth) const override;
  ISegment* toMediaSegmentFromNumber(const BaseUrlList& baseUrls,
                                     const std::string& representationId, std::uint32_t bandwidth,
                                     std::uint32_t number) const override;
  ISegment* toIndexSegmentFromNumber(const BaseUrlList& baseUrls,
                                     const std::string& representationId, std::uint32_t bandwidth,
                                     std::uint32_t number) const override;
  ISegment* toMediaSegmentFromTime(const BaseUrlList& baseUrls,
                                   const std::string& representationId, std::uint32_t bandwidth,
                                   std::uint32_t time) const override;
  ISegment* toIndexSegmentFromTime(const BaseUrlList& baseUrls,
                                   const std::string& representationId, std::uint32_t bandwidth,
                                   std::uint32_t time) const override;
};

class SegmentURL : public ISegmentURL, public AbstractMPDElement {
  DASH_KEY_FUNCTION(SegmentURL)
  DASH_SEGMENT_URL(DASH_DEFINE)

 public:
  // The media and index forms are separate calls because one SegmentURL can describe both, each
  // with its own URL and byte range.
  ISegment* toMediaSegment(const BaseUrlList& baseUrls) const override;
  ISegment* toIndexSegment(const BaseUrlList& baseUrls) const override;
};

class BaseUrl : public IBaseUrl, public AbstractMPDElement {
  DASH_KEY_FUNCTION(BaseUrl)
  DASH_BASE_URL(DASH_DEFINE)

 public:
  ISegment* toMediaSegment(const BaseUrlList& baseUrls) const override;
};

// The segment kind its builder gives (2 initialization, 3 index, 5
// bitstream switching) is kept for making segments; it has no getter in the
// interface.
class URLType : public IURLType, public AbstractMPDElement {
  DASH_KEY_FUNCTION(URLType)
  DASH_URL_TYPE(DASH_DEFINE)

 public:
  static constexpr std::int32_t kInitialization = 2;
  static constexpr std::int32_t kRepresentationIndex = 3;
  static constexpr std::int32_t kBitstreamSwitching = 5;

  // Available on URLType only, so code holding an IURLType pointer cannot read the kind.
  std::int32_t getKind() const { return m_kind; }
  void setKind(std::int32_t kind) { m_kind = kind; }
  ISegment* toSegment(const BaseUrlList& baseUrls) const override;

 private:
  // Zero matches none of the three constants and marks an object whose kind has not been set.
  std::int32_t m_kind = 0;
};

class UIntVWithID : public IUIntVWithID, public AbstractMPDElement {
  DASH_KEY_FUNCTION(UIntVWithID)
  DASH_UINT_V_WITH_ID(DASH_DEFINE)

 public:
  // Appends to the field generated for the Values entry, keeping order and duplicates: adding 4,
  // 2, 4 leaves 4, 2, 4.
  void addValue(std::uint32_t value) { m_Values.push_back(value); }
};

// Has no AbstractMPDElement base because IRange is not an IMPDElement, so it cannot be handled as
// a general element.
class Range : public IRange {
  DASH_KEY_FUNCTION(Range)
  DASH_RANGE(DASH_DEFINE)
};

class MPD : public IMPD, public AbstractMPDElement {
  DASH_KEY_FUNCTION(MPD)
  DASH_MPD(DASH_DEFINE)

 public:
  // The reference points into this object, so it must not outlive the MPD.
  const std::vector<metrics::ITCPConnection*>& getTcpConnections() const override {
    return m_tcpConnections;
  }
  const std::vector<metrics::IHTTPTransaction*>& getHttpTransactions() const override {
    return m_httpTransactions;
  }

 private:
  std::vector<metrics::ITCPConnection*> m_tcpConnections;
  std::vector<metrics::IHTTPTransaction*> m_httpTransactions;
};

}  // namespace mpd
}  // namespace dash
