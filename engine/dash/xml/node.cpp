/*
 * Holds the manifest tree in memory and answers lookups on it. Each node owns its sub-nodes
 * through raw pointers, so destroying or copying a node does the same to everything below it.
 * Attribute lookups return references or pointers into the node's own map, valid while the node
 * lives and the entry stays.
 */
#include "dash/xml/node.h"

namespace dash {
namespace xml {

Node::Node(const Node& other)
    : m_attributes(other.m_attributes),
      m_name(other.m_name),
      m_text(other.m_text),
      m_type(other.m_type) {
  m_subNodes.reserve(other.m_subNodes.size());
  for (const Node* sub : other.m_subNodes) addSubNode(new Node(*sub));
}

Node::~Node() {
  for (Node* sub : m_subNodes) delete sub;
}

std::vector<std::string> Node::getAttributeKeys() const {
  std::vector<std::string> keys;
  keys.reserve(m_attributes.size());
  for (const auto& attribute : m_attributes) keys.push_back(attribute.first);
  return keys;
}

std::string Node::getText() const {
  if (m_type == kText) return m_text;
  return m_subNodes.empty() ? std::string() : m_subNodes.front()->getText();
}

const std::string* Node::findAttribute(const char* name) const {
  const auto found = m_attributes.find(name);
  return found == m_attributes.end() ? nullptr : &found->second;
}

const std::string& Node::getAttributeValue(const std::string& name) const {
  // Static, so the reference returned for an absent name outlives the call.
  static const std::string kNone;
  const auto found = m_attributes.find(name);
  return found == m_attributes.end() ? kNone : found->second;
}

bool Node::hasAttribute(const std::string& name) const { return m_attributes.count(name) != 0; }

void Node::addAttribute(const char* name, const char* value) {
  m_attributes.insert_or_assign(std::string(name), std::string(value));
}

void Node::addSubNode(Node* node) {
  // Holds the node while push_back may throw, so a failed allocation frees it; release() then
  // leaves the list as sole owner.
  std::unique_ptr<Node> owned(node);
  m_subNodes.push_back(node);
  owned.release();
}

std::string Node::getUrlText() const {
  std::string text = getText();
  return text == "./" ? m_mpdFolder : text;
}

}  // namespace xml
}  // namespace dash
