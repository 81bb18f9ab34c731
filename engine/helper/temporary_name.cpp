/*
 * Tells by name alone whether a file could have come from a given temporary-name pattern.
 */
#include "helper/temporary_name.h"

namespace common {
namespace helper {

bool isTemporaryName(const std::string& name, const std::string& prefix,
                     const std::string& suffix) {
  constexpr size_t kLetters = 6;
  // The exact length comes first: it keeps the suffix offset below from wrapping under zero, and
  // prefix and suffix from overlapping.
  if (name.size() != prefix.size() + kLetters + suffix.size()) return false;
  if (name.compare(0, prefix.size(), prefix) != 0) return false;
  if (name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0) return false;
  for (size_t i = prefix.size(); i < prefix.size() + kLetters; ++i) {
    const char c = name[i];
    const bool letterOrDigit =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!letterOrDigit) return false;
  }
  return true;
}

}  // namespace helper
}  // namespace common
