#pragma once
// The names mkstemp and its kin make: a pattern whose six X's become six
// letters or digits. Whoever made such a file knows its prefix and suffix,
// and can tell a leftover of its own from a look-alike by name.
#include <string>

namespace common {
namespace helper {

// `name` is prefix, six letters or digits, then suffix.
bool isTemporaryName(const std::string& name, const std::string& prefix,
                     const std::string& suffix);

}  // namespace helper
}  // namespace common
