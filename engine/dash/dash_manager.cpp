/*
 * Opens a manifest from a path or a memory buffer: each entry point rejects unusable arguments,
 * then hands a parser to one shared routine that parses, builds the model and stamps its fetch
 * time.
 */
#include "dash/dash_manager.h"

#include <ctime>
#include <memory>

#include "dash/xml/dom_parser.h"

namespace dash {
namespace {

mpd::IMPD* buildModel(xml::DOMParser& parser) {
  // Whole seconds of the current time, in the 32 bits the model keeps.
  const auto fetchTime = static_cast<std::uint32_t>(std::time(nullptr));
  if (!parser.parse()) return nullptr;
  std::unique_ptr<mpd::MPD> model(parser.getRootNode()->buildMPD());
  model->setFetchTime(fetchTime);
  return model.release();
}

}  // namespace

mpd::IMPD* DASHManager::openMpd(const char* path) {
  if (path == nullptr) return nullptr;
  xml::DOMParser parser{std::string(path)};
  return buildModel(parser);
}

mpd::IMPD* DASHManager::openMpdBuffer(const char* text, int length) {
  // A negative length must stop here, because the cast to size_t below would turn it into a huge
  // one.
  if (text == nullptr || length < 0) return nullptr;
  xml::DOMParser parser(text, static_cast<std::size_t>(length));
  return buildModel(parser);
}

}  // namespace dash
