#pragma once
// Small helpers of the DASH tests: reading snippets into node trees and
// models, and a one-line picture of a node tree to compare in tables.
#include <memory>
#include <string>

#include "dash/dash_manager.h"
#include "dash/xml/node.h"

namespace dashtest {

// The model of a manifest text, handed over as the download task does (the
// terminating zero counted in the length).
std::unique_ptr<dash::mpd::IMPD> openText(const std::string& text);
// The model of `<MPD>body</MPD>`.
std::unique_ptr<dash::mpd::IMPD> openBody(const std::string& body);
// Name[attr=value,...](child,...) for elements, "text" for text runs.
std::string picture(const dash::xml::INode& node);

}  // namespace dashtest
