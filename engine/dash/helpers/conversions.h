#pragma once
// Attribute value conversions of the manifest reader. They read numbers the
// way the C library's strtoul/strtol read them into 32-bit longs (the width
// the manifest format's values were written for), but never depend on the
// process locale, and never fail: a text without a number gives 0.
#include <cstdint>
#include <string>

namespace dash {
namespace helpers {

// Leading blanks and a sign are accepted; reading stops at the first
// character that is no digit ("12px" gives 12). A negative value gives its
// two's complement ("-1" gives 4294967295); above the range gives the largest
// value.
std::uint32_t toU32(const std::string& text);
std::uint64_t toU64(const std::string& text);
// The low byte of toU32.
std::uint8_t toU8(const std::string& text);
// Clamped to the signed 32-bit range.
std::int32_t toI32(const std::string& text);
// Decimal point of the classic locale, whatever the process locale is.
double toReal(const std::string& text);
float toReal32(const std::string& text);
// True only for exactly "true", "True" or "TRUE".
bool toFlag(const std::string& text);
// The text unchanged: the conversion of text-valued attributes.
inline const std::string& asText(const std::string& text) { return text; }

// The current UTC time to the second, "%Y-%m-%dT%H:%M:%SZ".
std::string currentUtcTimeText();

}  // namespace helpers
}  // namespace dash
