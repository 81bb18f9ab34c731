#pragma once
// Code-page conversion. The local 8-bit code page is UTF-8 on this platform,
// so convert() only cuts at the first zero byte; utf8_to_wide decodes UTF-8
// itself and never depends on the process locale.
#include <memory>
#include <string>

namespace common {
namespace helper {
namespace code_conv {

// Local 8-bit text to UTF-8: the bytes up to the first zero byte.
std::string convert(const std::string& text);

// UTF-8 text (up to its first zero byte) to zero-terminated wide text.
// Malformed sequences become U+FFFD.
std::shared_ptr<wchar_t[]> utf8_to_wide(const std::string& text);

}  // namespace code_conv
}  // namespace helper
}  // namespace common
