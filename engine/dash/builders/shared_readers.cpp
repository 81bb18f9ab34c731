// The shared readers that fill an element's group part, and the builders
// that do more than their tables: the root, the descriptor, SegmentBase and
// the URL types.
#include "dash/builders/build_table.h"

namespace dash {
namespace xml {

using namespace build;
using namespace mpd;

void Node::fillRepresentationBase(RepresentationBase& element) const {
  DASH_TABLES(RepresentationBase, DASH_REPRESENTATION_BASE)
  read(*this, element, attributes, children, kKeepNothing);
}

void Node::fillSegmentBase(SegmentBase& element) const {
  DASH_TABLES(SegmentBase, DASH_SEGMENT_BASE)
  read(*this, element, attributes, children, kKeepNothing);
}

void Node::fillMultipleSegmentBase(MultipleSegmentBase& element) const {
  DASH_TABLES(MultipleSegmentBase, DASH_MULTIPLE_SEGMENT_BASE)
  fillSegmentBase(element);
  read(*this, element, attributes, children, kKeepNothing);
}

// Every sub-node, text included, becomes an additional sub-node.
void Node::fillDescriptor(Descriptor& element) const {
  DASH_TABLES(Descriptor, DASH_DESCRIPTOR)
  read(*this, element, attributes, children, kKeepAll);
}

Descriptor* Node::buildDescriptor() const {
  return make<Descriptor>(*this, {}, {}, kKeepNothing, &Node::fillDescriptor);
}

// The root also gets its path base URL, the manifest's folder.
MPD* Node::buildMPD() const {
  DASH_TABLES(MPD, DASH_MPD)
  auto mpd = std::make_unique<MPD>();
  read(*this, *mpd, attributes, children, kKeepOthers);
  auto pathBase = std::make_unique<BaseUrl>();
  pathBase->setUrl(m_mpdFolder);
  mpd->setMpdPathBaseUrl(pathBase.release());
  mpd->addRawAttributes(m_attributes);
  return mpd.release();
}

// FailoverContent belongs to the SegmentBase element only.
SegmentBase* Node::buildSegmentBase() const {
  static const Child<SegmentBase> children[] = {
      DASH_CHILD("FailoverContent", setFailoverContent, buildFailoverContent())
      DASH_SKIP("Initialization") DASH_SKIP("RepresentationIndex")};
  return make<SegmentBase>(*this, {}, children, kKeepAll, &Node::fillSegmentBase);
}

// The kind of segment the URL gives: initialization, index or bitstream
// switching.
URLType* Node::buildURLType(std::int32_t kind) const {
  DASH_TABLES(URLType, DASH_URL_TYPE)
  auto element = std::unique_ptr<URLType>(make<URLType>(*this, attributes, children, kKeepAll));
  element->setKind(kind);
  return element.release();
}

}  // namespace xml
}  // namespace dash
