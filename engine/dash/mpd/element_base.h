#pragma once
// The base of every manifest element and the one pattern per kind of member
// that the element classes are written in.
//
// An element is listed once, in interfaces.h, as an X-macro of its members
// in getter order: `#define DASH_X(M) M(KIND, ...) ...`. The interface
// expands the list with DASH_DECLARE (pure const getters), the class with
// DASH_DEFINE (member, getter, setter or adder), and its builder with the
// row makers of builders/build_table.h (attribute and child tables). Kinds
// and their arguments ("xml" is the attribute or child element name; nullptr
// when no table reads the member):
//   TEXT (Name, "xml"[, default])             const std::string&
//   COPY (Name, "xml"[, default])             std::string by value
//   U32, U64, U8, I32, REAL, REAL32, FLAG (Name, "xml"[, default])
//   SPLIT (Name, "xml", delimiter)            text list; setName(raw) splits it
//   UINTS (Name, "xml")                       unsigned list; setName(raw) splits it
//   CTEXT (Name, "xml")                       the text of a child element
//   TEXTS (Plural, Singular, "xml")           texts of child elements, addSingular
//   LIST  (Interface, Plural, Singular, "xml", builder call)   owned children
//   ONE   (Interface, Name, "xml", builder call)  owned single child; the setter
//                                             replaces and deletes the one before
//   OWNS  (Interface, Plural, Singular), OWN (Interface, Name): the same, filled
//                                             by hand rather than by a table
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "dash/helpers/string_split.h"
#include "dash/xml/node.h"

namespace dash {
namespace mpd {

// Children owned through their interface pointers; the list hands out the
// pointers by reference.
template <class T>
class OwnedList {
 public:
  OwnedList() = default;
  OwnedList(const OwnedList&) = delete;
  OwnedList& operator=(const OwnedList&) = delete;
  ~OwnedList() {
    for (T* item : m_items) delete item;
  }
  const std::vector<T*>& items() const { return m_items; }
  // Takes ownership, also when the append fails.
  void add(T* item) {
    std::unique_ptr<T> owned(item);
    m_items.push_back(item);
    owned.release();
  }

 private:
  std::vector<T*> m_items;
};

class IMPDElement {
 public:
  virtual ~IMPDElement() = default;
  // The nodes of the children the builder did not recognise; still owned by
  // the element.
  virtual std::vector<xml::INode*> getAdditionalSubNodes() const = 0;
  // Every attribute of the element's tag, recognised or not.
  virtual xml::AttributeMap getRawAttributes() const = 0;
};

class AbstractMPDElement : public virtual IMPDElement {
 public:
  std::vector<xml::INode*> getAdditionalSubNodes() const override { return m_subNodes.items(); }
  xml::AttributeMap getRawAttributes() const override {
    return xml::AttributeMap(m_rawAttributes.begin(), m_rawAttributes.end());
  }
  // Takes ownership of the node.
  virtual void addAdditionalSubNode(xml::INode* node) { m_subNodes.add(node); }
  virtual void addRawAttributes(const xml::AttributeMap& attributes) {
    m_rawAttributes.assign(attributes.begin(), attributes.end());
  }

 private:
  OwnedList<xml::INode> m_subNodes;
  // In name order, as the map gave them; a list costs a third of a map's
  // memory, and manifests hold hundreds of thousands of elements.
  std::vector<std::pair<std::string, std::string>> m_rawAttributes;
};

}  // namespace mpd
}  // namespace dash

// Value kinds: the getter's result type, the stored type and the conversion
// of the attribute text.
#define DASH_KIND_TEXT VALUE, const std::string&, std::string, asText
#define DASH_KIND_COPY VALUE, std::string, std::string, asText
#define DASH_KIND_U32 VALUE, std::uint32_t, std::uint32_t, toU32
#define DASH_KIND_U64 VALUE, std::uint64_t, std::uint64_t, toU64
#define DASH_KIND_U8 VALUE, std::uint8_t, std::uint8_t, toU8
#define DASH_KIND_I32 VALUE, std::int32_t, std::int32_t, toI32
#define DASH_KIND_REAL VALUE, double, double, toReal
#define DASH_KIND_REAL32 VALUE, float, float, toReal32
#define DASH_KIND_FLAG VALUE, bool, bool, toFlag
#define DASH_KIND_SPLIT SPLIT
#define DASH_KIND_UINTS UINTS
#define DASH_KIND_CTEXT CTEXT
#define DASH_KIND_TEXTS TEXTS
#define DASH_KIND_LIST LIST
#define DASH_KIND_ONE ONE
#define DASH_KIND_OWNS OWNS
#define DASH_KIND_OWN OWN

// DASH_EXPAND(prefix, kind, ...) runs prefix##shape with the kind's
// arguments and the row's.
#define DASH_APPLY(macro, ...) macro(__VA_ARGS__)
#define DASH_EXPAND(prefix, kind, ...) DASH_APPLY(prefix, DASH_KIND_##kind, __VA_ARGS__)
#define DASH_DECLARE(kind, ...) DASH_EXPAND(DASH_GET, kind, __VA_ARGS__)
#define DASH_DEFINE(kind, ...) DASH_EXPAND(DASH_HAS, kind, __VA_ARGS__)
#define DASH_GET(shape, ...) DASH_GET_##shape(__VA_ARGS__)
#define DASH_HAS(shape, ...) DASH_HAS_##shape(__VA_ARGS__)

#define DASH_GET_VALUE(Result, Type, Conversion, Name, ...) virtual Result get##Name() const = 0;
#define DASH_GET_SPLIT(Name, ...) virtual const std::vector<std::string>& get##Name() const = 0;
#define DASH_GET_UINTS(Name, ...) virtual const std::vector<std::uint32_t>& get##Name() const = 0;
#define DASH_GET_CTEXT(Name, ...) virtual const std::string& get##Name() const = 0;
#define DASH_GET_TEXTS(Plural, ...) virtual const std::vector<std::string>& get##Plural() const = 0;
#define DASH_GET_LIST(Interface, Plural, ...) \
  virtual const std::vector<Interface*>& get##Plural() const = 0;
#define DASH_GET_ONE(Interface, Name, ...) virtual Interface* get##Name() const = 0;
#define DASH_GET_OWNS DASH_GET_LIST
#define DASH_GET_OWN DASH_GET_ONE

#define DASH_HAS_VALUE(Result, Type, Conversion, Name, xml, ...) \
 public:                                                         \
  Result get##Name() const override { return m_##Name; }         \
  void set##Name(Type value) { m_##Name = std::move(value); }    \
                                                                 \
 private:                                                        \
  Type m_##Name{__VA_ARGS__};
#define DASH_HAS_CTEXT(Name, xml) DASH_HAS_VALUE(const std::string&, std::string, asText, Name, xml)
#define DASH_HAS_SPLIT(Name, xml, Delimiter)                                          \
 public:                                                                              \
  const std::vector<std::string>& get##Name() const override { return m_##Name; }     \
  void set##Name(const std::string& text) {                                           \
    m_##Name.clear();                                                                 \
    ::dash::helpers::splitByCharacter(text, Delimiter, m_##Name);                     \
  }                                                                                   \
                                                                                      \
 private:                                                                             \
  std::vector<std::string> m_##Name;
#define DASH_HAS_UINTS(Name, xml)                                                     \
 public:                                                                              \
  const std::vector<std::uint32_t>& get##Name() const override { return m_##Name; }   \
  void set##Name(const std::string& text) {                                           \
    m_##Name.clear();                                                                 \
    ::dash::helpers::splitToUnsigned(text, m_##Name);                                 \
  }                                                                                   \
                                                                                      \
 private:                                                                             \
  std::vector<std::uint32_t> m_##Name;
#define DASH_HAS_TEXTS(Plural, Singular, xml)                                         \
 public:                                                                              \
  const std::vector<std::string>& get##Plural() const override { return m_##Plural; } \
  void add##Singular(const std::string& text) { m_##Plural.push_back(text); }         \
                                                                                      \
 private:                                                                             \
  std::vector<std::string> m_##Plural;
#define DASH_HAS_LIST(Interface, Plural, Singular, ...)                                     \
 public:                                                                                    \
  const std::vector<Interface*>& get##Plural() const override { return m_##Plural.items(); } \
  void add##Singular(Interface* child) { m_##Plural.add(child); }                           \
                                                                                            \
 private:                                                                                   \
  ::dash::mpd::OwnedList<Interface> m_##Plural;
#define DASH_HAS_ONE(Interface, Name, ...)                                \
 public:                                                                  \
  Interface* get##Name() const override { return m_##Name.get(); }        \
  void set##Name(Interface* child) { m_##Name.reset(child); }             \
                                                                          \
 private:                                                                 \
  std::unique_ptr<Interface> m_##Name;
#define DASH_HAS_OWNS DASH_HAS_LIST
#define DASH_HAS_OWN DASH_HAS_ONE
