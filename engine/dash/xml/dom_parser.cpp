#include "dash/xml/dom_parser.h"

#include <libxml/xmlerror.h>
#include <libxml/xmlreader.h>

#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <mutex>
#include <vector>

#include "helper/engine_log.h"

namespace dash {
namespace xml {
namespace {

// Manifests carry signed links and protection data, so the element echo on
// standard output is for developers only.
bool echoEnabled() {
  static const bool enabled = [] {
    const char* value = std::getenv("FETCHORA_DASH_ECHO");
    return value != nullptr && *value != '\0' && std::strcmp(value, "0") != 0;
  }();
  return enabled;
}

void logXmlMessage(const char* message) {
  std::string line = message == nullptr ? std::string() : std::string(message);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  if (!line.empty()) common::helper::engineLog("dash xml: ", line);
}

void logStructuredError(void* /*context*/, xmlErrorPtr error) {
  if (error != nullptr) logXmlMessage(error->message);
}

void logGenericError(void* /*context*/, const char* format, ...) {
  char buffer[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  logXmlMessage(buffer);
}

// libxml2 keeps its error handlers per thread; this parse routes them to the
// engine log and puts back what the thread had before.
class ErrorRoute {
 public:
  ErrorRoute()
      : m_genericContext(xmlGenericErrorContext),
        m_generic(xmlGenericError),
        m_structuredContext(xmlStructuredErrorContext),
        m_structured(xmlStructuredError) {
    xmlSetGenericErrorFunc(nullptr, &logGenericError);
    xmlSetStructuredErrorFunc(nullptr, &logStructuredError);
  }
  ~ErrorRoute() {
    xmlSetGenericErrorFunc(m_genericContext, m_generic);
    xmlSetStructuredErrorFunc(m_structuredContext, m_structured);
  }
  ErrorRoute(const ErrorRoute&) = delete;
  ErrorRoute& operator=(const ErrorRoute&) = delete;

 private:
  void* m_genericContext;
  xmlGenericErrorFunc m_generic;
  void* m_structuredContext;
  xmlStructuredErrorFunc m_structured;
};

struct ReaderFree {
  void operator()(xmlTextReaderPtr reader) const { xmlFreeTextReader(reader); }
};
using Reader = std::unique_ptr<xmlTextReader, ReaderFree>;

const char* text(const xmlChar* value) { return reinterpret_cast<const char*>(value); }

std::string folderOf(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(0, slash);
}

// Element and text nodes of the document, attached to the open element at
// the depth the reader reports; an element closes at the end node of its own
// depth, so names repeating inside themselves, comments, processing
// instructions or CDATA never cut a tree short.
class TreeBuilder {
 public:
  TreeBuilder(xmlTextReaderPtr reader, std::string folder)
      : m_reader(reader), m_folder(std::move(folder)), m_echo(echoEnabled()) {}

  std::unique_ptr<Node> build() {
    std::unique_ptr<Node> root;
    while (xmlTextReaderRead(m_reader) == 1) {
      const int type = xmlTextReaderNodeType(m_reader);
      const int depth = xmlTextReaderDepth(m_reader);
      if (type == XML_READER_TYPE_ELEMENT) {
        if (!root && depth != 0) continue;
        if (root && m_open.empty()) break;  // content after the root's end
        auto element = readElement();
        Node* raw = element.get();
        if (!root) {
          root = std::move(element);
        } else {
          closeTo(depth);
          if (m_open.empty()) break;
          m_open.back()->addSubNode(element.release());
        }
        if (!xmlTextReaderIsEmptyElement(m_reader)) m_open.push_back(raw);
      } else if (type == XML_READER_TYPE_END_ELEMENT) {
        closeTo(depth);
        if (root && m_open.empty()) break;
      } else if (type == XML_READER_TYPE_TEXT || type == XML_READER_TYPE_CDATA) {
        closeTo(depth);
        if (m_open.empty()) continue;
        const xmlChar* value = xmlTextReaderConstValue(m_reader);
        if (value == nullptr) continue;
        auto node = std::make_unique<Node>();
        node->setType(Node::kText);
        node->setText(text(value));
        if (m_echo) std::cout << ("   " + node->getText() + "\n") << std::flush;
        m_open.back()->addSubNode(node.release());
      }
      // Comments, processing instructions, entity references, the
      // document type and blank text make no node.
    }
    return root;
  }

 private:
  // Keeps the elements that enclose a node at `depth` open.
  void closeTo(int depth) {
    if (depth < 0) return;
    while (m_open.size() > static_cast<std::size_t>(depth)) m_open.pop_back();
  }

  std::unique_ptr<Node> readElement() {
    auto node = std::make_unique<Node>();
    node->setType(Node::kElement);
    node->setMpdFolder(m_folder);
    const xmlChar* name = xmlTextReaderConstName(m_reader);
    node->setName(name == nullptr ? std::string() : text(name));
    // The echo is built only when it is on: a stream per element would cost
    // as much as the element itself.
    std::string echo;
    if (m_echo) echo = node->getName() + ":\n";
    if (xmlTextReaderHasAttributes(m_reader) == 1) {
      while (xmlTextReaderMoveToNextAttribute(m_reader) == 1) {
        const char* key = text(xmlTextReaderConstName(m_reader));
        const char* value = text(xmlTextReaderConstValue(m_reader));
        if (key == nullptr) continue;
        if (value == nullptr) value = "";
        node->addAttribute(key, value);
        if (m_echo) echo += std::string("   ") + key + "=" + value + "\n";
      }
      xmlTextReaderMoveToElement(m_reader);
    }
    if (m_echo) std::cout << echo << std::flush;
    return node;
  }

  xmlTextReaderPtr m_reader;
  std::string m_folder;
  bool m_echo;
  std::vector<Node*> m_open;
};

}  // namespace

DOMParser::DOMParser(std::string path) : m_path(std::move(path)) {}

DOMParser::DOMParser(const char* text, std::size_t length) : m_text(text), m_length(length) {}

DOMParser::~DOMParser() = default;

bool DOMParser::parse() {
  // libxml2 wants its process-wide set-up done once before parsers run on
  // several threads; it is never torn down, as other parses may be running.
  static std::once_flag libraryReady;
  std::call_once(libraryReady, [] { xmlInitParser(); });
  m_root.reset();
  ErrorRoute route;
  // No options but no network: entities stay unsubstituted and no DTD is
  // loaded, so a manifest cannot pull in local files or remote documents.
  const int options = XML_PARSE_NONET;
  Reader reader;
  if (m_length != 0) {
    // libxml2 takes the text without its terminating zero.
    const std::size_t length = m_text == nullptr ? 0 : strnlen(m_text, m_length);
    if (length == 0 || length > static_cast<std::size_t>(INT_MAX)) return false;
    reader.reset(xmlReaderForMemory(m_text, static_cast<int>(length), "", nullptr, options));
  } else {
    if (m_path.empty()) return false;
    reader.reset(xmlReaderForFile(m_path.c_str(), nullptr, options));
  }
  if (!reader) return false;
  xmlTextReaderSetStructuredErrorHandler(reader.get(), &logStructuredError, nullptr);
  TreeBuilder builder(reader.get(), m_path.empty() ? std::string() : folderOf(m_path));
  m_root = builder.build();
  return m_root != nullptr;
}

}  // namespace xml
}  // namespace dash
