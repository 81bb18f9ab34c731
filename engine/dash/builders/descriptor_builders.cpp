// Builders of descriptors, content protection, content components, program
// information, labels, subsets, preselections, initialization sets and the
// id lists of initialization groups and presentations.
#include "dash/builders/build_table.h"

namespace dash {
namespace xml {

using namespace build;
using namespace mpd;

namespace {
// Accessibility, Role, Rating and Viewpoint: the descriptor lists of
// ContentComponent, Preselection and InitializationSet.
#define DASH_CONTENT_DESCRIPTOR_CHILDREN                                 \
  DASH_CHILD("Accessibility", addAccessibility, buildDescriptor()),      \
      DASH_CHILD("Role", addRole, buildDescriptor()),                    \
      DASH_CHILD("Rating", addRating, buildDescriptor()),                \
      DASH_CHILD("Viewpoint", addViewpoint, buildDescriptor())
}  // namespace

// Fills the descriptor part of an element that already exists, so buildDescriptor and
// buildContentProtection share it through the fillPart argument of make. An attribute that is
// absent never reaches its setter, and the element keeps what it was constructed with.
void Node::fillDescriptor(Descriptor& element) const {
  static const Attribute<Descriptor> attributes[] = {
      DASH_ATTR("schemeIdUri", setSchemeIdUri, asText),
      DASH_ATTR("value", setValue, asText),
      DASH_ATTR("id", setId, asText)};
  // The empty child table matches nothing, so kKeepAll copies each sub-node into the additional
  // sub-nodes and hands over the whole attribute map.
  read(*this, element, attributes, {}, kKeepAll);
}

Descriptor* Node::buildDescriptor() const {
  // The tables are empty and nothing is kept here because fillDescriptor has done both already;
  // kKeepAll would add each sub-node a second time.
  return make<Descriptor>(*this, {}, {}, kKeepNothing, &Node::fillDescriptor);
}

// Reads the node twice: fillDescriptor takes schemeIdUri, value and id, then this table takes the
// three attributes that a plain descriptor lacks.
ContentProtection* Node::buildContentProtection() const {
  static const Attribute<ContentProtection> attributes[] = {
      DASH_ATTR("robustness", setRobustness, asText),
      DASH_ATTR("refId", setRefId, asText),
      DASH_ATTR("ref", setRef, asText)};
  // The descriptor part has taken the sub-nodes and the raw attributes.
  return make<ContentProtection>(*this, attributes, {}, kKeepNothing, &Node::fillDescriptor);
}

ContentComponent* Node::buildContentComponent() const {
  // The id is converted to a number here, while a descriptor's id stays text. Rows takes the
  // table's length from the array, so no closing null row is needed.
  static const Attribute<ContentComponent> attributes[] = {
      DASH_ATTR("id", setId, toU32),
      DASH_ATTR("lang", setLang, asText),
      DASH_ATTR("contentType", setContentType, asText),
      DASH_ATTR("par", setPar, asText),
      DASH_ATTR("tag", setTag, asText)};
  // Repeated children each call the adder, in document order: two Role nodes give two addRole
  // calls, and neither lands in the additional sub-nodes.
  static const Child<ContentComponent> children[] = {DASH_CONTENT_DESCRIPTOR_CHILDREN};
  return make<ContentComponent>(*this, attributes, children, kKeepAll);
}

ProgramInformation* Node::buildProgramInformation() const {
  static const Attribute<ProgramInformation> attributes[] = {
      DASH_ATTR("lang", setLang, asText),
      DASH_ATTR("moreInformationURL", setMoreInformationUrl, asText)};
  // Only the text of these children is used; each is matched by its exact, case-sensitive name.
  static const Child<ProgramInformation> children[] = {
      DASH_CHILD("Title", setTitle, getText()),
      DASH_CHILD("Source", setSource, getText()),
      DASH_CHILD("Copyright", setCopyright, getText())};
  return make<ProgramInformation>(*this, attributes, children, kKeepAll);
}

Label* Node::buildLabel() const {
  static const Attribute<Label> attributes[] = {
      DASH_ATTR("lang", setLang, asText), DASH_ATTR("id", setId, toU32)};
  return make<Label>(*this, attributes, {}, kKeepRaw);
}

Subset* Node::buildSubset() const {
  static const Attribute<Subset> attributes[] = {
      DASH_ATTR("contains", setContains, asText), DASH_ATTR("id", setId, asText)};
  // kKeepRaw without kKeepOthers: the attribute map is stored, but sub-nodes are not copied.
  return make<Subset>(*this, attributes, {}, kKeepRaw);
}

Preselection* Node::buildPreselection() const {
  static const Attribute<Preselection> attributes[] = {
      DASH_ATTR("id", setId, asText),
      DASH_ATTR("preselectionComponents", setPreselectionComponents, asText),
      DASH_ATTR("lang", setLang, asText),
      DASH_ATTR("order", setOrder, asText)};
  static const Child<Preselection> children[] = {DASH_CONTENT_DESCRIPTOR_CHILDREN};
  // fillRepresentationBase runs before the tables. With kKeepNothing, this pass adds neither raw
  // attributes nor unmatched sub-nodes to the element.
  return make<Preselection>(*this, attributes, children, kKeepNothing,
                            &Node::fillRepresentationBase);
}

InitializationSet* Node::buildInitializationSet() const {
  // The xlink names are looked up with their prefix, as one string.
  static const Attribute<InitializationSet> attributes[] = {
      DASH_ATTR("xlink:href", setXlinkHref, asText),
      DASH_ATTR("xlink:actuate", setXlinkActuate, asText),
      DASH_ATTR("xlink:type", setXlinkType, asText),
      DASH_ATTR("id", setId, toU32),
      DASH_ATTR("inAllPeriods", setInAllPeriods, toFlag),
      DASH_ATTR("contentType", setContentType, asText),
      DASH_ATTR("par", setPar, asText),
      DASH_ATTR("maxWidth", setMaxWidth, toU32),
      DASH_ATTR("maxHeight", setMaxHeight, toU32),
      DASH_ATTR("maxFrameRate", setMaxFrameRate, asText),
      DASH_ATTR("initialization", setInitialization, asText)};
  static const Child<InitializationSet> children[] = {DASH_CONTENT_DESCRIPTOR_CHILDREN};
  // Unlike buildPreselection, this pass keeps the raw attributes and copies sub-nodes outside the
  // four descriptor rows.
  return make<InitializationSet>(*this, attributes, children, kKeepAll,
                                 &Node::fillRepresentationBase);
}

UIntVWithID* Node::buildUIntVWithID() const {
  // Profiles split at "," as the root's do.
  static const Attribute<UIntVWithID> attributes[] = {
      DASH_ATTR("id", setId, toU32),
      DASH_ATTR("profiles", setProfiles, asText),
      DASH_ATTR("contentType", setContentType, asText)};
  // The unique_ptr owns the element again until the last step is done, so an exception from
  // getText or setValues frees it.
  auto element = std::unique_ptr<UIntVWithID>(make<UIntVWithID>(*this, attributes, {}, kKeepRaw));
  // The values are the node's own text, which no attribute or child row can deliver, hence this
  // step by hand.
  element->setValues(getText());
  // Ownership passes to the caller as a raw pointer.
  return element.release();
}

}  // namespace xml
}  // namespace dash
