// Builders of the representation-level elements: sub-representations,
// extended bandwidth, failover content, switching, random access, resync.
#include "dash/builders/build_table.h"

namespace dash {
namespace xml {

using namespace build;
using namespace mpd;

// Reads the smaller elements found under a representation or its segment information. A
// sub-representation also has the shared part that fillRepresentationBase fills; the other
// builders rely on their own tables alone. Extended bandwidth and failover content each nest one
// further element, while switching, random access and resync read attributes only.
SubRepresentation* Node::buildSubRepresentation() const {
  static const Attribute<SubRepresentation> attributes[] = {
      DASH_ATTR("level", setLevel, toU32),
      DASH_ATTR("dependencyLevel", setDependencyLevel, asText),
      DASH_ATTR("bandwidth", setBandwidth, toU32),
      DASH_ATTR("contentComponent", setContentComponent, asText)};
  // A sub-representation has no child field of its own. The table is there to keep children the
  // group reader has taken from being filed as unknown.
  static const Child<SubRepresentation> children[] = {DASH_SKIP_REPRESENTATION_BASE};
  return make<SubRepresentation>(*this, attributes, children, kKeepAll,
                                 &Node::fillRepresentationBase);
}

ExtendedBandwidth* Node::buildExtendedBandwidth() const {
  static const Attribute<ExtendedBandwidth> attributes[] = {DASH_ATTR("vbr", setVbr, toFlag)};
  static const Child<ExtendedBandwidth> children[] = {
      DASH_CHILD("ModelPair", addModelPair, buildModelPair())};
  return make<ExtendedBandwidth>(*this, attributes, children, kKeepAll);
}

ModelPair* Node::buildModelPair() const {
  // bandwidth is read as 64 bits here, while Representation and RandomAccess read theirs as 32
  // bits.
  static const Attribute<ModelPair> attributes[] = {
      DASH_ATTR("bufferTime", setBufferTime, asText), DASH_ATTR("bandwidth", setBandwidth, toU64)};
  // The child table is empty, yet kKeepAll still preserves any child elements as sub-nodes.
  return make<ModelPair>(*this, attributes, {}, kKeepAll);
}

FailoverContent* Node::buildFailoverContent() const {
  static const Attribute<FailoverContent> attributes[] = {DASH_ATTR("valid", setValid, toFlag)};
  static const Child<FailoverContent> children[] = {DASH_CHILD("FCS", addFcs, buildFCS())};
  return make<FailoverContent>(*this, attributes, children, kKeepAll);
}

FCS* Node::buildFCS() const {
  // Both numbers are 64-bit, so a value above 4294967295 still fits.
  static const Attribute<FCS> attributes[] = {
      DASH_ATTR("t", setT, toU64), DASH_ATTR("d", setD, toU64)};
  return make<FCS>(*this, attributes, {}, kKeepRaw);
}

Switching* Node::buildSwitching() const {
  static const Attribute<Switching> attributes[] = {
      DASH_ATTR("interval", setInterval, toU32), DASH_ATTR("type", setType, asText)};
  return make<Switching>(*this, attributes, {}, kKeepRaw);
}

RandomAccess* Node::buildRandomAccess() const {
  static const Attribute<RandomAccess> attributes[] = {
      DASH_ATTR("interval", setInterval, toU32),
      DASH_ATTR("type", setType, asText),
      DASH_ATTR("minBufferTime", setMinBufferTime, asText),
      DASH_ATTR("bandwidth", setBandwidth, toU32)};
  return make<RandomAccess>(*this, attributes, {}, kKeepRaw);
}

Resync* Node::buildResync() const {
  // type is a number here but text in Switching and RandomAccess, so the values are not
  // interchangeable. dImax and dImin are fractions.
  static const Attribute<Resync> attributes[] = {
      DASH_ATTR("type", setType, toU32),
      DASH_ATTR("dT", setDT, toU32),
      DASH_ATTR("dImax", setDImax, toReal32),
      DASH_ATTR("dImin", setDImin, toReal32),
      DASH_ATTR("marker", setMarker, toFlag)};
  return make<Resync>(*this, attributes, {}, kKeepRaw);
}

}  // namespace xml
}  // namespace dash
