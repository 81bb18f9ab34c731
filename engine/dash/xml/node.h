#pragma once
// One node of a parsed manifest: an element with its attributes and
// sub-nodes, or a run of text. The builders of the element model run on the
// node of the element they build.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace dash {
namespace mpd {
class AdaptationSet;
class BaseUrl;
class ContentComponent;
class ContentPopularityRate;
class ContentProtection;
class Descriptor;
class Event;
class EventStream;
class ExtendedBandwidth;
class FailoverContent;
class FCS;
class InitializationSet;
class Label;
class Latency;
class LeapSecondInformation;
class Metrics;
class ModelPair;
class MultipleSegmentBase;
class MPD;
class OperatingBandwidth;
class OperatingQuality;
class PatchLocation;
class Period;
class PlaybackRate;
class PopularityRate;
class Preselection;
class ProducerReferenceTime;
class ProgramInformation;
class RandomAccess;
class Range;
class Representation;
class RepresentationBase;
class Resync;
class SegmentBase;
class SegmentList;
class SegmentTemplate;
class SegmentTimeline;
class SegmentURL;
class ServiceDescription;
class SubRepresentation;
class Subset;
class Switching;
class Timeline;
class UIntPairsWithID;
class UIntVWithID;
class URLType;
}  // namespace mpd

namespace xml {

// Attribute name to value, ordered by name; looked up without building a
// string from the name.
using AttributeMap = std::map<std::string, std::string, std::less<>>;

class Node;

class INode {
 public:
  virtual ~INode() = default;
  virtual const std::vector<Node*>& getNodes() const = 0;
  virtual std::vector<std::string> getAttributeKeys() const = 0;
  virtual const std::string& getName() const = 0;
  // A text node's own text; an element's first sub-node's text; "" without one.
  virtual std::string getText() const = 0;
  virtual const AttributeMap& getAttributes() const = 0;
  // 1 for an element, 3 for a text run.
  virtual int getType() const = 0;
  // The value of a present attribute; "" for an absent one.
  virtual const std::string& getAttributeValue(const std::string& name) const = 0;
  virtual bool hasAttribute(const std::string& name) const = 0;
  virtual bool hasText() const = 0;
};

class Node : public INode {
 public:
  static constexpr int kElement = 1;
  static constexpr int kText = 3;

  Node() = default;
  // Deep copy; the copy has no manifest folder.
  Node(const Node& other);
  Node& operator=(const Node&) = delete;
  ~Node() override;

  const std::vector<Node*>& getNodes() const override { return m_subNodes; }
  std::vector<std::string> getAttributeKeys() const override;
  const std::string& getName() const override { return m_name; }
  std::string getText() const override;
  const AttributeMap& getAttributes() const override { return m_attributes; }
  int getType() const override { return m_type; }
  const std::string& getAttributeValue(const std::string& name) const override;
  bool hasAttribute(const std::string& name) const override;
  bool hasText() const override { return false; }

  // Lookups by a plain name, without a string built for it.
  const std::string* findAttribute(const char* name) const;
  const std::string& getMpdFolder() const { return m_mpdFolder; }

  void setType(int type) { m_type = type; }
  void setName(std::string name) { m_name = std::move(name); }
  void setText(std::string text) { m_text = std::move(text); }
  void setMpdFolder(std::string folder) { m_mpdFolder = std::move(folder); }
  // A later value of the same name replaces the earlier one.
  void addAttribute(const char* name, const char* value);
  // Takes ownership.
  void addSubNode(Node* node);

  // Builders: each returns a new element that the caller owns.
  mpd::MPD* buildMPD() const;
  mpd::Period* buildPeriod() const;
  mpd::AdaptationSet* buildAdaptationSet() const;
  mpd::Representation* buildRepresentation() const;
  mpd::SegmentBase* buildSegmentBase() const;
  mpd::SegmentList* buildSegmentList() const;
  mpd::SegmentTemplate* buildSegmentTemplate() const;
  mpd::SegmentURL* buildSegmentURL() const;
  mpd::SegmentTimeline* buildSegmentTimeline() const;
  mpd::Timeline* buildTimeline() const;
  mpd::URLType* buildURLType(std::int32_t kind) const;
  mpd::BaseUrl* buildBaseUrl() const;
  mpd::Descriptor* buildDescriptor() const;
  mpd::ContentProtection* buildContentProtection() const;
  mpd::ContentComponent* buildContentComponent() const;
  mpd::ProgramInformation* buildProgramInformation() const;
  mpd::Label* buildLabel() const;
  mpd::Subset* buildSubset() const;
  mpd::Preselection* buildPreselection() const;
  mpd::InitializationSet* buildInitializationSet() const;
  mpd::UIntVWithID* buildUIntVWithID() const;
  mpd::EventStream* buildEventStream() const;
  mpd::Event* buildEvent() const;
  mpd::ProducerReferenceTime* buildProducerReferenceTime() const;
  mpd::LeapSecondInformation* buildLeapSecondInformation() const;
  mpd::PatchLocation* buildPatchLocation() const;
  mpd::Metrics* buildMetrics() const;
  mpd::Range* buildRange() const;
  mpd::ServiceDescription* buildServiceDescription() const;
  mpd::Latency* buildLatency() const;
  mpd::UIntPairsWithID* buildUIntPairsWithID() const;
  mpd::PlaybackRate* buildPlaybackRate() const;
  mpd::OperatingQuality* buildOperatingQuality() const;
  mpd::OperatingBandwidth* buildOperatingBandwidth() const;
  mpd::ContentPopularityRate* buildContentPopularityRate() const;
  mpd::PopularityRate* buildPopularityRate() const;
  mpd::SubRepresentation* buildSubRepresentation() const;
  mpd::ExtendedBandwidth* buildExtendedBandwidth() const;
  mpd::ModelPair* buildModelPair() const;
  mpd::FailoverContent* buildFailoverContent() const;
  mpd::FCS* buildFCS() const;
  mpd::Switching* buildSwitching() const;
  mpd::RandomAccess* buildRandomAccess() const;
  mpd::Resync* buildResync() const;

  // Shared readers: fill the named part of an element the caller has made.
  void fillRepresentationBase(mpd::RepresentationBase& element) const;
  void fillSegmentBase(mpd::SegmentBase& element) const;
  void fillMultipleSegmentBase(mpd::MultipleSegmentBase& element) const;
  void fillDescriptor(mpd::Descriptor& element) const;

 private:
  // The text of this node, or the manifest folder when it is exactly "./".
  std::string getUrlText() const;

  std::vector<Node*> m_subNodes;
  AttributeMap m_attributes;
  std::string m_name;
  std::string m_text;
  int m_type = 0;
  std::string m_mpdFolder;
};

}  // namespace xml
}  // namespace dash
