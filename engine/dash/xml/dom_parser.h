#pragma once
// Reads a manifest with libxml2's pull parser into a tree of Nodes.
#include <cstddef>
#include <memory>
#include <string>

#include "dash/xml/node.h"

namespace dash {
namespace xml {

class DOMParser {
 public:
  // A manifest file.
  explicit DOMParser(std::string path);
  // A manifest in memory, only read during parse(); a length of 0 reads the
  // (empty) path instead and fails.
  DOMParser(const char* text, std::size_t length);
  virtual ~DOMParser();
  DOMParser(const DOMParser&) = delete;
  DOMParser& operator=(const DOMParser&) = delete;

  // True when a root element was read (a truncated document still gives
  // the part before the fault).
  bool parse();
  // Null before a successful parse; the parser keeps ownership.
  Node* getRootNode() const { return m_root.get(); }

 private:
  std::unique_ptr<Node> m_root;
  std::string m_path;
  const char* m_text = nullptr;
  std::size_t m_length = 0;
};

}  // namespace xml
}  // namespace dash
