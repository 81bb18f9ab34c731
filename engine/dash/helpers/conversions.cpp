/*
 * Turns attribute text into numbers and flags, and formats the current time. The integer
 * conversions share one scan that yields a sign and a saturating 64-bit magnitude, which is then
 * fitted to the target type. The floating ones use from_chars and turn its range errors into zero
 * or infinity.
 */
#include "dash/helpers/conversions.h"

#include <charconv>
#include <cmath>
#include <ctime>
#include <limits>

namespace dash {
namespace helpers {
namespace {

bool isBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Blanks, an optional sign and the leading decimal digits, as strtoul reads
// them. The magnitude saturates at the largest 64-bit value; `digits` tells
// whether any digit was read.
struct Decimal {
  bool negative = false;
  bool digits = false;
  bool saturated = false;
  std::uint64_t magnitude = 0;
};

Decimal readDecimal(const std::string& text) {
  Decimal d;
  std::size_t i = 0;
  while (i < text.size() && isBlank(text[i])) ++i;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) d.negative = text[i++] == '-';
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    d.digits = true;
    const unsigned digit = static_cast<unsigned>(text[i] - '0');
    // Tested before multiplying, since the product itself could wrap. After 1844674407370955161 a
    // digit 5 still fits, while a 6 saturates. The saturated magnitude exceeds the bound for every
    // further digit, so it stays there.
    if (d.magnitude > (kMax - digit) / 10) {
      d.saturated = true;
      d.magnitude = kMax;
    } else if (!d.saturated) {
      d.magnitude = d.magnitude * 10 + digit;
    }
  }
  return d;
}

// strtoul's rule for an unsigned type: out of range gives the largest value,
// a negative value in range gives its two's complement.
template <class T>
T toUnsigned(const std::string& text) {
  const Decimal d = readDecimal(text);
  if (!d.digits) return 0;
  constexpr auto kMax = std::numeric_limits<T>::max();
  // The range test ignores the sign: for 32 bits, "-4294967296" gives 4294967295, just as
  // "4294967296" does.
  if (d.saturated || d.magnitude > kMax) return kMax;
  const T value = static_cast<T>(d.magnitude);
  return d.negative ? static_cast<T>(T(0) - value) : value;
}

template <class T>
T toFloating(const std::string& text) {
  std::size_t i = 0;
  while (i < text.size() && isBlank(text[i])) ++i;
  // from_chars takes no '+', which strtod accepts.
  if (i + 1 < text.size() && text[i] == '+' && text[i + 1] != '-') ++i;
  T value = 0;
  const char* first = text.data() + i;
  const char* last = text.data() + text.size();
  // Reading stops at the first character that does not fit, so "1.5s" gives 1.5 and "0x10" gives
  // 0.
  const auto result = std::from_chars(first, last, value, std::chars_format::general);
  if (result.ec == std::errc::result_out_of_range) {
    // strtod gives +-HUGE_VAL on overflow and 0 on underflow.
    const bool negative = *first == '-';
    bool underflow = false;
    // from_chars reports both ends of the range with the same code and leaves value unchanged, so
    // the exponent's sign decides: as a double, "1e-400" gives 0 and "-1e400" gives negative
    // infinity.
    for (const char* p = first; p < result.ptr; ++p) {
      if ((*p == 'e' || *p == 'E') && p + 1 < result.ptr && p[1] == '-') underflow = true;
    }
    if (underflow) return 0;
    return negative ? -std::numeric_limits<T>::infinity() : std::numeric_limits<T>::infinity();
  }
  return result.ec == std::errc() ? value : 0;
}

}  // namespace

std::uint32_t toU32(const std::string& text) { return toUnsigned<std::uint32_t>(text); }
std::uint64_t toU64(const std::string& text) { return toUnsigned<std::uint64_t>(text); }
// Wraps rather than clamps within the 32-bit result: "300" gives 44.
std::uint8_t toU8(const std::string& text) { return static_cast<std::uint8_t>(toU32(text) & 0xff); }

std::int32_t toI32(const std::string& text) {
  const Decimal d = readDecimal(text);
  if (!d.digits) return 0;
  constexpr std::uint64_t kLimit = 2147483648u;
  // The limit is the magnitude of the smallest value, which has no positive counterpart in 32
  // bits, so it is returned directly instead of being cast and negated.
  if (d.negative) return d.magnitude >= kLimit ? std::numeric_limits<std::int32_t>::min()
                                                : -static_cast<std::int32_t>(d.magnitude);
  return d.magnitude >= kLimit ? std::numeric_limits<std::int32_t>::max()
                               : static_cast<std::int32_t>(d.magnitude);
}

double toReal(const std::string& text) { return toFloating<double>(text); }
float toReal32(const std::string& text) { return toFloating<float>(text); }

bool toFlag(const std::string& text) { return text == "true" || text == "True" || text == "TRUE"; }

std::string currentUtcTimeText() {
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  // Fills the local struct, where gmtime would use storage shared between threads.
  gmtime_r(&now, &utc);
  char text[32];
  const std::size_t length = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return std::string(text, length);
}

}  // namespace helpers
}  // namespace dash
