/*
 * Cuts list texts at a delimiter and appends to the caller's vector, keeping what it already
 * holds; number lists are split at blanks and then converted.
 */
#include "dash/helpers/string_split.h"

#include "dash/helpers/conversions.h"

namespace dash {
namespace helpers {

void splitByCharacter(const std::string& text, char delimiter, std::vector<std::string>& pieces) {
  std::string::size_type start = 0;
  while (start < text.size()) {
    const auto end = text.find(delimiter, start);
    if (end == std::string::npos) {
      pieces.push_back(text.substr(start));
      return;
    }
    pieces.push_back(text.substr(start, end - start));
    // For "a,,b," this ends at the text's size, so no empty piece follows "b".
    start = end + 1;
  }
}

void splitToUnsigned(const std::string& text, std::vector<std::uint32_t>& values) {
  std::vector<std::string> pieces;
  splitByCharacter(text, ' ', pieces);
  values.reserve(values.size() + pieces.size());
  for (const auto& piece : pieces) values.push_back(toU32(piece));
}

}  // namespace helpers
}  // namespace dash
