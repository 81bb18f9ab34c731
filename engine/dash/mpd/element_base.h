#pragma once
// The base of every manifest element and the one pattern per kind of member
// that the element classes are written in.
//
// An element is listed once as an X-macro of its members in getter order,
// `#define DASH_X(M) M(KIND, ...) ...`; the interface expands the list with
// DASH_DECLARE (pure const getters), the class with DASH_DEFINE (member,
// getter, setter or adder). Kinds and their arguments:
//   TEXT  (Name[, default])          const std::string&, setName(text)
//   COPY  (Name[, default])          std::string by value, setName(text)
//   U32, U64, U8, I32, REAL, REAL32, FLAG (Name[, default])   by value
//   SPLIT (Name, delimiter)          text list; setName(raw text) splits it
//   UINTS (Name)                     unsigned list; setName(raw text) splits it
//   TEXTS (Plural, Singular)         text list, addSingular(text)
//   LIST  (Interface, Plural, Singular)   owned children, addSingular(child)
//   ONE   (Interface, Name)          owned single child, setName(child)
//                                    replaces and deletes the one before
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

#define DASH_DECLARE(kind, ...) DASH_GET_##kind(__VA_ARGS__)
#define DASH_DEFINE(kind, ...) DASH_HAS_##kind(__VA_ARGS__)

#define DASH_GET_TEXT(Name, ...) virtual const std::string& get##Name() const = 0;
#define DASH_GET_COPY(Name, ...) virtual std::string get##Name() const = 0;
#define DASH_GET_VALUE(Type, Name, ...) virtual Type get##Name() const = 0;
#define DASH_GET_U32(Name, ...) DASH_GET_VALUE(std::uint32_t, Name)
#define DASH_GET_U64(Name, ...) DASH_GET_VALUE(std::uint64_t, Name)
#define DASH_GET_U8(Name, ...) DASH_GET_VALUE(std::uint8_t, Name)
#define DASH_GET_I32(Name, ...) DASH_GET_VALUE(std::int32_t, Name)
#define DASH_GET_REAL(Name, ...) DASH_GET_VALUE(double, Name)
#define DASH_GET_REAL32(Name, ...) DASH_GET_VALUE(float, Name)
#define DASH_GET_FLAG(Name, ...) DASH_GET_VALUE(bool, Name)
#define DASH_GET_SPLIT(Name, Delimiter) virtual const std::vector<std::string>& get##Name() const = 0;
#define DASH_GET_UINTS(Name) virtual const std::vector<std::uint32_t>& get##Name() const = 0;
#define DASH_GET_TEXTS(Plural, Singular) virtual const std::vector<std::string>& get##Plural() const = 0;
#define DASH_GET_LIST(Interface, Plural, Singular) \
  virtual const std::vector<Interface*>& get##Plural() const = 0;
#define DASH_GET_ONE(Interface, Name) virtual Interface* get##Name() const = 0;

#define DASH_HAS_TEXT(Name, ...)                                         \
 public:                                                                 \
  const std::string& get##Name() const override { return m_##Name; }     \
  void set##Name(const std::string& value) { m_##Name = value; }         \
                                                                         \
 private:                                                                \
  std::string m_##Name{__VA_ARGS__};
#define DASH_HAS_COPY(Name, ...)                                         \
 public:                                                                 \
  std::string get##Name() const override { return m_##Name; }            \
  void set##Name(const std::string& value) { m_##Name = value; }         \
                                                                         \
 private:                                                                \
  std::string m_##Name{__VA_ARGS__};
#define DASH_HAS_VALUE(Type, Name, ...)                \
 public:                                               \
  Type get##Name() const override { return m_##Name; } \
  void set##Name(Type value) { m_##Name = value; }     \
                                                       \
 private:                                              \
  Type m_##Name{__VA_ARGS__};
#define DASH_HAS_U32(Name, ...) DASH_HAS_VALUE(std::uint32_t, Name, __VA_ARGS__)
#define DASH_HAS_U64(Name, ...) DASH_HAS_VALUE(std::uint64_t, Name, __VA_ARGS__)
#define DASH_HAS_U8(Name, ...) DASH_HAS_VALUE(std::uint8_t, Name, __VA_ARGS__)
#define DASH_HAS_I32(Name, ...) DASH_HAS_VALUE(std::int32_t, Name, __VA_ARGS__)
#define DASH_HAS_REAL(Name, ...) DASH_HAS_VALUE(double, Name, __VA_ARGS__)
#define DASH_HAS_REAL32(Name, ...) DASH_HAS_VALUE(float, Name, __VA_ARGS__)
#define DASH_HAS_FLAG(Name, ...) DASH_HAS_VALUE(bool, Name, __VA_ARGS__)
#define DASH_HAS_SPLIT(Name, Delimiter)                                                     \
 public:                                                                                    \
  const std::vector<std::string>& get##Name() const override { return m_##Name; }           \
  void set##Name(const std::string& text) {                                                 \
    m_##Name.clear();                                                                       \
    ::dash::helpers::splitByCharacter(text, Delimiter, m_##Name);                           \
  }                                                                                         \
                                                                                            \
 private:                                                                                   \
  std::vector<std::string> m_##Name;
#define DASH_HAS_UINTS(Name)                                                                \
 public:                                                                                    \
  const std::vector<std::uint32_t>& get##Name() const override { return m_##Name; }         \
  void set##Name(const std::string& text) {                                                 \
    m_##Name.clear();                                                                       \
    ::dash::helpers::splitToUnsigned(text, m_##Name);                                       \
  }                                                                                         \
                                                                                            \
 private:                                                                                   \
  std::vector<std::uint32_t> m_##Name;
#define DASH_HAS_TEXTS(Plural, Singular)                                                    \
 public:                                                                                    \
  const std::vector<std::string>& get##Plural() const override { return m_##Plural; }       \
  void add##Singular(const std::string& text) { m_##Plural.push_back(text); }               \
                                                                                            \
 private:                                                                                   \
  std::vector<std::string> m_##Plural;
#define DASH_HAS_LIST(Interface, Plural, Singular)                                          \
 public:                                                                                    \
  const std::vector<Interface*>& get##Plural() const override { return m_##Plural.items(); } \
  void add##Singular(Interface* child) { m_##Plural.add(child); }                           \
                                                                                            \
 private:                                                                                   \
  ::dash::mpd::OwnedList<Interface> m_##Plural;
#define DASH_HAS_ONE(Interface, Name)                                                       \
 public:                                                                                    \
  Interface* get##Name() const override { return m_##Name.get(); }                          \
  void set##Name(Interface* child) { m_##Name.reset(child); }                               \
                                                                                            \
 private:                                                                                   \
  std::unique_ptr<Interface> m_##Name;
