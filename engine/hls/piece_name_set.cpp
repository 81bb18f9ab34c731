#include "hls/piece_name_set.h"

#include "helper/string_helpers.h"

namespace {
constexpr std::size_t kHexDigits = 32;
const char kSuffix[] = ".ts";
const char kHex[] = "0123456789abcdef";

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}
}  // namespace

std::string PieceNameSet::nameFor(const std::string& link) {
  return common::helper::md5Hex(link, kSuffix);
}

bool PieceNameSet::toKey(const std::string& name, Key& key) {
  if (name.size() != kHexDigits + sizeof kSuffix - 1 ||
      name.compare(kHexDigits, std::string::npos, kSuffix) != 0) {
    return false;
  }
  for (std::size_t i = 0; i < key.size(); ++i) {
    const int high = hexValue(name[2 * i]);
    const int low = hexValue(name[2 * i + 1]);
    if (high < 0 || low < 0) return false;
    key[i] = static_cast<std::uint8_t>(high << 4 | low);
  }
  return true;
}

bool PieceNameSet::isPieceName(const std::string& name) {
  Key key;
  return toKey(name, key);
}

bool PieceNameSet::insert(const std::string& name) {
  Key key;
  return toKey(name, key) && keys_.insert(key).second;
}

bool PieceNameSet::contains(const std::string& name) const {
  Key key;
  return toKey(name, key) && keys_.count(key) != 0;
}

std::vector<std::string> PieceNameSet::names() const {
  std::vector<std::string> out;
  out.reserve(keys_.size());
  for (const Key& key : keys_) {
    std::string name;
    name.reserve(kHexDigits + sizeof kSuffix - 1);
    for (std::uint8_t byte : key) {
      name += kHex[byte >> 4];
      name += kHex[byte & 0xf];
    }
    out.push_back(name + kSuffix);
  }
  return out;
}
