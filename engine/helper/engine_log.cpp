/*
 * Joins message and line end first, so each line is one call.
 */
#include "helper/engine_log.h"

#include "platform/debug_output.h"

namespace common {
namespace helper {

void engineLog(const std::string& text) { platform::debugOutput(text + "\r\n"); }

}  // namespace helper
}  // namespace common
