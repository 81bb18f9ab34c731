#pragma once
// Byte-string helpers shared by the playlist parsers, tasks and script bridge.
#include <string>
#include <vector>

namespace common {
namespace helper {

// Pieces between occurrences of sep; empty pieces between separators are
// dropped. A text without sep is its own only piece; an empty text gives one
// empty piece. sep must not be empty.
std::vector<std::string> splitString(const std::string& text, const std::string& sep);

// Removes bytes of `set` from both ends of text, in place; returns text.
std::string& trimString(std::string& text, const std::string& set);

// ASCII letters compare without case; other bytes as they are.
bool iequalsChar(char a, char b);
bool iequalsString(const std::string& a, const std::string& b);

// Lowercase hexadecimal MD5 of every byte of text, followed by suffix.
std::string md5Hex(const std::string& text, const std::string& suffix = std::string());

}  // namespace helper
}  // namespace common
