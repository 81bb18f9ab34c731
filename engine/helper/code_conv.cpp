/*
 * Cuts text at its first zero byte and decodes UTF-8 by hand, one code point per call, into a
 * zero-terminated wide array.
 */
#include "helper/code_conv.h"

#include <cstring>
#include <vector>

namespace common {
namespace helper {
namespace code_conv {

std::string convert(const std::string& text) { return std::string(text.c_str()); }

namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Decodes one code point starting at s[i]; advances i past what it consumed.
char32_t decodeOne(const unsigned char* s, size_t n, size_t& i) {
  const unsigned char b0 = s[i];
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  int extra;
  char32_t cp;
  char32_t min;
  if ((b0 & 0xE0) == 0xC0) {
    extra = 1, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    extra = 2, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    extra = 3, cp = b0 & 0x07, min = 0x10000;
  } else {
    // A stray continuation byte or one from 0xF8 up: consuming it keeps the caller's loop moving.
    ++i;
    return kReplacement;
  }
  size_t j = i + 1;
  for (int k = 0; k < extra; ++k, ++j) {
    // E2 82 41 breaks at 41, giving one U+FFFD, and 41 is then decoded as "A".
    if (j >= n || (s[j] & 0xC0) != 0x80) {
      i = j;  // resume at the byte that broke the sequence
      return kReplacement;
    }
    cp = (cp << 6) | (s[j] & 0x3F);
  }
  i = j;
  // Overlong forms, surrogates and values past U+10FFFF are replaced whole: C0 80 decodes to 0,
  // below min 0x80, and yields a single U+FFFD.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return kReplacement;
  return cp;
}

}  // namespace

std::shared_ptr<wchar_t[]> utf8_to_wide(const std::string& text) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.c_str());
  const size_t n = std::strlen(text.c_str());
  std::vector<wchar_t> units;
  units.reserve(n + 1);
  for (size_t i = 0; i < n;) {
    static_assert(sizeof(wchar_t) == 4, "wide text is UTF-32 on this platform");
    units.push_back(static_cast<wchar_t>(decodeOne(s, n, i)));
  }
  // The extra unit holds the terminator, so empty text still gives a valid array.
  std::shared_ptr<wchar_t[]> out(new wchar_t[units.size() + 1]);
  std::copy(units.begin(), units.end(), out.get());
  out[units.size()] = L'\0';
  return out;
}

}  // namespace code_conv
}  // namespace helper
}  // namespace common
