#pragma once
// The one mechanism every builder runs: attributes by table (only present
// ones, converted, into their setters), children by table (exact name, first
// row that matches), other sub-nodes copied to the additional sub-nodes, and
// the whole attribute map handed over as raw attributes. The tables are made
// from the element's member list (mpd/interfaces.h); a builder is its tables,
// what it keeps, and the odd value it fills by hand.
#include <cstddef>
#include <memory>
#include <string>
#include <type_traits>

#include "dash/helpers/conversions.h"
#include "dash/mpd/elements.h"
#include "dash/xml/node.h"

namespace dash {
namespace xml {
namespace build {

// Rows with a null name are members no table reads; each table ends in one.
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
  Rows(const T (&rows)[N]) : begin(rows), end(rows + N) {}  // implicit: a table is its rows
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
    if (row->name == nullptr) continue;
    if (const std::string* value = node.findAttribute(row->name)) row->apply(element, *value);
  }
  for (const Node* sub : node.getNodes()) {
    const auto* row = children.begin;
    while (row != children.end && (row->name == nullptr || sub->getName() != row->name)) ++row;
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

// Table rows by hand: the child's name, the adder or setter, the node call
// that makes its value; a child a shared reader has taken.
#define DASH_CHILD(name, adder, call) \
  { name, [](auto& e, const ::dash::xml::Node& n) { e.adder(n.call); } },
#define DASH_SKIP(name) { name, nullptr },

// Of the children fillRepresentationBase reads, these three stay out of the
// element's own additional sub-nodes; the others are kept there as well.
#define DASH_SKIP_REPRESENTATION_BASE \
  DASH_SKIP("FramePacking") DASH_SKIP("AudioChannelConfiguration") DASH_SKIP("ContentProtection")

// Table rows from a member list: each member kind gives an attribute row, a
// child row, or nothing.
#define DASH_ATTRIBUTE_ROW(kind, ...) DASH_EXPAND(DASH_AROW, kind, __VA_ARGS__)
#define DASH_CHILD_ROW(kind, ...) DASH_EXPAND(DASH_CROW, kind, __VA_ARGS__)
#define DASH_AROW(shape, ...) DASH_AROW_##shape(__VA_ARGS__)
#define DASH_CROW(shape, ...) DASH_CROW_##shape(__VA_ARGS__)
#define DASH_SET_FROM_TEXT(name, setter, conversion) \
  { name, [](auto& e, const std::string& v) { e.setter(::dash::helpers::conversion(v)); } },
#define DASH_AROW_VALUE(Result, Type, Conversion, Name, xml, ...) \
  DASH_SET_FROM_TEXT(xml, set##Name, Conversion)
#define DASH_AROW_SPLIT(Name, xml, ...) DASH_SET_FROM_TEXT(xml, set##Name, asText)
#define DASH_AROW_UINTS(Name, xml) DASH_SET_FROM_TEXT(xml, set##Name, asText)
#define DASH_AROW_CTEXT(...)
#define DASH_AROW_TEXTS(...)
#define DASH_AROW_LIST(...)
#define DASH_AROW_ONE(...)
#define DASH_AROW_OWNS(...)
#define DASH_AROW_OWN(...)
#define DASH_CROW_VALUE(...)
#define DASH_CROW_SPLIT(...)
#define DASH_CROW_UINTS(...)
#define DASH_CROW_CTEXT(Name, xml) DASH_CHILD(xml, set##Name, getText())
#define DASH_CROW_TEXTS(Plural, Singular, xml) DASH_CHILD(xml, add##Singular, getText())
#define DASH_CROW_LIST(Interface, Plural, Singular, xml, call) DASH_CHILD(xml, add##Singular, call)
#define DASH_CROW_ONE(Interface, Name, xml, call) DASH_CHILD(xml, set##Name, call)
#define DASH_CROW_OWNS(...)
#define DASH_CROW_OWN(...)

// `attributes` and `children` of class `Class` from its member list; the
// extra rows (DASH_CHILD, DASH_SKIP) go after the list's own children.
#define DASH_TABLES(Class, LIST, ...)                                                 \
  static const ::dash::xml::build::Attribute<Class> attributes[] = {                  \
      LIST(DASH_ATTRIBUTE_ROW){nullptr, nullptr}};                                    \
  static const ::dash::xml::build::Child<Class> children[] = {                        \
      LIST(DASH_CHILD_ROW) __VA_ARGS__{nullptr, nullptr}};

// A whole builder: its tables and what it keeps; _ON also runs a shared
// reader on the element's group part first, and takes extra child rows.
#define DASH_BUILDER(Class, LIST, keep)                       \
  Class* Node::build##Class() const {                         \
    DASH_TABLES(Class, LIST)                                  \
    return make<Class>(*this, attributes, children, keep);    \
  }
#define DASH_BUILDER_ON(Class, LIST, keep, fill, ...)                                   \
  Class* Node::build##Class() const {                                                   \
    DASH_TABLES(Class, LIST, __VA_ARGS__)                                               \
    return make<Class>(*this, attributes, children, keep, &Node::fill);                 \
  }
// The same with a last step by hand on `element` before it is returned.
#define DASH_BUILDER_THEN(Class, LIST, keep, ...)                                         \
  Class* Node::build##Class() const {                                                     \
    DASH_TABLES(Class, LIST)                                                              \
    auto element = std::unique_ptr<Class>(make<Class>(*this, attributes, children, keep)); \
    __VA_ARGS__;                                                                          \
    return element.release();                                                             \
  }
