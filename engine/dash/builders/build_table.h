#pragma once
// The one mechanism every builder runs: attributes by table (only present
// ones, converted, into their setters), children by table (exact name, first
// row that matches), other sub-nodes copied to the additional sub-nodes, and
// the whole attribute map handed over as raw attributes. A builder is its two
// tables and what it keeps.
#include <cstddef>
#include <cstring>
#include <memory>
#include <string>
#include <type_traits>

#include "dash/helpers/conversions.h"
#include "dash/mpd/elements.h"
#include "dash/xml/node.h"

namespace dash {
namespace xml {
namespace build {

template <class E>
struct Attribute {
  const char* name;
  void (*apply)(E& element, const std::string& value);
};

// A null apply skips the child: a shared reader has handled it.
template <class E>
struct Child {
  const char* name;
  void (*apply)(E& element, const Node& child);
};

template <class T>
struct Rows {
  const T* begin = nullptr;
  const T* end = nullptr;
  Rows() = default;
  template <std::size_t N>
  Rows(const T (&rows)[N]) : begin(rows), end(rows + N) {}  // NOLINT: a table reads as its rows
};

enum Keep : unsigned {
  kKeepNothing = 0,
  kKeepOthers = 1,  // unmatched sub-nodes, text included, become additional sub-nodes
  kKeepRaw = 2,     // the attribute map becomes the raw attributes
  kKeepAll = kKeepOthers | kKeepRaw,
};

// The tables convert to the element's rows; only the element names E.
template <class T>
struct Same {
  using type = T;
};
template <class E>
using AttributeRows = typename Same<Rows<Attribute<E>>>::type;
template <class E>
using ChildRows = typename Same<Rows<Child<E>>>::type;

template <class E>
void read(const Node& node, E& element, AttributeRows<E> attributes, ChildRows<E> children,
          unsigned keep) {
  for (auto* row = attributes.begin; row != attributes.end; ++row) {
    if (const std::string* value = node.findAttribute(row->name)) row->apply(element, *value);
  }
  for (const Node* sub : node.getNodes()) {
    const auto* row = children.begin;
    while (row != children.end && sub->getName() != row->name) ++row;
    if (row != children.end) {
      if (row->apply != nullptr) row->apply(element, *sub);
    } else if constexpr (std::is_base_of_v<mpd::AbstractMPDElement, E>) {
      if (keep & kKeepOthers) element.addAdditionalSubNode(new Node(*sub));
    }
  }
  if constexpr (std::is_base_of_v<mpd::AbstractMPDElement, E>) {
    if (keep & kKeepRaw) element.addRawAttributes(node.getAttributes());
  }
}

// Makes the element under a unique_ptr, so that a failure part-way releases
// everything it already holds; a shared reader fills its group part first.
template <class E, class Part = E>
E* make(const Node& node, AttributeRows<E> attributes, ChildRows<E> children, unsigned keep,
        void (Node::*fillPart)(Part&) const = nullptr) {
  auto element = std::make_unique<E>();
  if (fillPart != nullptr) (node.*fillPart)(*element);
  read(node, *element, attributes, children, keep);
  return element.release();
}

}  // namespace build
}  // namespace xml
}  // namespace dash

// Table rows: the attribute's name, the setter, the conversion; the child's
// name, the adder or setter, the node call that makes its value.
#define DASH_ATTR(name, setter, conversion) \
  { name, [](auto& e, const std::string& v) { e.setter(::dash::helpers::conversion(v)); } }
#define DASH_CHILD(name, adder, call) \
  { name, [](auto& e, const ::dash::xml::Node& n) { e.adder(n.call); } }
#define DASH_SKIP(name) \
  { name, nullptr }

// Of the children fillRepresentationBase reads, these three stay out of the
// element's own additional sub-nodes; the others are kept there as well.
#define DASH_SKIP_REPRESENTATION_BASE \
  DASH_SKIP("FramePacking"), DASH_SKIP("AudioChannelConfiguration"), DASH_SKIP("ContentProtection")
