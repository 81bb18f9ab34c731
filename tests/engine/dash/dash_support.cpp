#include "dash_support.h"

namespace dashtest {

std::unique_ptr<dash::mpd::IMPD> openText(const std::string& text) {
  dash::DASHManager manager;
  return std::unique_ptr<dash::mpd::IMPD>(
      manager.openMpdBuffer(text.c_str(), static_cast<int>(text.size() + 1)));
}

std::unique_ptr<dash::mpd::IMPD> openBody(const std::string& body) {
  return openText("<MPD>" + body + "</MPD>");
}

std::string picture(const dash::xml::INode& node) {
  if (node.getType() == 3) return "\"" + node.getText() + "\"";
  std::string out = node.getName();
  if (!node.getAttributes().empty()) {
    out += "[";
    const char* separator = "";
    for (const auto& attribute : node.getAttributes()) {
      out += separator + attribute.first + "=" + attribute.second;
      separator = ",";
    }
    out += "]";
  }
  if (!node.getNodes().empty()) {
    out += "(";
    const char* separator = "";
    for (const auto* sub : node.getNodes()) {
      out += separator + picture(*sub);
      separator = ",";
    }
    out += ")";
  }
  return out;
}

}  // namespace dashtest
