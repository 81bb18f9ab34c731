/*
 * Splits, trims and compares strings as plain bytes, and writes MD5 digests as hexadecimal through
 * OpenSSL's EVP calls. The functions share no state, and letters are folded by arithmetic, so the
 * process locale does not affect the comparisons.
 */
#include "helper/string_helpers.h"

#include <openssl/evp.h>

#include <bitset>
#include <memory>
#include <stdexcept>

namespace common {
namespace helper {

std::vector<std::string> splitString(const std::string& text, const std::string& sep) {
  std::vector<std::string> pieces;
  size_t pos = 0;
  // Each hit closes the piece that began at pos; a hit right at pos closes an empty one, which is
  // dropped. With sep ",", the text "a,,b," gives "a" and "b".
  for (size_t hit = text.find(sep, pos); hit != std::string::npos; hit = text.find(sep, pos)) {
    if (hit > pos) pieces.push_back(text.substr(pos, hit - pos));
    pos = hit + sep.size();
  }
  // A text ending in sep gets no empty last piece; an empty text passes on to the next line and
  // yields its one empty piece.
  if (!text.empty() && pos == text.size()) return pieces;
  pieces.push_back(text.substr(pos));
  return pieces;
}

std::string& trimString(std::string& text, const std::string& set) {
  std::bitset<256> marked;
  // Bytes index the table as unsigned char, since a negative char would turn into a position past
  // its 256 bits.
  for (unsigned char c : set) marked.set(c);
  while (!text.empty() && marked.test(static_cast<unsigned char>(text.back()))) text.pop_back();
  size_t first = 0;
  while (first < text.size() && marked.test(static_cast<unsigned char>(text[first]))) ++first;
  text.erase(0, first);
  return text;
}

bool iequalsChar(char a, char b) {
  auto fold = [](unsigned char c) { return (c >= 'a' && c <= 'z') ? c - 32 : c; };
  return fold(static_cast<unsigned char>(a)) == fold(static_cast<unsigned char>(b));
}

bool iequalsString(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (!iequalsChar(a[i], b[i])) return false;
  }
  return true;
}

std::string md5Hex(const std::string& text, const std::string& suffix) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_md5(), nullptr) != 1 ||
      EVP_DigestUpdate(ctx.get(), text.data(), text.size()) != 1 ||
      EVP_DigestFinal_ex(ctx.get(), digest, &len) != 1) {
    throw std::runtime_error("md5 digest unavailable");
  }
  static const char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2 + suffix.size());
  for (unsigned int i = 0; i < len; ++i) {
    // High half first: byte 0x3A becomes "3a".
    out += hex[digest[i] >> 4];
    out += hex[digest[i] & 0x0F];
  }
  out += suffix;
  return out;
}

}  // namespace helper
}  // namespace common
