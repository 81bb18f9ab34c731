#pragma once
// The file names of a playlist's pieces (32 hex digits of an MD5 and
// ".ts"), kept as their 16 digest bytes: a long playlist lists hundreds of
// thousands of them, and a name string costs five times as much.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <unordered_set>
#include <vector>

class PieceNameSet {
 public:
  // The file name of the piece at `link`; worked out when needed rather
  // than kept with every queued piece.
  static std::string nameFor(const std::string& link);
  // Whether `name` is one this set can hold: lowercase hex digest and ".ts".
  static bool isPieceName(const std::string& name);

  // False when the name is already in, or is no piece name.
  bool insert(const std::string& name);
  bool contains(const std::string& name) const;
  void clear() { keys_.clear(); }
  std::size_t size() const { return keys_.size(); }
  // Every name, in no particular order.
  std::vector<std::string> names() const;

 private:
  using Key = std::array<std::uint8_t, 16>;
  struct KeyHash {
    // The digest is uniform already.
    std::size_t operator()(const Key& key) const noexcept {
      std::size_t h;
      std::memcpy(&h, key.data(), sizeof h);
      return h;
    }
  };
  static bool toKey(const std::string& name, Key& key);

  std::unordered_set<Key, KeyHash> keys_;
};
