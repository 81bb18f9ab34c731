/*
 * Builds the exception's text once, in the constructor, so that what() only has to return a
 * pointer to it.
 */
#include "helper/trackerr.h"

#include <sstream>
#include <utility>

namespace global {

trackerr::trackerr(std::string function, std::string file, int line, const std::string& message,
                   int64_t errorCode)
    : function_(std::move(function)), file_(std::move(file)), line_(line), errorCode_(errorCode) {
  std::ostringstream os;
  // Reads the members, because the parameters have been moved from.
  os << function_ << ' ' << file_ << "@[" << line_ << "]: " << message
     << "; error_code=" << errorCode_;
  text_ = os.str();
}

}  // namespace global
