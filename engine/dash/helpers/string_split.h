#pragma once
// Splitting of the list-valued attributes and texts of a manifest.
#include <cstdint>
#include <string>
#include <vector>

namespace dash {
namespace helpers {

// Appends the pieces of `text` between occurrences of `delimiter`, in order.
// An empty piece between two delimiters (or before a leading one) is kept;
// a trailing delimiter adds nothing; an empty text adds nothing.
void splitByCharacter(const std::string& text, char delimiter, std::vector<std::string>& pieces);

// Appends one value per piece of `text` between single blanks, each read as
// an unsigned decimal number (an empty piece gives 0); a trailing blank adds
// nothing; an empty text adds nothing.
void splitToUnsigned(const std::string& text, std::vector<std::uint32_t>& values);

}  // namespace helpers
}  // namespace dash
